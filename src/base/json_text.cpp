#include "base/json_text.hpp"

#include <array>

#include "base/json.hpp"
#include "base/text.hpp"

namespace pelmor {

namespace {

// 0: copied as is; 1: a short escape; 2: \u00xx.
constexpr std::array<unsigned char, 256> ESCAPE_KIND = [] {
  std::array<unsigned char, 256> kind{};
  for (int c = 0; c < 0x20; ++c) kind[c] = 2;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) kind[c] = 1;
  return kind;
}();

char short_escape(char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return c;  // '"' and '\\'
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    // Rare: the tree's own writer decides how each bad sequence is replaced.
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char kind = ESCAPE_KIND[c];
    if (kind == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (kind == 1) {
      out += '\\';
      out += short_escape(s[i]);
    } else {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace pelmor
