/*
 * Checks, decodes, trims and escapes UTF-8 text held as raw bytes. The checker, the sequence
 * length and the lossy form accept only well-formed sequences, while the trimming and
 * debug-quoting code shares a more lenient decoder that looks only at the shape of a sequence.
 * Nothing here throws on ill-formed input: it is reported, replaced or passed through. The
 * functions that take an index read that byte at once, so the index must lie inside the text.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace pelmor {

// Keeps in m_need how many continuation bytes are still due and in m_lo..m_hi the range allowed
// for the next one, so a sequence cut by the end of a chunk goes on in the next call. A false
// result must be remembered by the caller: after a bad lead byte m_need is still 0, and complete()
// would return true.
bool Utf8Checker::feed(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (m_need == 0) {
      // Plain ASCII runs are the common case in log files.
      while (i + 8 <= n) {
        std::uint64_t w;
        // Copied rather than read through a cast pointer, as p + i may be unaligned. A set top bit
        // in one of the eight bytes leaves i where it is, and the code below reads them singly.
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
      }
      // The run above may have used up the chunk, as with exactly 8 ASCII bytes; p[i] would then
      // be past its end.
      if (i >= n) break;
      const unsigned char b = p[i++];
      if (b < 0x80) continue;
      m_lo = 0x80;
      m_hi = 0xBF;
      // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the false at the
      // end.
      if (b >= 0xC2 && b <= 0xDF) {
        m_need = 1;
      } else if (b == 0xE0) {
        // The narrowed ranges for the second byte shut out overlong forms (after E0 and F0),
        // surrogates (after ED) and values above U+10FFFF (after F4).
        m_need = 2, m_lo = 0xA0;
      } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        m_need = 2;
      } else if (b == 0xED) {
        m_need = 2, m_hi = 0x9F;
      } else if (b == 0xF0) {
        m_need = 3, m_lo = 0x90;
      } else if (b >= 0xF1 && b <= 0xF3) {
        m_need = 3;
      } else if (b == 0xF4) {
        m_need = 3, m_hi = 0x8F;
      } else {
        return false;
      }
    } else {
      const unsigned char b = p[i++];
      if (b < m_lo || b > m_hi) return false;
      // Only the second byte has a special range; later ones take the full 80..BF.
      m_lo = 0x80;
      m_hi = 0xBF;
      --m_need;
    }
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  Utf8Checker c;
  return c.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size()) && c.complete();
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as ill-formed, and the reads below stay in
  // bounds.
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t j = 2; j < n; ++j) {
    const auto b = static_cast<unsigned char>(s[i + j]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Stays 0 for a byte that can't begin a sequence, which is then replaced on its own.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
      need = 1;
    else if (b == 0xE0)
      need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
      need = 2;
    else if (b == 0xED)
      need = 2, hi = 0x9F;
    else if (b == 0xF0)
      need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3)
      need = 3;
    else if (b == 0xF4)
      need = 3, hi = 0x8F;
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      // The byte that breaks a sequence isn't consumed but read again as a possible start: E2 82
      // 41 gives one U+FFFD and then 'A', while E0 80 gives two U+FFFD.
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (need > 0 && got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i = j;
  }
  return out;
}

// Overlong forms and surrogates are decoded, not refused. The result is at least 1, so loops that
// advance by it always end.
std::size_t utf8_char_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Scans from the front, as sequences are decoded forwards, and remembers the end of the last
// character that isn't white space; a blank text leaves end at 0.
std::string trim_end(std::string_view s) {
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    i += utf8_char_at(s, i, cp);
    if (!is_unicode_space(cp)) end = i;
  }
  return std::string(s.substr(0, end));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t len = utf8_char_at(s, start, cp);
    if (!is_unicode_space(cp)) break;
    start += len;
  }
  // Starting at start makes an all-blank text come out empty.
  std::size_t end = start;
  std::size_t i = start;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = utf8_char_at(s, i, cp);
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = utf8_char_at(s, i, cp);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (cp == 0xFFFD && len == 1) {
          // The length tells the cases apart: a U+FFFD really in the text is 3 bytes long and is
          // copied below.
          out += "\xEF\xBF\xBD";  // an ill-formed byte
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

bool has_line_break(std::string_view s) {
  if (s.find_first_of("\n\r\v\f") != std::string_view::npos) return true;
  return s.find("\xC2\x85") != std::string_view::npos || s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Copies unchanged runs whole and breaks them only at a control character. `s` must not view
// `out`, whose buffer may move as it grows.
void append_escaped_controls(std::string& out, std::string_view s) {
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Yields 0 past the end, which matches none of the ranges below, so a cut sequence is kept as
    // plain bytes.
    const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x20 || b == 0x7F) {
      cp = b;
      len = 1;
    } else if (b == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
      cp = at(1);
      len = 2;
    } else if (b == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) {
      // For E2 80 A8 this is 0x2000 + 0x28 = 0x2028.
      cp = 0x2000 + (at(2) - 0x80);
      len = 3;
    } else {
      ++i;
      continue;
    }
    out.append(s.substr(plain, i - plain));
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{{{:x}}}", cp);
    }
    i += len;
    plain = i;
  }
  out.append(s.substr(plain));
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped_controls(out, s);
  return out;
}

std::string duration_words(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // Minutes are used only for whole ones from two up: 120000 gives "2 minutes", but 60000 gives
  // "60 seconds" and 90000 "90 seconds".
  if (ms % 60000 == 0 && ms >= 120000) return fmt::format("{} minutes", ms / 60000);
  if (ms == 1000) return "1 second";
  if (ms % 1000 == 0) return fmt::format("{} seconds", ms / 1000);
  return fmt::format("{:.1f} seconds", static_cast<double>(ms) / 1000.0);
}

}  // namespace pelmor
