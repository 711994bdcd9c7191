#include "base/json_text.hpp"

#include <array>

#include "base/json.hpp"
#include "base/text.hpp"

namespace pelmor {

namespace {

// 0: copied as is; 1: a short escape; 2: \u00xx; 3: past ASCII (copied as is once the rest is known
// to be valid UTF-8).
constexpr std::array<unsigned char, 256> ESCAPE_KIND = [] {
  std::array<unsigned char, 256> kind{};
  for (int c = 0; c < 0x20; ++c) kind[c] = 2;
  for (int c = 0x80; c < 0x100; ++c) kind[c] = 3;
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

void append_json_string_contents(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.reserve(start + s.size());
  std::size_t run = 0;   // start of the bytes not yet copied
  bool checked = false;  // the bytes from the first non-ASCII one on are known to be valid UTF-8
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char kind = ESCAPE_KIND[c];
    if (kind == 0) continue;
    if (kind == 3) {
      // One look at the rest, the first time the text leaves ASCII (most lines never do).
      if (!checked && !is_valid_utf8(s.substr(i))) {
        // Rare: the tree's own writer decides how each bad sequence is replaced.
        out.resize(start);
        const std::string quoted = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        out.append(quoted, 1, quoted.size() - 2);
        return;
      }
      checked = true;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (kind == 1) {
      const char esc[2] = {'\\', short_escape(s[i])};
      out.append(esc, 2);
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
      out.append(esc, 6);
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  append_json_string_contents(out, s);
  out += '"';
}

Json kept_json_text(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), JSON_TEXT_SUBTYPE);
}

void append_json(std::string& out, const Json& value) {
  if (value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == JSON_TEXT_SUBTYPE) {
    const auto& bytes = value.get_binary();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pelmor
