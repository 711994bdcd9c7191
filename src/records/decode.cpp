#include "records/decode.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pelmor::records {

namespace {
std::string format_float(double d) {
  // Shortest form that round-trips, with ".0" for whole numbers.
  std::string s = fmt::format("{}", d);
  if (std::isfinite(d) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(v), expected);
}

std::expected<std::string, std::string> decode_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> decode_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
template <class T>
std::expected<T, std::string> decode_integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(invalid_value(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return std::unexpected(invalid_value(v, name));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, name));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return std::unexpected(invalid_value(v, name));
    }
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(v, name));
}
}  // namespace

std::expected<std::uint64_t, std::string> decode_u64(const Json& v) { return decode_integer<std::uint64_t>(v, "u64"); }
std::expected<std::uint32_t, std::string> decode_u32(const Json& v) { return decode_integer<std::uint32_t>(v, "u32"); }
std::expected<std::int64_t, std::string> decode_i64(const Json& v) { return decode_integer<std::int64_t>(v, "i64"); }
std::expected<std::int32_t, std::string> decode_i32(const Json& v) { return decode_integer<std::int32_t>(v, "i32"); }

std::expected<double, std::string> decode_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

}  // namespace pelmor::records
