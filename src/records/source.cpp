/*
 * Reads JSON text one value at a time from a cursor, building a tree only when asked, and words
 * the errors for values that do not fit. A caller uses peek() to learn the kind of the next value
 * and then calls the matching read. Containers are opened first and then walked with
 * next_element(), or with next_key() and colon(), until those report the end. The methods share
 * the cursor m_pos, which position_suffix() turns into a line and column, and the nesting budget
 * m_remaining. Errors travel as Result values, and the first one ends the read.
 */
#include "records/source.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "records/json_writer.hpp"

namespace pelmor::records {

namespace {
using Fail = std::unexpected<std::string>;
Fail fail(std::string_view msg) { return Fail(std::string(msg)); }

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";

// A GNU statement expression: it yields the unwrapped value, or returns the error from the
// enclosing function. Inside a lambda that means the lambda, not the method around it. The value
// is moved out because r_ ends with the block.
#define SRC_TRY(expr)                            \
  ({                                             \
    auto&& r_ = (expr);                          \
    if (!r_) return Fail(std::move(r_).error()); \
    std::move(*r_);                              \
  })
// For results without a value, which SRC_TRY cannot dereference, and for values that are read only
// to be dropped.
#define SRC_TRY_VOID(expr)                       \
  do {                                           \
    auto&& r_ = (expr);                          \
    if (!r_) return Fail(std::move(r_).error()); \
  } while (0)

// Writes one to four bytes depending on the size of the code point. U+20AC falls in the three-byte
// range and becomes E2 82 AC. Surrogates are not filtered here, so read_string combines or refuses
// them beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the code point of a valid UTF-8 sequence.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  // The lead byte alone decides the length, and the bytes after it are read without a bounds
  // check. The text must therefore be valid UTF-8, which describe_string ensures with repair_utf8.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return s[i++], b0;
  int n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C3 A9 that leaves 3, and (3 << 6) | 0x29 gives U+00E9.
  std::uint32_t cp = b0 & (0x7F >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Covers control, invisible, direction-changing and private-use characters, which would vanish or
// garble a message if printed as they are; describe_string writes them as escapes.
bool unprintable(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
         (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
}
}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::I64:
      return "integer `" + std::to_string(n.i) + "`";
    default:
      // Infinities and NaN get fixed words, so format_f64 only receives finite values.
      return "floating point `" +
             (std::isfinite(n.f) ? format_f64(n.f)
                                 : std::string(std::isnan(n.f) ? "NaN"
                                               : n.f > 0       ? "inf"
                                                               : "-inf")) +
             "`";
  }
}

std::string describe_string(std::string_view raw) {
  const std::string s = repair_utf8(raw);
  std::string out = "string \"";
  std::size_t shown = 0;
  for (std::size_t i = 0; i < s.size(); ++shown) {
    // An error text never carries a whole value: it may be huge, or a secret sent in the wrong place.
    if (shown == QUOTED_STRING_LIMIT) {
      out += "\u2026\" (";
      out += std::to_string(s.size());
      out += " bytes)";
      return out;
    }
    const std::uint32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        // Continues the for loop, not the switch, so an escaped character also counts once towards
        // the limit.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (unprintable(cp)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += "}";
    } else {
      append_utf8(out, cp);
    }
  }
  out += "\"";
  return out;
}

// For a value of the wrong JSON kind, as in "invalid type: null, expected a string";
// invalid_value_text has the same shape for a value whose kind fits but whose content does not.
std::string invalid_type_text(std::string_view what, std::string_view expected) {
  std::string s = "invalid type: ";
  s += what;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value_text(std::string_view what, std::string_view expected) {
  std::string s = "invalid value: ";
  s += what;
  s += ", expected ";
  s += expected;
  return s;
}

// ---- TextSource ----

void TextSource::skip_ws() {
  while (m_pos < m_s.size()) {
    char c = m_s[m_pos];
    // Only the four whitespace characters of JSON count. Vertical tab and form feed do not,
    // although trim_lower strips them from settings.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++m_pos;
  }
}

// Tells whether only whitespace was left, and consumes that whitespace even when the answer is no.
bool TextSource::at_end_after_ws() {
  skip_ws();
  return m_pos >= m_s.size();
}

std::string TextSource::position_suffix() const {
  std::size_t end = std::min(m_pos, m_s.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (m_s[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count bytes from 1. With the cursor on the "]" of "[1,]" (m_pos 3) the result is
  // column 4; at the end of the text there is no byte to point at, so "[1," gives column 3, its
  // last byte.
  std::size_t column = end - line_start + (m_pos < m_s.size() ? 1 : 0);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Decides from one character and consumes nothing but whitespace. A word such as "nope" is
// therefore reported as Null, and the fault only shows when read_null compares the remaining
// letters.
Result<JsonKind> TextSource::peek() {
  skip_ws();
  if (m_pos >= m_s.size()) return fail(EOF_VALUE);
  switch (m_s[m_pos]) {
    case 'n':
      return JsonKind::Null;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case '"':
      return JsonKind::String;
    case '[':
      return JsonKind::Array;
    case '{':
      return JsonKind::Object;
    case '-':
    case '0' ... '9':
      return JsonKind::Number;
    default:
      return fail("expected value");
  }
}

// Stops on the first letter that differs, so the cursor points at it. Text that ends early, such
// as "nul", gets the end-of-input error instead.
Result<void> TextSource::ident(std::string_view rest) {
  for (char c : rest) {
    if (m_pos >= m_s.size()) return fail(EOF_VALUE);
    if (m_s[m_pos] != c) return fail("expected ident");
    ++m_pos;
  }
  return {};
}

Result<void> TextSource::read_null() {
  // The first letter was already checked by peek(). This holds for the other scalar reads too:
  // they index m_s[m_pos] at once and must only be called after peek() has named their kind.
  ++m_pos;
  return ident("ull");
}

Result<bool> TextSource::read_bool() {
  if (m_s[m_pos++] == 't') {
    SRC_TRY_VOID(ident("rue"));
    return true;
  }
  SRC_TRY_VOID(ident("alse"));
  return false;
}

// Walks the JSON grammar first to find the extent of the number and whether it is an integer, and
// converts afterwards. An integer that fits 64 bits stays exact as U64 or I64; everything else
// becomes F64. from_chars thus never sees forms that JSON does not allow.
Result<Number> TextSource::read_number() {
  const std::size_t start = m_pos;
  auto digit = [&] { return m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9'; };
  const bool negative = m_s[m_pos] == '-';
  if (negative) ++m_pos;
  if (!digit()) return fail("invalid number");
  std::size_t int_start = m_pos;
  if (m_s[m_pos] == '0') {
    ++m_pos;
    // A zero may not be followed by another digit, so "01" is refused while "0" and "0.1" pass.
    if (digit()) return fail("invalid number");
  } else {
    while (digit()) ++m_pos;
  }
  std::size_t int_digits = m_pos - int_start;
  bool is_float = false;
  if (m_pos < m_s.size() && m_s[m_pos] == '.') {
    is_float = true;
    ++m_pos;
    if (!digit()) return fail("invalid number");
    while (digit()) ++m_pos;
  }
  long long exp_value = 0;
  if (m_pos < m_s.size() && (m_s[m_pos] == 'e' || m_s[m_pos] == 'E')) {
    is_float = true;
    ++m_pos;
    bool exp_neg = false;
    if (m_pos < m_s.size() && (m_s[m_pos] == '+' || m_s[m_pos] == '-')) exp_neg = m_s[m_pos++] == '-';
    if (!digit()) return fail("invalid number");
    while (digit()) {
      // Stops growing once it has reached 100000, so it cannot exceed 999999 and cannot overflow
      // however many digits follow. The digits are still consumed.
      if (exp_value < 100000) exp_value = exp_value * 10 + (m_s[m_pos] - '0');
      ++m_pos;
    }
    if (exp_neg) exp_value = -exp_value;
  }
  Number n;
  if (!is_float) {
    std::uint64_t mag = 0;
    // Starts after the sign, so mag is the magnitude only. If it does not fit 64 bits, the code
    // falls through to the F64 conversion below.
    auto r = std::from_chars(m_s.data() + int_start, m_s.data() + m_pos, mag);
    if (r.ec == std::errc{}) {
      if (!negative) {
        n.kind = Number::U64;
        n.u = mag;
        return n;
      }
      if (mag == 0) {
        n.kind = Number::U64;  // "-0" is the integer 0
        return n;
      }
      if (mag <= 9223372036854775808ULL) {
        n.kind = Number::I64;
        // 9223372036854775808 has no positive int64 counterpart to negate, so that one magnitude
        // is mapped to INT64_MIN directly.
        n.i = mag == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(mag);
        return n;
      }
    }
  }
  // Reached by fractions, exponents and integers outside the 64-bit range; 18446744073709551616,
  // one above the largest U64, ends up here. This conversion starts at the sign.
  n.kind = Number::F64;
  const char* b = m_s.data() + start;
  auto r = std::from_chars(b, m_s.data() + m_pos, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    std::size_t lead = int_start;
    while (lead < int_start + int_digits && m_s[lead] == '0') ++lead;
    // Significant integer digits plus the exponent: "1e400" gives 1 + 400 = 401 and is refused,
    // "1e-400" gives 1 - 400 = -399 and becomes zero.
    long long magnitude = static_cast<long long>(int_start + int_digits - lead) + exp_value;
    if (lead == int_start + int_digits) magnitude = exp_value - 1;  // 0.000ddd: well below 1
    if (magnitude > 0) return fail("number out of range");
    // Underflow is not an error: the value rounds to zero and keeps its sign.
    n.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc{}) {
    return fail("invalid number");
  }
  return n;
}

// Returns the unescaped text. Plain stretches are not copied byte by byte: run marks where the
// pending stretch starts, and flush appends everything from there to the cursor. Whatever is
// replaced or decoded must be preceded by a flush and followed by a new run, or bytes are lost or
// copied twice.
Result<std::string> TextSource::read_string() {
  ++m_pos;  // opening quote
  std::string out;
  std::size_t run = m_pos;
  auto flush = [&] { out.append(m_s.data() + run, m_pos - run); };
  while (true) {
    if (m_pos >= m_s.size()) return fail(EOF_STRING);
    const auto c = static_cast<unsigned char>(m_s[m_pos]);
    if (c == '"') {
      flush();
      ++m_pos;
      return out;
    }
    // Raw control characters, including a line break, must be written as escapes in JSON; 0x7F is
    // not in this range and passes.
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80 && c != '\\') {
      ++m_pos;
      continue;
    }
    if (c >= 0x80) {
      // Valid sequences pass through; each other byte becomes U+FFFD, as repair_utf8 does.
      if (const std::size_t n = utf8_sequence_length(m_s, m_pos); n != 0) {
        // A valid sequence stays in the pending run and is copied with it, so only invalid bytes
        // cost a flush.
        m_pos += n;
        continue;
      }
      // The source's own setting decides between refusing the text and repairing it.
      if (m_bad_utf8 == BadUtf8::Refuse) return fail("invalid unicode code point");
      flush();
      out += "\xEF\xBF\xBD";
      // Moves one byte only, so a broken sequence yields one replacement per bad byte, and a valid
      // character right after it is still recognised.
      run = ++m_pos;
      continue;
    }
    // Escape.
    flush();
    // The pending run was flushed while the cursor still stood on the backslash, so the backslash
    // itself is not copied.
    ++m_pos;
    if (m_pos >= m_s.size()) return fail(EOF_STRING);
    const char e = m_s[m_pos++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (m_pos >= m_s.size()) return fail(EOF_STRING);
            char h = m_s[m_pos++];
            int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (d < 0) return fail("invalid escape");
            // Four digits build up from the left: "00e9" gives 0, 0, 14 and then 14 * 16 + 9 =
            // 233.
            v = v * 16 + static_cast<std::uint32_t>(d);
          }
          return v;
        };
        std::uint32_t cp = SRC_TRY(hex4());
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (m_pos >= m_s.size()) return fail(EOF_STRING);
          if (m_s[m_pos] != '\\' || m_pos + 1 >= m_s.size() || m_s[m_pos + 1] != 'u')
            return fail("unexpected end of hex escape");
          m_pos += 2;
          std::uint32_t lo = SRC_TRY(hex4());
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          // Each half gives ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail("invalid unicode code point");
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
    // The next stretch starts after the whole escape, whose decoded form is already in out.
    run = m_pos;
  }
}

Result<void> TextSource::open() {
  // Every array and object goes through here, which bounds the recursion of skip_value() and
  // any(). The container that uses up the budget is refused before its bracket is consumed, so the
  // cursor still points at it.
  if (--m_remaining == 0) return fail("recursion limit exceeded");
  ++m_pos;
  return {};
}

Result<void> TextSource::begin_array() { return open(); }
Result<void> TextSource::begin_object() { return open(); }

// Call with first set to true once after begin_array(), then with false after each element has
// been read. True means an element should follow; false means the closing bracket was consumed and
// the array is finished, so it must not be called again for that array.
Result<bool> TextSource::next_element(bool first) {
  skip_ws();
  if (m_pos >= m_s.size()) return fail(EOF_LIST);
  if (m_s[m_pos] == ']') {
    ++m_pos;
    close();
    return false;
  }
  // No comma is expected yet. In "[,1]" the stray comma is left for the read of the element to
  // refuse.
  if (first) return true;
  if (m_s[m_pos] != ',') return fail("expected `,` or `]`");
  ++m_pos;
  skip_ws();
  if (m_pos >= m_s.size()) return fail(EOF_VALUE);
  // Checked here so that "[1,]" gets its own message and not a general "expected value".
  if (m_s[m_pos] == ']') return fail("trailing comma");
  return true;
}

// The counterpart of next_element() for objects: an empty optional means the closing brace was
// consumed. After a key the caller must call colon() and then read or skip the value before asking
// for the next key. Repeated keys are passed on as they come.
Result<std::optional<std::string>> TextSource::next_key(bool first) {
  skip_ws();
  if (m_pos >= m_s.size()) return fail(EOF_OBJECT);
  if (m_s[m_pos] == '}') {
    ++m_pos;
    close();
    return std::optional<std::string>{};
  }
  if (!first) {
    if (m_s[m_pos] != ',') return fail("expected `,` or `}`");
    ++m_pos;
    skip_ws();
    if (m_pos >= m_s.size()) return fail(EOF_OBJECT);
    if (m_s[m_pos] == '}') return fail("trailing comma");
  }
  // An object's key gets the same treatment as a string value, escapes included.
  if (m_s[m_pos] != '"') return fail("key must be a string");
  auto k = SRC_TRY(read_string());
  return std::optional<std::string>(std::move(k));
}

Result<void> TextSource::colon() {
  skip_ws();
  if (m_pos >= m_s.size()) return fail(EOF_OBJECT);
  if (m_s[m_pos] != ':') return fail("expected `:`");
  ++m_pos;
  return {};
}

// Parses the value in full and drops it, so malformed JSON is an error even inside a part nobody
// wants. Afterwards the cursor stands right behind the value, ready for the next comma or bracket.
Result<void> TextSource::skip_value() {
  auto k = SRC_TRY(peek());
  switch (k) {
    case JsonKind::Null:
      return read_null();
    case JsonKind::Bool:
      SRC_TRY_VOID(read_bool());
      return {};
    case JsonKind::Number:
      SRC_TRY_VOID(read_number());
      return {};
    case JsonKind::String:
      SRC_TRY_VOID(read_string());
      return {};
    case JsonKind::Array: {
      SRC_TRY_VOID(begin_array());
      // The loop ends only through a return: at the closing bracket or with the first error.
      for (bool first = true;; first = false) {
        if (!SRC_TRY(next_element(first))) return {};
        SRC_TRY_VOID(skip_value());
      }
    }
    case JsonKind::Object: {
      SRC_TRY_VOID(begin_object());
      for (bool first = true;; first = false) {
        if (!SRC_TRY(next_key(first))) return {};
        SRC_TRY_VOID(colon());
        SRC_TRY_VOID(skip_value());
      }
    }
  }
  return {};
}

template <class J>
Result<J> TextSource::any() {
  auto k = SRC_TRY(peek());
  switch (k) {
    case JsonKind::Null:
      SRC_TRY_VOID(read_null());
      return J(nullptr);
    case JsonKind::Bool:
      return J(SRC_TRY(read_bool()));
    case JsonKind::Number: {
      auto n = SRC_TRY(read_number());
      // Keeps the three number kinds apart, so a large integer is not rounded by a detour through
      // double.
      if (n.kind == Number::U64) return J(n.u);
      if (n.kind == Number::I64) return J(n.i);
      return J(n.f);
    }
    case JsonKind::String:
      return J(SRC_TRY(read_string()));
    case JsonKind::Array: {
      SRC_TRY_VOID(begin_array());
      J out = J::array();
      for (bool first = true;; first = false) {
        if (!SRC_TRY(next_element(first))) return out;
        out.push_back(SRC_TRY(any<J>()));
      }
    }
    case JsonKind::Object: {
      SRC_TRY_VOID(begin_object());
      J out = J::object();
      for (bool first = true;; first = false) {
        auto key = SRC_TRY(next_key(first));
        if (!key) return out;
        SRC_TRY_VOID(colon());
        // Assignment through the key means that the last value wins when a key is repeated:
        // {"a":1,"a":2} ends with a as 2.
        out[*key] = SRC_TRY(any<J>());
      }
    }
  }
  return J(nullptr);
}

// Both variants run the same template and accept the same text; they differ only in the tree type
// they build.
Result<nlohmann::json> TextSource::read_any() { return any<nlohmann::json>(); }
Result<Json> TextSource::read_any_ordered() { return any<Json>(); }

// Call with the cursor in front of the unwanted value. If that value is itself malformed, its own
// syntax error is returned in place of the type complaint.
std::string TextSource::invalid_type(std::string_view expected) {
  // Scalars are read first so the text can describe them; containers are named by their kind.
  auto k = peek();
  if (!k) return k.error();
  switch (*k) {
    case JsonKind::Null: {
      auto r = read_null();
      if (!r) return r.error();
      return invalid_type_text("null", expected);
    }
    case JsonKind::Bool: {
      auto r = read_bool();
      if (!r) return r.error();
      return invalid_type_text(*r ? "boolean `true`" : "boolean `false`", expected);
    }
    case JsonKind::Number: {
      auto r = read_number();
      if (!r) return r.error();
      // By now the number has been consumed, so a position taken afterwards lies behind it.
      return invalid_type_text(describe_number(*r), expected);
    }
    case JsonKind::String: {
      auto r = read_string();
      if (!r) return r.error();
      return invalid_type_text(describe_string(*r), expected);
    }
    case JsonKind::Array:
      // The container is neither opened nor consumed, so the cursor stays on its bracket and the
      // nesting budget is untouched.
      return invalid_type_text("sequence", expected);
    case JsonKind::Object:
      return invalid_type_text("map", expected);
  }
  return invalid_type_text("null", expected);
}

std::string TextSource::surplus(std::string_view surplus_expected) {
  if (surplus_expected.empty()) return "trailing characters";
  // Counted like the argument path: the whole length of the array.
  // The caller has read the fields; count them plus what remains.
  return std::string(surplus_expected);
}

}  // namespace pelmor::records
