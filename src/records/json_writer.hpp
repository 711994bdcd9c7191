#pragma once
// The one JSON text writer of the back end: compact for answers and bodies, two-space indented for
// files. It never throws: invalid UTF-8 in a text is written as U+FFFD, a non-finite float as null.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace pelmor::records {

// Shortest text that reads back as the same double, always with a point or an exponent:
// 12.0, 0.25, 1e16, 1000000000000000.0, 1e-7, 0.00001, 1.2345e20, -0.0. Finite values only.
std::string format_f64(double value);

// `text` with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD (unchanged when
// already valid). One U+FFFD per bad byte, unlike lossy_utf8 (one per maximal invalid part): texts
// from outside are converted with lossy_utf8 where they enter, so only a missed boundary reaches
// this guard, and the written form of such texts stays what the front end has always been sent.
std::string repair_utf8(std::string_view text);

// Appends `text` as a quoted JSON string (escapes \" \\ \b \t \n \f \r, other controls \u00xx).
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  enum class Layout { Compact, Pretty };
  explicit JsonWriter(Layout layout = Layout::Compact) : m_pretty(layout == Layout::Pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // null when not finite
  void string(std::string_view s);
  // Any JSON tree, keys in the order the tree holds them.
  void value(const Json& v);
  void value(const nlohmann::json& v);

  const std::string& text() const& { return m_out; }
  std::string take() { return std::move(m_out); }

 private:
  template <class J>
  void tree(const J& v, int depth);
  void before_value();
  void newline_indent(std::size_t level);

  struct Frame {
    bool array;
    bool empty = true;
  };
  bool m_pretty;
  bool m_after_key = false;
  std::vector<Frame> m_stack;
  std::string m_out;
};

}  // namespace pelmor::records
