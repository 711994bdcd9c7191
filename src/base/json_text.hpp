#pragma once
// JSON text written straight from strings, for the hot paths that would otherwise build a tree just
// to print it (every output line of a chatty run is an event). The text is byte for byte what
// Json(s).dump(-1, ' ', false, Json::error_handler_t::replace) writes.
#include <string>
#include <string_view>

namespace pelmor {

// Appends `s` as a quoted JSON string: '"' and '\\' escaped, \b \f \n \r \t short, the other control
// characters as \u00xx, everything else as is; invalid UTF-8 replaced as the tree's writer replaces it.
void append_json_string(std::string& out, std::string_view s);
// The same without the quotes around it. Two valid UTF-8 texts written one after the other this way
// are the one quoted string of the two joined.
void append_json_string_contents(std::string& out, std::string_view s);

// True when `s` is its own JSON string contents: printable ASCII only, no '"' and no '\\'.
inline bool is_plain_json_text(std::string_view s) {
  // No early exit: the loop stays a straight pass the compiler can widen.
  bool plain = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    plain &= (c >= 0x20) & (c < 0x80) & (c != '"') & (c != '\\');
  }
  return plain;
}

inline std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

}  // namespace pelmor
