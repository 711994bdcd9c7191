#pragma once
// The two sources a record is read from, behind one pull interface that the record visitor drives:
// TextSource (our strict streaming reader over JSON text) and ValueSource (a parsed argument tree).
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pelmor::records {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `2.0`".
std::string describe_number(const Number& n);
// `string "a\"b"` with the debug escapes of the mismatch texts. At most QUOTED_STRING_LIMIT characters
// are quoted; a longer text shows them, "…" and its size: `string "abc…" (5000 bytes)`.
inline constexpr std::size_t QUOTED_STRING_LIMIT = 32;
std::string describe_string(std::string_view s);
std::string invalid_type_text(std::string_view what, std::string_view expected);
std::string invalid_value_text(std::string_view what, std::string_view expected);

inline constexpr int MAX_DEPTH = 128;  // opening the 128th level fails

// What a string that is not valid UTF-8 reads as: files keep what they can (each bad byte becomes
// U+FFFD); call lines and the readers that always refused it refuse it ("invalid unicode code point").
enum class BadUtf8 : std::uint8_t { Replace, Refuse };

class TextSource {
 public:
  explicit TextSource(std::string_view text, BadUtf8 bad_utf8 = BadUtf8::Replace) : m_s(text), m_bad_utf8(bad_utf8) {}

  Result<JsonKind> peek();
  Result<void> read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  Result<std::string> read_string();
  Result<void> begin_array();
  // true when another element follows (not consumed); false after consuming "]".
  Result<bool> next_element(bool first);
  Result<void> begin_object();
  // The next key, or nullopt after consuming "}". The ":" is left for colon().
  Result<std::optional<std::string>> next_key(bool first);
  Result<void> colon();
  Result<void> skip_value();
  Result<nlohmann::json> read_any();
  // Any value with its object keys in the text's order.
  Result<Json> read_any_ordered();
  // Describes the value at hand (reading it when it is a scalar) as an invalid-type error.
  std::string invalid_type(std::string_view expected);
  // A record array with elements left after its last field.
  std::string surplus(std::string_view surplus_expected);

  // Only white space left?
  bool at_end_after_ws();
  // " at line L column C" for where reading stopped.
  std::string position_suffix() const;

  static constexpr bool IS_TEXT = true;

 private:
  void skip_ws();
  Result<void> ident(std::string_view rest);
  Result<void> open();
  void close() { ++m_remaining; }
  template <class J>
  Result<J> any();
  std::string_view m_s;
  std::size_t m_pos = 0;
  int m_remaining = MAX_DEPTH;
  BadUtf8 m_bad_utf8;
};

// Over a parsed tree. Object keys are visited in ascending byte order whatever order the tree
// holds them in; undeclared members are never looked at.
template <class J>
class BasicValueSource {
 public:
  explicit BasicValueSource(const J& root) : m_cur(&root) {}

  Result<JsonKind> peek() const {
    switch (m_cur->type()) {
      case J::value_t::boolean:
        return JsonKind::Bool;
      case J::value_t::number_unsigned:
      case J::value_t::number_integer:
      case J::value_t::number_float:
        return JsonKind::Number;
      case J::value_t::string:
        return JsonKind::String;
      case J::value_t::array:
        return JsonKind::Array;
      case J::value_t::object:
        return JsonKind::Object;
      default:
        return JsonKind::Null;
    }
  }
  Result<void> read_null() { return {}; }
  Result<bool> read_bool() { return m_cur->template get<bool>(); }
  Result<Number> read_number() { return number(*m_cur); }
  Result<std::string> read_string() { return m_cur->template get<std::string>(); }
  Result<void> begin_array() {
    m_frames.push_back(Frame{m_cur, {}, 0});
    return {};
  }
  Result<bool> next_element(bool) {
    Frame& f = m_frames.back();
    if (f.index < f.node->size()) {
      m_cur = &(*f.node)[f.index++];
      return true;
    }
    m_cur = f.node;
    m_frames.pop_back();
    return false;
  }
  Result<void> begin_object() {
    Frame f{m_cur, {}, 0};
    f.members.reserve(m_cur->size());
    for (auto it = m_cur->begin(); it != m_cur->end(); ++it) f.members.push_back({&it.key(), &it.value()});
    std::sort(f.members.begin(), f.members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    m_frames.push_back(std::move(f));
    return {};
  }
  Result<std::optional<std::string>> next_key(bool) {
    Frame& f = m_frames.back();
    if (f.index < f.members.size()) {
      auto& m = f.members[f.index++];
      m_cur = m.second;
      return std::optional<std::string>(*m.first);
    }
    m_cur = f.node;
    m_frames.pop_back();
    return std::optional<std::string>{};
  }
  Result<void> colon() { return {}; }
  Result<void> skip_value() { return {}; }
  Result<nlohmann::json> read_any() { return copy<nlohmann::json>(*m_cur, 0); }
  Result<Json> read_any_ordered() { return copy<Json>(*m_cur, 0); }
  // A record type that supplies its own argument reader (see record.hpp HookRecord).
  template <class T>
  Result<T> hook() {
    return decode_record(*m_cur, std::type_identity<T>{});
  }
  std::string invalid_type(std::string_view expected) { return invalid_type_text(describe(*m_cur), expected); }
  std::string surplus(std::string_view surplus_expected) {
    const auto* arr = m_frames.back().node;
    return "invalid length " + std::to_string(arr->size()) + ", expected " +
           std::string(surplus_expected.empty() ? "fewer elements in array" : surplus_expected);
  }

  static constexpr bool IS_TEXT = false;

  static Number number(const J& v) {
    Number n;
    if (v.is_number_unsigned()) {
      n.kind = Number::U64;
      n.u = v.template get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      auto i = v.template get<std::int64_t>();
      if (i >= 0) {
        n.kind = Number::U64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::I64;
        n.i = i;
      }
    } else {
      n.kind = Number::F64;
      n.f = v.template get<double>();
    }
    return n;
  }
  static std::string describe(const J& v) {
    switch (v.type()) {
      case J::value_t::boolean:
        return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
      case J::value_t::number_unsigned:
      case J::value_t::number_integer:
      case J::value_t::number_float:
        return describe_number(number(v));
      case J::value_t::string:
        return describe_string(v.template get_ref<const std::string&>());
      case J::value_t::array:
        return "sequence";
      case J::value_t::object:
        return "map";
      default:
        return "null";
    }
  }

 private:
  template <class Out>
  static Result<Out> copy(const J& v, int depth) {
    if (depth >= MAX_DEPTH) return std::unexpected(std::string("recursion limit exceeded"));
    if (v.is_array()) {
      Out out = Out::array();
      for (const auto& e : v) {
        auto c = copy<Out>(e, depth + 1);
        if (!c) return c;
        out.push_back(std::move(*c));
      }
      return out;
    }
    if (v.is_object()) {
      Out out = Out::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto c = copy<Out>(it.value(), depth + 1);
        if (!c) return c;
        out[it.key()] = std::move(*c);
      }
      return out;
    }
    switch (v.type()) {
      case J::value_t::boolean:
        return Out(v.template get<bool>());
      case J::value_t::number_unsigned:
        return Out(v.template get<std::uint64_t>());
      case J::value_t::number_integer:
        return Out(v.template get<std::int64_t>());
      case J::value_t::number_float:
        return Out(v.template get<double>());
      case J::value_t::string:
        return Out(v.template get<std::string>());
      default:
        return Out(nullptr);
    }
  }

  struct Frame {
    const J* node;
    std::vector<std::pair<const std::string*, const J*>> members;
    std::size_t index;
  };
  const J* m_cur;
  std::vector<Frame> m_frames;
};

using ValueSource = BasicValueSource<Json>;

}  // namespace pelmor::records
