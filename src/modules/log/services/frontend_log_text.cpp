#include "modules/log/services/frontend_log_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <tuple>
#include <utility>

#include "base/text.hpp"

namespace pelmor {

namespace {

constexpr std::array<std::string_view, 10> SECRET_WORDS = {"password", "passwd",        "passphrase", "token",
                                                           "secret",   "authorization", "cookie",     "passwort",
                                                           "kennwort", "signature"};
constexpr std::array<std::string_view, 6> JOINED_SECRET_WORDS = {"apikey",    "accesskey", "privatekey",
                                                                 "sessionid", "sessid",    "motdepasse"};
constexpr std::array<std::string_view, 9> SHORT_SECRET_WORDS = {"pass", "pwd", "pw",  "passwd", "passe",
                                                                "auth", "key", "jwt", "pin"};
// Names written as several words, or in other scripts; each is taken as one key where it begins a
// word (the Cyrillic ones in their three cases, as only ASCII letters are folded).
constexpr std::array<std::string_view, 22> SECRET_PHRASES = {
    "mot de passe",
    "contrase\u00f1a",
    "clave secreta",
    "senha",
    "wachtwoord",
    "has\u0142o",
    "l\u00f6senord",
    "salasana",
    "jelsz\u00f3",
    "\u043f\u0430\u0440\u043e\u043b\u044c",
    "\u041f\u0430\u0440\u043e\u043b\u044c",
    "\u041f\u0410\u0420\u041e\u041b\u042c",
    "\u5bc6\u7801",
    "\u5bc6\u78bc",
    "\u53e3\u4ee4",
    "\u30d1\u30b9\u30ef\u30fc\u30c9",
    "\ube44\ubc00\ubc88\ud638",
    "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc\u03c2",
    "\u0643\u0644\u0645\u0629 \u0627\u0644\u0645\u0631\u0648\u0631",
    "\u05e1\u05d9\u05e1\u05de\u05d4",
    "\u092a\u093e\u0938\u0935\u0930\u094d\u0921",
    "\u0441\u0435\u043a\u0440\u0435\u0442"};
// Tokens that say what they are by their start: everything after the prefix goes.
constexpr std::array<std::string_view, 12> TOKEN_PREFIXES = {"github_pat_", "ghp_", "gho_",  "ghu_",  "ghs_",  "ghr_",
                                                             "glpat-",      "hf_",  "xoxb-", "xoxp-", "xapp-", "sk-"};
// After an authentication scheme stands its credential, unless a word about it does.
constexpr std::array<std::string_view, 11> SCHEME_WORDS = {
    "token", "tokens", "auth", "authentication", "header", "scheme", "is", "was", "must", "should", "will"};
constexpr std::array<std::string_view, 30> DESCRIPTIONS = {
    "required", "missing", "empty",   "invalid", "incorrect", "wrong",  "too",     "not",   "set",     "unset",
    "blank",    "null",    "correct", "valid",   "weak",      "strong", "short",   "long",  "changed", "saved",
    "updated",  "expired", "needed",  "a",       "an",        "the",    "already", "still", "being",   "now"};
constexpr std::string_view MASK = "***";

bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

bool ends_bare_value(char c) {
  return is_space(c) || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '}' || c == ']' ||
         c == ')' || c == '"' || c == '\'' || c == '\\';
}

bool equals_lower(std::string_view s, std::string_view lower) { return ascii_iequals(s, lower); }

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
  const std::string lower = ascii_lower(key);
  if (std::any_of(SECRET_WORDS.begin(), SECRET_WORDS.end(),
                  [&](std::string_view w) { return lower.find(w) != std::string::npos; }))
    return true;
  // api_key, apiKey, X-API-Key and their kin, whatever joins the words.
  std::string joined;
  for (char c : lower)
    if (c != '_' && c != '-' && c != '.') joined += c;
  if (std::any_of(JOINED_SECRET_WORDS.begin(), JOINED_SECRET_WORDS.end(),
                  [&](std::string_view w) { return joined.find(w) != std::string::npos; }))
    return true;
  // Short spellings only as the last word of the name (pwd, db_pass, userPw), never inside a word
  // (bypass, passCount).
  std::size_t last = 0;
  for (std::size_t k = 1; k < key.size(); ++k) {
    const char c = key[k];
    if (c == '_' || c == '-' || c == '.') last = k + 1;
    if (std::isupper(static_cast<unsigned char>(c)) != 0 && std::islower(static_cast<unsigned char>(key[k - 1])) != 0)
      last = k;
  }
  const std::string_view tail = std::string_view(lower).substr(std::min(last, lower.size()));
  return std::find(SHORT_SECRET_WORDS.begin(), SHORT_SECRET_WORDS.end(), tail) != SHORT_SECRET_WORDS.end();
}

namespace {

bool is_letters(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// "Failed to save password: Password must be at least 8 characters": after a bare "key:" stands a
// sentence, not a value. Taken as one when the value is a plain word (or "Word:") and more words follow.
bool starts_prose(std::string_view s, std::size_t begin, std::size_t end) {
  std::string_view word = s.substr(begin, end - begin);
  if (word.ends_with(':')) word.remove_suffix(1);
  if (!is_letters(word) || end + 1 >= s.size() || s[end] != ' ') return false;
  return std::isalpha(static_cast<unsigned char>(s[end + 1])) != 0;
}

// "password is hunter2": the word after "is" is masked unless it is one that describes the secret.
bool describes_secret(std::string_view word) {
  const std::string lower = ascii_lower(word);
  return std::find(DESCRIPTIONS.begin(), DESCRIPTIONS.end(), lower) != DESCRIPTIONS.end();
}

// scheme://user:secret@host: the secret of the address goes, the user and host stay.
std::string mask_address_credentials(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t scheme = s.find("://", i);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    const std::size_t stop = s.find_first_of("/?#@ \t\r\n\"'<>\\", start);
    const std::size_t colon = s.find(':', start);
    if (stop != std::string_view::npos && s[stop] == '@' && colon < stop && colon + 1 < stop) {
      out.append(s.substr(i, colon + 1 - i));
      out.append(MASK);
      i = stop;
    } else if (stop != std::string_view::npos && s[stop] == '@' && stop > start && colon > stop) {
      // A user part alone is often the credential itself (wss://TOKEN@host).
      out.append(s.substr(i, start - i));
      out.append(MASK);
      i = stop;
    } else {
      out.append(s.substr(i, start - i));
      i = start;
    }
  }
  out.append(s.substr(i));
  return out;
}

// The body of a PEM private key ("-----BEGIN … PRIVATE KEY-----" to its END line, or to the end of
// the text when that is cut off) goes; a certificate or a public key stays.
std::string mask_private_keys(std::string_view s) {
  constexpr std::string_view BEGIN = "-----BEGIN ", END = "-----END ", CLOSE = "PRIVATE KEY-----";
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t begin = s.find(BEGIN, i);
    if (begin == std::string_view::npos) break;
    const std::size_t dashes = s.find("-----", begin + BEGIN.size());
    if (dashes == std::string_view::npos) break;
    const std::size_t label_end = dashes + 5;
    if (label_end < CLOSE.size() || s.substr(label_end - CLOSE.size(), CLOSE.size()) != CLOSE) {
      out.append(s.substr(i, label_end - i));
      i = label_end;
      continue;
    }
    out.append(s.substr(i, label_end - i));
    out.append(MASK);
    const std::size_t end = s.find(END, label_end);
    i = end == std::string_view::npos ? s.size() : end;
  }
  out.append(s.substr(i));
  return out;
}

bool is_token_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

// The length of the secret phrase that starts at `at`, or 0.
std::size_t phrase_at(std::string_view s, std::size_t at) {
  if (at > 0 && is_key_char(s[at - 1])) return 0;
  for (std::string_view p : SECRET_PHRASES)
    if (s.size() - at >= p.size() && ascii_iequals(s.substr(at, p.size()), p)) return p.size();
  return 0;
}

// The length of the separator after a key: ':', '=' or their percent-encoded forms; 0 for none.
std::size_t separator_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  if (s[at] == ':' || s[at] == '=') return 1;
  // The full-width colon and equals sign of Chinese and Japanese text.
  if (s.substr(at, 3) == "\uff1a" || s.substr(at, 3) == "\uff1d") return 3;
  if (s.size() - at >= 3 && (ascii_iequals(s.substr(at, 3), "%3d") || ascii_iequals(s.substr(at, 3), "%3a"))) return 3;
  return 0;
}

// A name written as a flag or a joined name (ssh-pass, --password, db_pass) followed by its value,
// as on a command line; a plain word is prose ("password reset").
bool is_joined_name(std::string_view key) {
  if (key.find_first_of("-_.") != std::string_view::npos) return true;
  for (std::size_t k = 1; k < key.size(); ++k)
    if (std::isupper(static_cast<unsigned char>(key[k])) != 0 &&
        std::islower(static_cast<unsigned char>(key[k - 1])) != 0)
      return true;
  return false;
}

// A run of name characters at `at` in `s`, and what follows it.
struct Candidate {
  std::string_view s;
  std::size_t at = 0;
  std::size_t key_end = 0;
  std::string_view key;
  std::size_t phrase = 0;  // the length of the secret phrase the key is, or 0
  bool secret = false;
  std::size_t sep = 0;  // past the spaces and quotes after the key
};

Candidate candidate_at(std::string_view s, std::size_t at) {
  Candidate c;
  c.s = s;
  c.at = at;
  c.phrase = phrase_at(s, at);
  c.key_end = at + c.phrase;
  if (c.phrase == 0)
    while (c.key_end < s.size() && is_key_char(s[c.key_end])) ++c.key_end;
  c.key = s.substr(at, c.key_end - at);
  c.secret = c.phrase > 0 || is_secret_key(c.key);
  c.sep = c.key_end;
  while (c.sep < s.size() && (is_space(s[c.sep]) || s[c.sep] == '"' || s[c.sep] == '\'' || s[c.sep] == '\\')) ++c.sep;
  return c;
}

// The value a rule found: [begin, end) goes, replaced by the mask unless it is empty.
struct Value {
  std::size_t begin;
  std::size_t end;
};

// A token known by its prefix, wherever it stands.
std::optional<Value> prefixed_token(const Candidate& c) {
  const std::string_view s = c.s;
  const std::size_t i = c.at;
  if (i > 0 && is_token_char(s[i - 1])) return std::nullopt;
  const auto prefix = std::find_if(TOKEN_PREFIXES.begin(), TOKEN_PREFIXES.end(), [&](std::string_view p) {
    return s.size() - i > p.size() && s.substr(i, p.size()) == p;
  });
  if (prefix == TOKEN_PREFIXES.end()) return std::nullopt;
  std::size_t end = i + prefix->size();
  bool digit = false;
  while (end < s.size() && is_token_char(s[end]))
    digit = std::isdigit(static_cast<unsigned char>(s[end++])) != 0 || digit;
  // Generated tokens are long and hold digits; a name such as hf_hub_download does not.
  if (end - i - prefix->size() < 16 || !digit) return std::nullopt;
  return Value{i + prefix->size(), end};
}

// A JSON web token standing alone: "eyJ" (the start of an encoded JSON header), then three
// base64url parts joined by dots. The whole token goes.
std::optional<Value> bare_jwt(const Candidate& c) {
  const std::string_view key = c.key;
  if (!key.starts_with("eyJ") || (c.at > 0 && is_token_char(c.s[c.at - 1]))) return std::nullopt;
  std::size_t parts = 1, part = 0, first = 0;
  for (char ch : key) {
    if (ch == '.') {
      if (part == 0) return std::nullopt;
      if (parts == 1) first = part;
      ++parts;
      part = 0;
    } else if (is_token_char(ch)) {
      ++part;
    } else {
      return std::nullopt;
    }
  }
  // A signature may be empty (an unsigned token); the header never is that short.
  if (parts != 3 || first < 10) return std::nullopt;
  return Value{c.at, c.key_end};
}

// "?code=<value>" or "&code=<value>": the one-time code of an OAuth redirect, in an address's query
// only ("exit code=1" stays).
std::optional<Value> query_code(const Candidate& c) {
  const std::string_view s = c.s;
  if (c.at == 0 || (s[c.at - 1] != '?' && s[c.at - 1] != '&') || !equals_lower(c.key, "code") ||
      c.key_end >= s.size() || s[c.key_end] != '=')
    return std::nullopt;
  auto [begin, end] = value_span(s, c.key_end + 1);
  if (begin != c.key_end + 1) return std::nullopt;
  return Value{begin, end};
}

// "Bearer <token>" with or without a header name before it.
std::optional<Value> bearer_credential(const Candidate& c) {
  const std::string_view s = c.s;
  if (!equals_lower(c.key, "bearer") || c.key_end >= s.size() || !is_space(s[c.key_end])) return std::nullopt;
  std::size_t next = c.key_end;
  while (next < s.size() && is_space(s[next])) ++next;
  auto [begin, end] = value_span(s, next);
  const std::string lower = ascii_lower(s.substr(begin, end - begin));
  if (end > begin && begin == next && !describes_secret(lower) &&
      std::find(SCHEME_WORDS.begin(), SCHEME_WORDS.end(), lower) == SCHEME_WORDS.end())
    return Value{begin, end};
  return std::nullopt;
}

// "password is <value>"
std::optional<Value> value_after_is(const Candidate& c) {
  const std::string_view s = c.s;
  if (!c.secret || s.substr(c.key_end, 4) != " is " || c.key_end + 4 >= s.size()) return std::nullopt;
  auto [begin, end] = value_span(s, c.key_end + 4);
  if (end > begin && !describes_secret(s.substr(begin, end - begin))) return Value{begin, end};
  return std::nullopt;
}

// "Password is: <value>"
std::optional<Value> value_after_is_colon(const Candidate& c) {
  const std::string_view s = c.s;
  if (!c.secret || s.substr(c.key_end, 5) != " is: ") return std::nullopt;
  std::size_t at = c.key_end + 5;
  while (at < s.size() && is_space(s[at])) ++at;
  auto [begin, end] = value_span(s, at);
  if (end > begin) return Value{begin, end};
  return std::nullopt;
}

// "ssh-pass <value>", "--password <value>"
std::optional<Value> flag_value(const Candidate& c) {
  const std::string_view s = c.s;
  if (!c.secret || c.phrase != 0 || !is_joined_name(c.key) || c.key_end >= s.size() || s[c.key_end] != ' ' ||
      separator_at(s, c.sep) != 0)
    return std::nullopt;
  auto [begin, end] = value_span(s, c.key_end + 1);
  if (end > begin && begin == c.key_end + 1 && !describes_secret(s.substr(begin, end - begin)))
    return Value{begin, end};
  return std::nullopt;
}

// "password=<value>", "token: <value>" and their quoted and percent-encoded forms.
std::optional<Value> separated_value(const Candidate& c) {
  const std::string_view s = c.s;
  const std::size_t sep_len = separator_at(s, c.sep);
  if (sep_len == 0 || !c.secret) return std::nullopt;
  const bool bare_colon =
      s[c.sep] == ':' && s.substr(c.key_end, c.sep - c.key_end).find_first_of("\"'\\") == std::string_view::npos;
  std::size_t at = c.sep + sep_len;
  while (at < s.size() && is_space(s[at])) ++at;
  auto [begin, end] = value_span(s, at);
  // "Authorization: Bearer <token>": the scheme stays, the credential after it goes.
  if (equals_lower(s.substr(begin, end - begin), "bearer") || equals_lower(s.substr(begin, end - begin), "basic")) {
    std::size_t next = end;
    while (next < s.size() && is_space(s[next])) ++next;
    if (next > end && next < s.size()) std::tie(begin, end) = value_span(s, next);
  } else if (bare_colon && begin == at && starts_prose(s, begin, end)) {
    return std::nullopt;
  }
  return Value{begin, end};
}

// Tried in turn on each candidate; the first that finds a value wins.
constexpr std::array<std::optional<Value> (*)(const Candidate&), 8> SECRET_RULES = {
    bare_jwt,       prefixed_token,       query_code, bearer_credential,
    value_after_is, value_after_is_colon, flag_value, separated_value};

}  // namespace

// Every run of name characters is a candidate key, wherever it stands (bare, quoted, or quoted inside
// a JSON text held in a string); a secret one followed by ':', '=' or " is " has its value replaced.
std::string mask_secrets(std::string_view text) {
  const std::string masked_addresses = mask_address_credentials(mask_private_keys(text));
  const std::string_view s = masked_addresses;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_key_char(s[i]) && phrase_at(s, i) == 0) {
      out.push_back(s[i++]);
      continue;
    }
    const Candidate c = candidate_at(s, i);
    std::optional<Value> value;
    for (auto rule : SECRET_RULES) {
      value = rule(c);
      if (value) break;
    }
    if (!value) {
      out.append(c.key);
      i = c.key_end;
      continue;
    }
    out.append(s.substr(i, value->begin - i));
    if (value->end > value->begin) out.append(MASK);
    i = value->end;
  }
  return out;
}

std::string frontend_log_text(std::string_view text, std::size_t limit) {
  const std::string masked = mask_secrets(text);
  std::string s = escape_controls(is_valid_utf8(masked) ? masked : lossy_utf8(masked));
  if (s.size() <= limit) return s;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  s += "...";
  return s;
}

}  // namespace pelmor
