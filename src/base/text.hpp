#pragma once
// Every UTF-8 rule of the back end in one place: validation (whole texts and streamed chunks),
// the lossy text form of foreign bytes, Unicode white-space trimming and the debug-quoted form.
// Pure functions, any thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmor {

// True when `text` is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Length (2..4, or 1 for ASCII) of the well-formed sequence that starts at s[i]; 0 when none does.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Incremental check, so a sequence may straddle two reads: feed() each chunk, then complete().
class Utf8Checker {
 public:
  bool feed(const unsigned char* p, std::size_t n);
  bool complete() const { return m_need == 0; }

 private:
  int m_need = 0;
  unsigned char m_lo = 0x80, m_hi = 0xBF;
};

// The text form of bytes that should be UTF-8: each ill-formed part becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Decodes the code point at s[i]; returns its length in bytes (1, with U+FFFD, for a bad byte).
std::size_t utf8_char_at(std::string_view s, std::size_t i, char32_t& cp);
bool is_unicode_space(char32_t c);
// Removes Unicode white space at both ends (UTF-8 aware).
std::string trim_unicode(std::string_view s);

// A time limit as the owner reads it: "1 second", "30 seconds", "1.5 seconds", "15 minutes".
std::string duration_words(std::chrono::milliseconds d);
// Removes Unicode white space at the end only (UTF-8 aware): a line's leading blanks are kept.
std::string trim_end(std::string_view s);

// ASCII case folding: only 'A'..'Z' change, every other byte (UTF-8 included) is kept.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
// Debug-quoted form: "…" with backslash and double quote escaped, control characters as \u{x}.
std::string debug_quote(std::string_view s);
// True when the text holds a line break: LF, CR, VT, FF, NEL, U+2028 or U+2029.
bool has_line_break(std::string_view s);
// The one-line form of a text for a diagnostic or a log line: LF, CR and tab as \n, \r, \t, every
// other control character (C0, DEL, C1, U+2028, U+2029) as \u{x}; every other byte kept as it is.
std::string escape_controls(std::string_view s);
void append_escaped_controls(std::string& out, std::string_view s);
// True when escaping leaves `s` as it is for certain: no C0 control, no DEL, and none of the bytes a
// C1 control, U+2028 or U+2029 begins with (0xC2, 0xE2), though most texts holding those stay as
// they are too.
inline bool is_plain_log_text(std::string_view s) {
  // No early exit: the loop stays a straight pass the compiler can widen.
  bool plain = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    plain &= (c >= 0x20) & (c != 0x7F) & (c != 0xC2) & (c != 0xE2);
  }
  return plain;
}

}  // namespace pelmor
