#pragma once
// Decoding of one JSON value into a typed value, with the reader's mismatch texts
// ("invalid type: {}, expected {}", "invalid value: {}, expected {}").
//
// decode_value<T>(json) is the single entry point the command dispatcher and every feature use.
// Records add themselves by providing an overload of `decode_record(const Json&, std::type_identity<R>)`
// found by argument-dependent lookup (see record.hpp once the record families land).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/json.hpp"

namespace pelmor::records {

// The value's description as the mismatch texts show it: null, a boolean `true`, integer `5`,
// floating point `2.5`, a string "x", a sequence, a map.
std::string describe_value(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

std::expected<std::string, std::string> decode_string(const Json& v);
std::expected<bool, std::string> decode_bool(const Json& v);
std::expected<std::uint64_t, std::string> decode_u64(const Json& v);
std::expected<std::uint32_t, std::string> decode_u32(const Json& v);
std::expected<std::int64_t, std::string> decode_i64(const Json& v);
std::expected<std::int32_t, std::string> decode_i32(const Json& v);
std::expected<double, std::string> decode_f64(const Json& v);

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
std::expected<T, std::string> decode_value(const Json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decode_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decode_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return decode_u64(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return decode_u32(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return decode_i64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return decode_i32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return decode_f64(v);
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = decode_value<typename T::value_type>(v);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto e = decode_value<typename T::value_type>(item);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  } else {
    return decode_record(v, std::type_identity<T>{});
  }
}

}  // namespace pelmor::records
