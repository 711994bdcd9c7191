#pragma once
// JSON text written straight from strings, for the hot paths that would otherwise build a tree just
// to print it (every output line of a chatty run is an event). The text is byte for byte what
// Json(s).dump(-1, ' ', false, Json::error_handler_t::replace) writes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmor {

// A value kept as its JSON text, for an answer made once and sent many times: written out at every
// call, a tree is copied and escaped again each time. It is a binary value of this subtype, whose
// bytes the answer writers (append_json) put out as they are.
inline constexpr std::uint64_t JSON_TEXT_SUBTYPE = 0x4a53;
// `value`'s text (invalid UTF-8 replaced, as every answer writer replaces it), kept.
Json kept_json_text(const Json& value);
// `value` as JSON text: a kept text's bytes as they are, any other value as
// value.dump(-1, ' ', false, Json::error_handler_t::replace) writes it.
void append_json(std::string& out, const Json& value);

// Appends `s` as a quoted JSON string: '"' and '\\' escaped, \b \f \n \r \t short, the other control
// characters as \u00xx, everything else as is; invalid UTF-8 replaced as the tree's writer replaces it.
void append_json_string(std::string& out, std::string_view s);
// The same without the quotes around it. Two valid UTF-8 texts written one after the other this way
// are the one quoted string of the two joined.
void append_json_string_contents(std::string& out, std::string_view s);

// True when `s` is its own JSON string contents: printable ASCII only, no '"' and no '\\'.
inline bool is_plain_json_text(std::string_view s) {
  // Eight bytes at a time: a byte's top bit ends up set in `bad` when it is past ASCII, below a
  // space, or a quote or backslash (each a zero byte of the word XORed with it). No early exit.
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t bad = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ONES * '"');
    const std::uint64_t backslash = w ^ (ONES * '\\');
    bad |= w | ((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash);
  }
  bool plain = (bad & HIGH) == 0;
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    plain &= (c >= 0x20) & (c < 0x80) & (c != '"') & (c != '\\');
  }
  return plain;
}

}  // namespace pelmor
