/*
 * Walks a JSON value recursively and appends its text to one string, giving equal documents equal
 * bytes whatever order their members were stored in. Both public overloads start the same template
 * at depth 0, one for each JSON type. The first value that cannot be written ends the walk, and
 * the partly filled string is dropped with the error.
 */
#include "modules/dataset_sync/services/canonical_json.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "records/json_writer.hpp"

namespace pelmor::dataset_sync {

namespace {

template <class J>
Result<void> write(std::string& out, const J& v, int depth) {
  // Bounds the recursion, and so the stack. The root is at depth 0, so values down to depth 512
  // are written and one at 513 is refused.
  if (depth > 512) return std::unexpected(std::string("the document is nested too deeply"));
  switch (v.type()) {
    case J::value_t::null:
      out += "null";
      return {};
    case J::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    // Kept apart from the signed case because values above the signed maximum would turn negative
    // there: 18446744073709551615 would be written as -1.
    case J::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return {};
    case J::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return {};
    case J::value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no spelling for NaN or infinity.
      if (!std::isfinite(d)) return std::unexpected(std::string("a number is not finite"));
      out += canonical_double(d);
      return {};
    }
    case J::value_t::string: {
      const auto& s = v.template get_ref<const std::string&>();
      if (!is_valid_utf8(s)) return std::unexpected(std::string("a text is not valid UTF-8"));
      records::append_json_string(out, s);
      return {};
    }
    case J::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        PELMOR_TRY_VOID(write(out, e, depth + 1));
      }
      out.push_back(']');
      return {};
    }
    case J::value_t::object: {
      // Pointers avoid copying the keys; they stay valid because the value is not changed during
      // the walk. Sorting by bytes puts "B" (0x42) before "a" (0x61), and keys that start with a
      // non-ASCII character after both.
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out.push_back('{');
      bool first = true;
      for (const auto* k : keys) {
        if (!is_valid_utf8(*k)) return std::unexpected(std::string("a key is not valid UTF-8"));
        if (!first) out.push_back(',');
        first = false;
        records::append_json_string(out, *k);
        out.push_back(':');
        // Looked up by key because the sorted order no longer matches the order of the stored
        // members.
        PELMOR_TRY_VOID(write(out, v.at(*k), depth + 1));
      }
      out.push_back('}');
      return {};
    }
    default:
      return std::unexpected(std::string("binary values have no JSON text"));
  }
}

}  // namespace

std::string canonical_double(double value) {
  // The shared writer already picks the shortest digits and the same layout; only the sign of a
  // positive exponent differs ("1e+16").
  std::string s = records::format_f64(value);
  const auto e = s.find('e');
  // Turns "1e16" into "1e+16". "1e-6" already has its sign, and "100.0" has no exponent, so both
  // pass unchanged.
  if (e != std::string::npos && e + 1 < s.size() && s[e + 1] != '-') s.insert(e + 1, "+");
  return s;
}

Result<std::string> canonical_json(const Json& value) {
  std::string out;
  PELMOR_TRY_VOID(write(out, value, 0));
  return out;
}

Result<std::string> canonical_json(const nlohmann::json& value) {
  std::string out;
  PELMOR_TRY_VOID(write(out, value, 0));
  return out;
}

}  // namespace pelmor::dataset_sync
