/*
 * Builds JSON text directly in one output string, either compact or indented by two spaces per
 * level. Value methods first call before_value, which writes the comma and line break an array
 * element needs; for an object member key() has already done so and leaves m_after_key set.
 * m_stack has one frame per open container, telling its kind and whether it is still empty.
 * Callers must close what they open, in order, and give a key before each member's value.
 */
#include "records/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.hpp"

namespace pelmor::records {

// Takes the shortest digits that read back as the same double and places the point itself. 1500
// arrives as "1.5e+03": digits "15", kk = 4, k = 2, so two zeros and ".0" follow, giving "1500.0".
// 0.001 has kk = -2 and gives "0.001"; 1e16 has kk = 17 and stays "1e16". The input must be
// finite, since infinity and NaN have no exponent to find.
std::string format_f64(double d) {
  // -0.0 also equals 0, so only signbit tells the two apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  auto epos = s.find('e');
  std::string digits(1, s[0]);
  // A single digit, as in "1e+03", has no point, and 'e' is then at index 1.
  if (epos > 1) digits.append(s.substr(2, epos - 2));
  int exp10 = 0;
  std::string_view es = s.substr(epos + 1);
  // from_chars accepts a minus but not a plus; with the plus left in, exp10 would stay 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
}  // namespace

std::string repair_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += REPLACEMENT;
      // Advances one byte only, so each rejected byte gets its own three-byte replacement.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of plain bytes
  std::size_t i = 0;
  // Copies the bytes from run up to i, so it must be called before i passes the special byte, and
  // run must be reset afterwards.
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      auto n = utf8_sequence_length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
      flush();
      out += REPLACEMENT;
      run = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

void JsonWriter::newline_indent(std::size_t level) {
  m_out.push_back('\n');
  m_out.append(level * 2, ' ');
}

void JsonWriter::before_value() {
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (m_stack.empty() || !m_stack.back().array) return;
  Frame& f = m_stack.back();
  if (!f.empty) m_out.push_back(',');
  if (m_pretty) newline_indent(m_stack.size());
  f.empty = false;
}

void JsonWriter::begin_object() {
  // Must come before the push; otherwise it would look at the new frame instead of the parent's.
  before_value();
  m_out.push_back('{');
  m_stack.push_back({false});
}

void JsonWriter::begin_array() {
  before_value();
  m_out.push_back('[');
  m_stack.push_back({true});
}

void JsonWriter::end_object() {
  // Read before the pop discards the frame. After the pop the stack size is the parent's level,
  // which lines the bracket up with the line that opened it; an empty container stays "{}".
  const bool empty = m_stack.back().empty;
  m_stack.pop_back();
  if (m_pretty && !empty) newline_indent(m_stack.size());
  m_out.push_back('}');
}

void JsonWriter::end_array() {
  const bool empty = m_stack.back().empty;
  m_stack.pop_back();
  if (m_pretty && !empty) newline_indent(m_stack.size());
  m_out.push_back(']');
}

void JsonWriter::key(std::string_view k) {
  Frame& f = m_stack.back();
  if (!f.empty) m_out.push_back(',');
  if (m_pretty) newline_indent(m_stack.size());
  f.empty = false;
  append_json_string(m_out, k);
  m_out += m_pretty ? ": " : ":";
  m_after_key = true;
}

void JsonWriter::null() {
  before_value();
  m_out += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  m_out += b ? "true" : "false";
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  // The longest values take 20 characters, sign included; to_chars adds no terminator, so the end
  // comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  m_out.append(buf, r.ptr);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  m_out.append(buf, r.ptr);
}

void JsonWriter::f64(double v) {
  // Called ahead of the finite test so that a null standing in for NaN still gets its comma.
  before_value();
  if (!std::isfinite(v)) {
    m_out += "null";
    return;
  }
  m_out += format_f64(v);
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(m_out, s);
}

// One body serves both tree types; the two value() overloads below instantiate it. Members come
// out in the tree's own order, which is sorted by key for nlohmann::json.
template <class J>
void JsonWriter::tree(const J& v, int depth) {
  using T = typename J::value_t;
  switch (v.type()) {
    case T::null:
      null();
      return;
    case T::boolean:
      boolean(v.template get<bool>());
      return;
    case T::number_unsigned:
      u64(v.template get<std::uint64_t>());
      return;
    case T::number_integer:
      i64(v.template get<std::int64_t>());
      return;
    case T::number_float:
      f64(v.template get<double>());
      return;
    case T::string:
      string(v.template get_ref<const std::string&>());
      return;
    case T::array:
      begin_array();
      for (const auto& e : v) tree(e, depth + 1);
      end_array();
      return;
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        tree(it.value(), depth + 1);
      }
      end_object();
      return;
    default:
      null();
      return;
  }
}

void JsonWriter::value(const Json& v) { tree(v, 0); }
void JsonWriter::value(const nlohmann::json& v) { tree(v, 0); }

}  // namespace pelmor::records
