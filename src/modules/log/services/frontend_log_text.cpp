#include "modules/log/services/frontend_log_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <tuple>
#include <utility>

#include "base/text.hpp"

namespace pelmor {

namespace {

constexpr std::array<std::string_view, 5> SECRET_WORDS = {"password", "token", "secret", "authorization", "cookie"};
constexpr std::string_view MASK = "***";

bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool ends_bare_value(char c) {
  return is_space(c) || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '}' || c == ']' ||
         c == ')' || c == '"' || c == '\'' || c == '\\';
}

bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != lower[i]) return false;
  return true;
}

// [begin, end) of the value that starts at `at`: inside its quotes when quoted (plain or escaped
// within a JSON text), else the run up to white space or a separator.
std::pair<std::size_t, std::size_t> value_span(std::string_view s, std::size_t at) {
  if (s.substr(at, 2) == "\\\"") {
    const std::size_t close = s.find("\\\"", at + 2);
    return {at + 2, close == std::string_view::npos ? s.size() : close};
  }
  if (at < s.size() && (s[at] == '"' || s[at] == '\'')) {
    const char quote = s[at];
    std::size_t k = at + 1;
    while (k < s.size() && s[k] != quote) k += s[k] == '\\' ? 2 : 1;
    return {at + 1, std::min(k, s.size())};
  }
  std::size_t k = at;
  while (k < s.size() && !ends_bare_value(s[k])) ++k;
  return {at, k};
}

}  // namespace

bool is_secret_key(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(SECRET_WORDS.begin(), SECRET_WORDS.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Every run of name characters is a candidate key, wherever it stands (bare, quoted, or quoted inside
// a JSON text held in a string); a secret one followed by ':' or '=' has its value replaced.
std::string mask_secrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_key_char(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t key_end = i;
    while (key_end < s.size() && is_key_char(s[key_end])) ++key_end;
    std::size_t sep = key_end;
    while (sep < s.size() && (is_space(s[sep]) || s[sep] == '"' || s[sep] == '\'' || s[sep] == '\\')) ++sep;
    if (sep >= s.size() || (s[sep] != ':' && s[sep] != '=') || !is_secret_key(s.substr(i, key_end - i))) {
      out.append(s.substr(i, key_end - i));
      i = key_end;
      continue;
    }
    std::size_t at = sep + 1;
    while (at < s.size() && is_space(s[at])) ++at;
    auto [begin, end] = value_span(s, at);
    // "Authorization: Bearer <token>": the scheme stays, the credential after it goes.
    if (equals_lower(s.substr(begin, end - begin), "bearer") || equals_lower(s.substr(begin, end - begin), "basic")) {
      std::size_t next = end;
      while (next < s.size() && is_space(s[next])) ++next;
      if (next > end && next < s.size()) {
        out.append(s.substr(i, next - i));
        std::tie(begin, end) = value_span(s, next);
        i = next;
      }
    }
    out.append(s.substr(i, begin - i));
    if (end > begin) out.append(MASK);
    i = end;
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  const std::string s = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_char_at(s, i, cp);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += "}";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

std::string frontend_log_text(std::string_view text, std::size_t limit) {
  std::string s = escape_controls(mask_secrets(text));
  if (s.size() <= limit) return s;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "...";
  return s;
}

}  // namespace pelmor
