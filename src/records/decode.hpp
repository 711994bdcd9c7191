#pragma once
// Decoding of one command-argument value into a typed value, with the reader's mismatch texts
// ("invalid type: {}, expected {}", "invalid value: {}, expected {}", "missing field `{}`", ...).
//
// decode_value<T>(json) is the single entry point the command dispatcher and every feature use.
// It accepts every kind of record.hpp: texts, flags, integers, floats, lists, maps, date-times, any
// value, and described records (see record.hpp). A record type defined elsewhere may instead
// provide `decode_record(const Json&, std::type_identity<R>)` found by argument-dependent lookup.
#include <cstdint>
#include <expected>
#include <string>

#include "base/json.hpp"
#include "records/record.hpp"

namespace pelmor::records {

// The value's description as the mismatch texts show it: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe_value(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

template <class T>
std::expected<T, std::string> decode_value(const Json& v) {
  ValueSource src(v);
  return read_kind<T>(src);
}

// Also for trees that hold their keys sorted.
template <class T>
std::expected<T, std::string> decode_value(const nlohmann::json& v) {
  BasicValueSource<nlohmann::json> src(v);
  return read_kind<T>(src);
}

inline std::expected<std::string, std::string> decode_string(const Json& v) { return decode_value<std::string>(v); }
inline std::expected<bool, std::string> decode_bool(const Json& v) { return decode_value<bool>(v); }
inline std::expected<std::uint64_t, std::string> decode_u64(const Json& v) { return decode_value<std::uint64_t>(v); }
inline std::expected<std::uint32_t, std::string> decode_u32(const Json& v) { return decode_value<std::uint32_t>(v); }
inline std::expected<std::int64_t, std::string> decode_i64(const Json& v) { return decode_value<std::int64_t>(v); }
inline std::expected<std::int32_t, std::string> decode_i32(const Json& v) { return decode_value<std::int32_t>(v); }
inline std::expected<double, std::string> decode_f64(const Json& v) { return decode_value<double>(v); }

}  // namespace pelmor::records
