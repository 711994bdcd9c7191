#include "base/secret_mask.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/secret_fold.hpp"
#include "base/shell_line.hpp"
#include "base/text.hpp"

namespace pelmor {

namespace {

using detail::FOLDED_BREAK;
using detail::secret_table;

constexpr std::string_view MASK = "***";

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The length of the tab at `at`, written or as a JSON text escapes it; 0 for none.
std::size_t tab_at(std::string_view s, std::size_t at) {
  if (at < s.size() && s[at] == '\t') return 1;
  return s.substr(at, 2) == "\\t" ? 2 : 0;
}

bool ends_bare_value(char c) {
  return is_space(c) || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '}' || c == ']' ||
         c == ')' || c == '"' || c == '\'';
}

bool equals_lower(std::string_view s, std::string_view lower) { return ascii_iequals(s, lower); }

bool is_letters(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// [begin, end) of the value that starts at `at`: inside its quotes when quoted (plain or escaped
// within a JSON text), else the run up to white space or a separator. A backslash escapes what
// follows it (a JSON or shell escape, a line continued on the next): that stays part of the value.
std::pair<std::size_t, std::size_t> value_span(std::string_view s, std::size_t at) {
  if (s.substr(at, 2) == "\\\"") {
    // The inner text's own escapes are escaped once more (\\\" is an inner \"): it ends at an inner
    // quote no inner backslash escapes, or where the outer string does.
    bool escaped = false;
    for (std::size_t k = at + 2; k < s.size();) {
      const bool pair = s[k] == '\\' && k + 1 < s.size();
      const char c = pair ? s[k + 1] : s[k];
      if (escaped) {
        escaped = false;
      } else if (c == '\\' && pair) {
        escaped = true;
      } else if (c == '"') {
        return {at + 2, k};
      }
      k += pair ? 2 : 1;
    }
    return {at + 2, s.size()};
  }
  if (at < s.size() && (s[at] == '"' || s[at] == '\'')) {
    const char quote = s[at];
    std::size_t k = at + 1;
    while (k < s.size() && s[k] != quote) k += s[k] == '\\' ? 2 : 1;
    return {at + 1, std::min(k, s.size())};
  }
  std::size_t k = at;
  while (k < s.size()) {
    // An escaped quote that JSON's punctuation follows closes the string the value stands in.
    if (s.substr(k, 2) == "\\\"" && k + 2 < s.size() &&
        std::string_view(",:}]").find(s[k + 2]) != std::string_view::npos)
      break;
    if (s[k] == '\\') {
      k += 2;
    } else if (ends_bare_value(s[k])) {
      break;
    } else {
      ++k;
    }
  }
  return {at, std::min(k, s.size())};
}

// The length of the line break at `at` ("\n", "\r\n", or a "\r" alone), 0 for none.
std::size_t line_break_at(std::string_view s, std::size_t at) {
  if (at >= s.size() || (s[at] != '\n' && s[at] != '\r')) return 0;
  return s.substr(at, 2) == "\r\n" ? 2 : 1;
}

std::size_t skip_spaces(std::string_view s, std::size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}

// Where the value after a secret's name begins: past the spaces, and past the line's end when the
// name ends its line ("password:" then the value on the next line, or below blank lines).
std::size_t value_start(std::string_view s, std::size_t at) {
  at = skip_spaces(s, at);
  while (const std::size_t brk = line_break_at(s, at)) at = skip_spaces(s, at + brk);
  return at;
}

// A line of white space alone (a "\r" left of its CRLF too): no value stands on it.
bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// A masked part of the folded text.
struct Span {
  std::size_t begin;
  std::size_t end;
};

}  // namespace

namespace {

// The key with its zero-width breaks taken out, as the table matches it.
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

bool folded_key_is_secret(std::string_view key) {
  // No word of the table is shorter than two letters, and a name is short: it is folded on the stack.
  if (key.size() < 2) return false;
  const auto& t = secret_table();
  std::string heap;
  char stack[64];
  char* lower = key.size() <= sizeof stack ? stack : (heap.resize(key.size()), heap.data());
  std::size_t size = 0, last = 0;  // `last`: where the name's last word begins
  char previous = '\0';
  for (char c : key) {
    if (c == FOLDED_BREAK) continue;
    if (c == '_' || c == '-' || c == '.') last = size + 1;
    // userPw, passCount: a capital after a small letter begins a word.
    if (size > 0 && is_ascii_upper(c) && is_ascii_lower(previous)) last = size;
    previous = c;
    lower[size++] = ascii_lower(c);
  }
  // pass_phrase, X-API-Key: the words whatever joins their parts.
  std::string joined_heap;
  char joined_stack[64];
  char* joined = size <= sizeof joined_stack ? joined_stack : (joined_heap.resize(size), joined_heap.data());
  std::size_t joined_size = 0;
  for (std::size_t k = 0; k < size; ++k)
    if (lower[k] != '_' && lower[k] != '-' && lower[k] != '.') joined[joined_size++] = lower[k];
  const std::string_view whole(joined, joined_size);
  const std::uint32_t letters = detail::letter_set(whole);
  for (const auto& [needs, w] : t.lettered_words)
    if ((needs & ~letters) == 0 && whole.find(w) != std::string_view::npos) return true;
  // Short spellings only as the last word of the name (pwd, db_pass, userPw), never inside a word
  // (bypass, passCount).
  const std::string_view tail = std::string_view(lower, size).substr(std::min(last, size));
  for (const auto& [needs, w] : t.lettered_last_words)
    if ((needs & ~letters) == 0 && tail == w) return true;
  return false;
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
bool describes_secret(std::string_view word) { return contains(secret_table().descriptions, ascii_lower(word)); }

// A word after a plain "password" or "token" that reads as a value, not as more of the sentence: a
// digit, a sign that is no sentence's punctuation, or a capital after the first letter.
bool looks_like_value(std::string_view word) {
  while (!word.empty() && std::string_view(".,!?;:").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  for (std::size_t k = 0; k < word.size(); ++k) {
    const auto c = static_cast<unsigned char>(word[k]);
    if (c >= 0x80) continue;
    if (std::isdigit(c) != 0 || (std::isalpha(c) == 0 && c != '\'' && c != '-')) return true;
    if (k > 0 && std::isupper(c) != 0) return true;
  }
  return false;
}

// The length of the slash at `at`, written or escaped (\/, \\\/ in a JSON text held in a string);
// 0 for none.
std::size_t slash_at(std::string_view s, std::size_t at) {
  std::size_t k = at;
  while (k < s.size() && s[k] == '\\') ++k;
  return k < s.size() && s[k] == '/' ? k + 1 - at : 0;
}

// scheme://user:secret@host: the secret of the address goes, the user and host stay. The address may
// stand in a JSON text (https:\/\/…), and an escape in its user part is part of it.
void address_credentials(std::string_view s, std::vector<Span>& spans) {
  for (std::size_t scheme = s.find(':'); scheme != std::string_view::npos; scheme = s.find(':', scheme + 1)) {
    const std::size_t first = slash_at(s, scheme + 1);
    const std::size_t second = first ? slash_at(s, scheme + 1 + first) : 0;
    if (second == 0) continue;
    const bool escaped = first > 1;
    const std::size_t start = scheme + 1 + first + second;
    std::size_t stop = start;
    while (stop < s.size() && std::string_view("/?#@ \t\r\n\"'<>").find(s[stop]) == std::string_view::npos &&
           !(escaped && slash_at(s, stop) > 1))
      stop += s[stop] == '\\' ? 2 : 1;
    stop = std::min(stop, s.size());
    const std::size_t colon = s.find(':', start);
    if (stop < s.size() && s[stop] == '@' && colon < stop && colon + 1 < stop) {
      spans.push_back({colon + 1, stop});
    } else if (stop < s.size() && s[stop] == '@' && stop > start && colon > stop) {
      // A user part alone is often the credential itself (wss://TOKEN@host).
      spans.push_back({start, stop});
    }
  }
}

// The body of a PEM private key ("-----BEGIN … PRIVATE KEY-----" to its END line, or to the end of
// the text when that is cut off) goes; a certificate or a public key stays.
void private_keys(std::string_view s, std::vector<Span>& spans) {
  constexpr std::string_view BEGIN = "-----BEGIN ", END = "-----END ", CLOSE = "PRIVATE KEY-----";
  std::size_t i = 0;
  while (true) {
    const std::size_t begin = s.find(BEGIN, i);
    if (begin == std::string_view::npos) return;
    const std::size_t dashes = s.find("-----", begin + BEGIN.size());
    if (dashes == std::string_view::npos) return;
    const std::size_t label_end = dashes + 5;
    i = label_end;
    if (label_end < CLOSE.size() || s.substr(label_end - CLOSE.size(), CLOSE.size()) != CLOSE) continue;
    const std::size_t end = s.find(END, label_end);
    i = end == std::string_view::npos ? s.size() : end;
    spans.push_back({label_end, i});
  }
}

bool is_token_char(char c) { return c != '.' && is_key_char(c); }

// The length of the secret phrase that starts at `at`, or 0.
std::size_t phrase_at(std::string_view s, std::size_t at) {
  const auto& t = secret_table();
  if (!t.phrase_start[static_cast<unsigned char>(s[at])] || (at > 0 && is_key_char(s[at - 1]))) return 0;
  for (const std::string& p : t.phrases_at[static_cast<unsigned char>(s[at])]) {
    if (s.size() - at < p.size() || !ascii_iequals(s.substr(at, p.size()), p)) continue;
    // A phrase in Latin letters ends where its word does ("pass words" is no "pass word").
    const std::size_t end = at + p.size();
    if (end < s.size() && std::isalpha(static_cast<unsigned char>(p.back())) != 0 &&
        std::isalpha(static_cast<unsigned char>(s[end])) != 0)
      continue;
    return p.size();
  }
  return 0;
}

// The length of the separator after a key: ':', '=', a zero-width break or the percent-encoded
// forms; 0 for none.
std::size_t separator_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  if (s[at] == ':' || s[at] == '=' || s[at] == FOLDED_BREAK) return 1;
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

// The tools whose options take a secret in their own way, and those whose -p is no password.
enum Tool : std::uint8_t {
  CURL = 1,
  MYSQL = 2,  // mysql, mysqldump, mariadb …: -p takes its password joined
  REDIS = 4,
  HTPASSWD = 8,
  SMBCLIENT = 16,
  MOSQUITTO = 32,
  PORT_P = 64,  // kubectl port-forward -p, rsync -p, ps -p … (docker's -p 8080:80 is a port by its form)
};

// The tools named in the command a place stands in (since the last |, ;, & or line break: curl,
// /usr/bin/curl, sudo curl, "curl" of a logged argument list …), for places met in the text's order:
// the text is looked at once.
struct ToolsSeen {
  std::size_t scanned = 0;
  std::uint8_t tools = 0;
  static std::uint8_t tool(std::string_view word) {
    static constexpr std::pair<std::string_view, std::uint8_t> NAMES[] = {{"curl", CURL},
                                                                          {"redis-cli", REDIS},
                                                                          {"htpasswd", HTPASSWD},
                                                                          {"smbclient", SMBCLIENT},
                                                                          {"mosquitto_pub", MOSQUITTO},
                                                                          {"mosquitto_sub", MOSQUITTO},
                                                                          {"mosquitto_rr", MOSQUITTO},
                                                                          {"kubectl", PORT_P},
                                                                          {"rsync", PORT_P},
                                                                          {"ps", PORT_P},
                                                                          {"pgrep", PORT_P},
                                                                          {"pkill", PORT_P},
                                                                          {"ssh", PORT_P},
                                                                          {"scp", PORT_P},
                                                                          {"cp", PORT_P},
                                                                          {"mkdir", PORT_P},
                                                                          {"uv", PORT_P},
                                                                          {"install", PORT_P}};
    for (const auto& [name, bit] : NAMES)
      if (word == name) return bit;
    return word.starts_with("mysql") || word.starts_with("mariadb") ? MYSQL : 0;
  }
  std::uint8_t at(std::string_view s, std::size_t place) {
    while (scanned < place) {
      const char c = s[scanned];
      if (c == '|' || c == ';' || c == '&' || c == '\n') tools = 0;
      const bool starts = scanned == 0 || std::string_view(" /\"'[").find(s[scanned - 1]) != std::string_view::npos;
      if (!starts || c < 'c' || c > 'u') {
        ++scanned;
        continue;
      }
      std::size_t end = scanned;
      while (end < s.size() && end - scanned < 16 && (is_key_char(s[end]) && s[end] != '.')) ++end;
      if (end == s.size() || std::string_view(" \"',\\").find(s[end]) != std::string_view::npos)
        tools |= tool(s.substr(scanned, end - scanned));
      scanned = std::max(scanned + 1, std::min(end, place));
    }
    return tools;
  }
};

// A run of name characters at `at` in `s`, and what follows it.
struct Candidate {
  std::string_view s;
  std::size_t at = 0;
  std::size_t key_end = 0;
  std::string_view key;
  std::size_t phrase = 0;  // the length of the secret phrase the key is, or 0
  bool secret = false;
  std::size_t sep = 0;  // past the spaces and quotes after the key
  ToolsSeen* tools = nullptr;
  std::uint8_t tools_here() const { return tools != nullptr ? tools->at(s, at) : 0; }
};

// A zero-width break inside a name is no break ("pass<ZWSP>word=x"), unless what stands before it is
// a secret name and the whole is not one followed by its separator: then the break separates the
// value ("password<ZWSP>hunter2").
bool joins_at_break(std::string_view s, std::size_t at, std::size_t brk) {
  if (brk + 1 >= s.size() || !is_key_char(s[brk + 1])) return false;
  if (!folded_key_is_secret(s.substr(at, brk - at))) return true;
  std::size_t end = brk + 1;
  while (end < s.size() && (is_key_char(s[end]) || s[end] == FOLDED_BREAK)) ++end;
  if (!folded_key_is_secret(s.substr(at, end - at))) return false;
  while (end < s.size() && (is_space(s[end]) || s[end] == '"' || s[end] == '\'')) ++end;
  return end < s.size() && (s[end] == ':' || s[end] == '=');
}

Candidate candidate_at(std::string_view s, std::size_t at) {
  Candidate c;
  c.s = s;
  c.at = at;
  c.phrase = phrase_at(s, at);
  c.key_end = at + c.phrase;
  if (c.phrase == 0) {
    while (c.key_end < s.size()) {
      const bool joins = s[c.key_end] == FOLDED_BREAK && joins_at_break(s, at, c.key_end);
      if (!is_key_char(s[c.key_end]) && !joins) break;
      ++c.key_end;
    }
  }
  c.key = s.substr(at, c.key_end - at);
  // A figure ("1234", "0.0125") names nothing: no word of the table is looked for in it.
  const bool lettered = std::any_of(c.key.begin(), c.key.end(), [](char k) { return is_ascii_lower(ascii_lower(k)); });
  c.secret = c.phrase > 0 || (lettered && folded_key_is_secret(c.key));
  c.sep = c.key_end;
  while (c.sep < s.size() && (is_space(s[c.sep]) || s[c.sep] == '"' || s[c.sep] == '\'' || s[c.sep] == '\\')) ++c.sep;
  return c;
}

// A token known by its prefix, wherever it stands.
std::optional<Span> prefixed_token(const Candidate& c) {
  const std::string_view s = c.s;
  const std::size_t i = c.at;
  const auto& t = secret_table();
  if (!t.prefix_start[static_cast<unsigned char>(s[i])] || (i > 0 && is_token_char(s[i - 1]))) return std::nullopt;
  for (const auto& [prefix, min_length] : t.token_prefixes) {
    if (s.size() - i <= prefix.size() || s.substr(i, prefix.size()) != prefix) continue;
    std::size_t end = i + prefix.size();
    bool digit = false;
    while (end < s.size() && is_token_char(s[end]))
      digit = std::isdigit(static_cast<unsigned char>(s[end++])) != 0 || digit;
    // Generated tokens are long and hold digits; a name such as hf_hub_download does not.
    if (end - i - prefix.size() < min_length || !digit) return std::nullopt;
    return Span{i + prefix.size(), end};
  }
  return std::nullopt;
}

// A JSON web token standing alone: "eyJ" (the start of an encoded JSON header), then three
// base64url parts joined by dots. The whole token goes.
std::optional<Span> bare_jwt(const Candidate& c) {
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
  return Span{c.at, c.key_end};
}

// "?code=<value>", "&sig=<value>": the one-time code of an OAuth redirect or the signature of a
// shared address, in an address's query only ("exit code=1" stays).
std::optional<Span> query_secret(const Candidate& c) {
  const std::string_view s = c.s;
  if (c.at == 0 || (s[c.at - 1] != '?' && s[c.at - 1] != '&') ||
      !contains(secret_table().query_keys, ascii_lower(c.key)) || c.key_end >= s.size() || s[c.key_end] != '=')
    return std::nullopt;
  auto [begin, end] = value_span(s, c.key_end + 1);
  if (begin != c.key_end + 1) return std::nullopt;
  return Span{begin, end};
}

// "Bearer <token>" with or without a header name before it.
std::optional<Span> bearer_credential(const Candidate& c) {
  const std::string_view s = c.s;
  if (!equals_lower(c.key, "bearer") || c.key_end >= s.size() || (s[c.key_end] != ' ' && tab_at(s, c.key_end) == 0))
    return std::nullopt;
  std::size_t next = c.key_end;
  while (next < s.size() && (s[next] == ' ' || tab_at(s, next) > 0)) next += s[next] == ' ' ? 1 : tab_at(s, next);
  auto [begin, end] = value_span(s, next);
  const std::string lower = ascii_lower(s.substr(begin, end - begin));
  if (end > begin && begin == next && !describes_secret(lower) && !contains(secret_table().scheme_words, lower))
    return Span{begin, end};
  return std::nullopt;
}

// "password is <value>"
std::optional<Span> value_after_is(const Candidate& c) {
  const std::string_view s = c.s;
  if (!c.secret || s.substr(c.key_end, 4) != " is " || c.key_end + 4 >= s.size()) return std::nullopt;
  auto [begin, end] = value_span(s, c.key_end + 4);
  if (end > begin && !describes_secret(s.substr(begin, end - begin))) return Span{begin, end};
  return std::nullopt;
}

// "Password is: <value>"
std::optional<Span> value_after_is_colon(const Candidate& c) {
  const std::string_view s = c.s;
  if (!c.secret || s.substr(c.key_end, 5) != " is: ") return std::nullopt;
  std::size_t at = c.key_end + 5;
  while (at < s.size() && is_space(s[at])) ++at;
  auto [begin, end] = value_span(s, at);
  if (end > begin) return Span{begin, end};
  return std::nullopt;
}

// A name inside a path ("…/cloud_device_credentials.json (exists=false)") is a file's, not a flag's:
// what follows it is no value of its.
bool in_path(const Candidate& c) { return c.at > 0 && (c.s[c.at - 1] == '/' || c.s[c.at - 1] == '\\'); }

// "ssh-pass <value>", "--password <value>"
std::optional<Span> flag_value(const Candidate& c) {
  const std::string_view s = c.s;
  if (in_path(c)) return std::nullopt;
  // A name that ends in a full stop ends a sentence: "Invalid credentials. Please try again".
  if (!c.secret || c.phrase != 0 || !is_joined_name(c.key) || c.key.ends_with('.') || c.key_end >= s.size() ||
      s[c.key_end] != ' ' || separator_at(s, c.sep) != 0)
    return std::nullopt;
  // A shell variable ($DB_PASS) names no flag; a pipe or a redirection after a flag is no value of it.
  if (c.at > 0 && s[c.at - 1] == '$') return std::nullopt;
  // An option that says where the secret comes from takes none (--password-stdin, --passphrase-fd 0).
  if (c.key.ends_with("-stdin") || c.key.ends_with("-fd")) return std::nullopt;
  auto [begin, end] = value_span(s, c.key_end + 1);
  const std::string_view v = s.substr(begin, end - begin);
  // openssl -pass stdin, env:NAME, file:path, fd:0 say where the secret is read from.
  if (v == "stdin" || v.starts_with("env:") || v.starts_with("file:") || v.starts_with("fd:")) return std::nullopt;
  if (v.find_first_not_of("|&<>") == std::string_view::npos) return std::nullopt;
  if (end > begin && begin == c.key_end + 1 && !describes_secret(v)) return Span{begin, end};
  return std::nullopt;
}

// "password\t<value>": a tab after a secret name separates its value, as in a table of settings.
std::optional<Span> tab_value(const Candidate& c) {
  const std::string_view s = c.s;
  if (!c.secret || tab_at(s, c.key_end) == 0) return std::nullopt;
  std::size_t at = c.key_end;
  while (const std::size_t tab = tab_at(s, at)) at += tab;
  auto [begin, end] = value_span(s, at);
  if (end > begin && begin == at && !describes_secret(s.substr(begin, end - begin))) return Span{begin, end};
  return std::nullopt;
}

bool follows_word(std::string_view s, std::size_t at, std::string_view word) {
  std::size_t end = at;
  while (end > 0 && s[end - 1] == ' ') --end;
  return end >= word.size() && ascii_iequals(s.substr(end - word.size(), word.size()), word) &&
         (end == word.size() || !is_key_char(s[end - word.size() - 1]));
}

// The password a tool takes in its own option: curl -u pi:<v> (--user; a user alone stays),
// redis-cli -a <v>, mosquitto_pub -P <v>, smbclient -U pi%<v>, htpasswd -b <file> <user> <v>.
std::optional<Span> tool_argument(const Candidate& c) {
  const std::string_view s = c.s;
  if (c.key.size() < 2 || c.key[0] != '-' || c.key_end >= s.size() || (c.at > 0 && s[c.at - 1] != ' '))
    return std::nullopt;
  const std::uint8_t tools = c.tools_here();
  if (tools == 0) return std::nullopt;
  const bool spaced = s[c.key_end] == ' ', assigned = s[c.key_end] == '=' && c.key.starts_with("--");
  if (!spaced && !assigned) return std::nullopt;
  const std::size_t at = spaced ? skip_spaces(s, c.key_end) : c.key_end + 1;
  const auto span = value_span(s, at);
  const std::size_t begin = span.first, end = span.second;
  if (end == begin) return std::nullopt;
  const std::string_view v = s.substr(begin, end - begin);
  const auto after = [v, begin, end](char mark) -> std::optional<Span> {
    const std::size_t k = v.find(mark);
    if (k == std::string_view::npos || k + 1 == v.size()) return std::nullopt;
    return Span{begin + k + 1, end};
  };
  if ((tools & CURL) != 0 && (c.key == "-u" || c.key == "--user")) return after(':');
  if ((tools & SMBCLIENT) != 0 && (c.key == "-U" || c.key == "--user")) return after('%');
  if (((tools & REDIS) != 0 && c.key == "-a") || ((tools & MOSQUITTO) != 0 && c.key == "-P")) return Span{begin, end};
  if ((tools & HTPASSWD) != 0 && spaced && c.key.find('b') != std::string_view::npos && is_letters(c.key.substr(1))) {
    // Batch mode: the file (none with -n), the user, then the password.
    std::size_t left = c.key.find('n') != std::string_view::npos ? 2 : 3;
    for (std::size_t k = skip_spaces(s, at); k < s.size() && s[k] != '\n'; k = skip_spaces(s, k)) {
      const auto [word_begin, word_end] = value_span(s, k);
      if (word_end == word_begin || std::string_view("|;&<>").find(s[word_begin]) != std::string_view::npos) break;
      if (s[k] != '-' && --left == 0) return Span{word_begin, word_end};
      k = std::min(s.size(), word_end + (word_begin - k));
    }
  }
  return std::nullopt;
}

// "-p <value>" as a password option (sshpass -p, mysql -p); a port, a version or a path after it
// stays (ssh -p 22, uv venv -p 3.12, mkdir -p /x). After sshpass the value goes whatever it is, also
// joined to the option (-phunter2), as it does joined to a MySQL client's -p.
std::optional<Span> short_password_option(const Candidate& c) {
  const std::string_view s = c.s;
  if (!c.key.starts_with("-p") || (c.at > 0 && s[c.at - 1] != ' ')) return std::nullopt;
  const bool sshpass = follows_word(s, c.at, "sshpass");
  const std::uint8_t tools = c.tools_here();
  if (c.key.size() > 2) {
    if (!sshpass && (tools & MYSQL) == 0) return std::nullopt;
    return Span{c.at + 2, value_span(s, c.at + 2).second};
  }
  // A port (docker run -p 8080:80), a pod, a process: those tools' -p is no password.
  if (!sshpass && (tools & MYSQL) == 0 && (tools & PORT_P) != 0) return std::nullopt;
  if (c.key_end >= s.size() || s[c.key_end] != ' ') return std::nullopt;
  auto [begin, end] = value_span(s, c.key_end + 1);
  if (end == begin) return std::nullopt;
  const std::string_view v = s.substr(begin, end - begin);
  const bool number =
      v.find_first_not_of("0123456789.:") == std::string_view::npos || v.ends_with("/tcp") || v.ends_with("/udp");
  const bool path = std::string_view("/~.-$").find(v.front()) != std::string_view::npos || v.starts_with("\\/");
  if (!sshpass && (number || path)) return std::nullopt;
  return Span{begin, end};
}

// "chpasswd pi:<value>": the pair as chpasswd's argument, the user kept (what is fed to its input is
// the shell line's reading).
std::optional<Span> chpasswd_pair(const Candidate& c) {
  const std::string_view s = c.s;
  if (!equals_lower(c.key, "chpasswd") || c.key_end >= s.size() || s[c.key_end] != ' ') return std::nullopt;
  auto [begin, end] = value_span(s, c.sep);
  const std::size_t colon = s.substr(begin, end - begin).find(':');
  if (begin < end && s[begin] != '<' && colon != std::string_view::npos && begin + colon + 1 < end)
    return Span{begin + colon + 1, end};
  // No pair: what follows is the shell's (<<< 'pi:…', <<EOF), no value of the name "chpasswd".
  return Span{c.key_end, c.key_end};
}

// "wpa_passphrase <ssid> <passphrase>": the network's name stays, the passphrase goes (none given:
// it is read from the input, and nothing is masked, not the name either).
std::optional<Span> wpa_passphrase_argument(const Candidate& c) {
  const std::string_view s = c.s;
  if (!equals_lower(c.key, "wpa_passphrase") || c.key_end >= s.size() || s[c.key_end] != ' ') return std::nullopt;
  const std::size_t ssid = skip_spaces(s, c.key_end);
  const auto [ssid_begin, ssid_end] = value_span(s, ssid);
  // Past the closing quote, as long as the opening one.
  const std::size_t after = std::min(s.size(), ssid_end + (ssid_begin - ssid));
  const std::size_t at = skip_spaces(s, after);
  if (at == after || at >= s.size() || std::string_view("|&;<>").find(s[at]) != std::string_view::npos)
    return Span{after, after};
  const auto [begin, end] = value_span(s, at);
  return Span{begin, end};
}

// "session=<value>; Path=/": a cookie as a Set-Cookie header sets it, known by the attribute after
// its value whatever its name.
std::optional<Span> set_cookie_value(const Candidate& c) {
  const std::string_view s = c.s;
  const auto& attributes = secret_table().cookie_attributes;
  if (c.key_end >= s.size() || s[c.key_end] != '=' || contains(attributes, ascii_lower(c.key))) return std::nullopt;
  const auto [begin, end] = value_span(s, c.key_end + 1);
  if (begin != c.key_end + 1 || end >= s.size() || s[end] != ';') return std::nullopt;
  const std::size_t at = skip_spaces(s, end + 1);
  std::size_t name_end = at;
  while (name_end < s.size() && is_key_char(s[name_end])) ++name_end;
  if (!contains(attributes, ascii_lower(s.substr(at, name_end - at)))) return std::nullopt;
  return Span{begin, end};
}

// A character of a cookie's name: a token's, as HTTP spells one.
bool is_cookie_name_char(char c) {
  return c > ' ' && c < 0x7f && std::string_view("()<>@,;:\\\"'/[]?={}").find(c) == std::string_view::npos;
}

using Carry = LineCarry::Kind;

// Past what may stand between two cookies after their ';': spaces and tabs (also as a JSON text
// escapes them), and line breaks: a header folded onto the next line goes on there.
std::size_t past_cookie_gap(std::string_view s, std::size_t at, std::size_t limit) {
  while (at < limit) {
    if (is_space(s[at])) {
      ++at;
    } else if (const std::size_t brk = line_break_at(s, at)) {
      at += brk;
    } else if (at + 1 < limit && s[at] == '\\' && std::string_view("tnr").find(s[at + 1]) != std::string_view::npos) {
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

// The cookies of a request's Cookie header from `at` on ("theme=dark; sid=<v>"), up to `limit` (where
// the header's own quoting closes it): in a request every pair is a cookie, so every value goes and
// each name stays. The number of pairs (0: no "name=" begins there, a bare credential the other rules
// take whole); `end`: past the last pair; `left`: Name when the last value is still to come (the text
// ends after its "="), Cookies when the text ends after a pair's ';' (the next line goes on with them).
std::size_t cookie_pairs(std::string_view s, std::size_t at, std::size_t limit, std::vector<Span>& spans,
                         std::size_t& end, Carry& left) {
  left = Carry::None;
  std::size_t pairs = 0;
  for (std::size_t k = skip_spaces(s, at);; k = past_cookie_gap(s, end + 1, limit)) {
    if (pairs > 0 && k >= limit) {
      if (limit == s.size()) left = Carry::Cookies;
      end = limit;
      return pairs;
    }
    std::size_t name_end = k;
    while (name_end < limit && is_cookie_name_char(s[name_end])) ++name_end;
    if (name_end == k || name_end >= limit || s[name_end] != '=') return pairs;
    ++pairs;
    const std::size_t from = value_start(s, name_end + 1);
    if (from >= limit) {
      if (limit == s.size()) left = Carry::Name;
      end = limit;
      return pairs;
    }
    const auto [begin, value_end] = value_span(s, from);
    const std::size_t stop = std::min(value_end, limit);
    if (stop > begin) spans.push_back({begin, stop});
    // Past the closing quote, as long as the opening one.
    end = skip_spaces(s, std::min(limit, stop + (begin - from)));
    if (end >= limit || s[end] != ';') return pairs;
  }
}

// The cookies of a quoted or bare list at `at` (a header's value, a cookie option's argument), as
// cookie_pairs takes them; `end` is left past the list's closing quote.
std::size_t cookie_list(std::string_view s, std::size_t at, std::vector<Span>& spans, std::size_t& end, Carry& left) {
  if (at < s.size() && (s[at] == '"' || s[at] == '\'' || s.substr(at, 2) == "\\\"")) {
    const auto [begin, limit] = value_span(s, at);
    const std::size_t pairs = cookie_pairs(s, begin, limit, spans, end, left);
    if (pairs > 0 && limit < s.size()) end = std::min(s.size(), limit + (begin - at));
    return pairs;
  }
  return cookie_pairs(s, at, s.size(), spans, end, left);
}

// "Cookie: theme=dark; sid=<v>" (also as a JSON member, "Cookie":"…"): the header's cookies, as
// cookie_pairs takes them, 0 when the name is no Cookie header's.
std::size_t cookie_header(const Candidate& c, std::vector<Span>& spans, std::size_t& end, Carry& left) {
  const std::string_view s = c.s;
  if (c.sep >= s.size() || s[c.sep] != ':' || !equals_lower(c.key, "cookie")) return 0;
  return cookie_list(s, value_start(s, c.sep + 1), spans, end, left);
}

// A cookie option's argument (curl -b 'theme=dark; sid=<v>', --cookie=…): a list of pairs is cookies,
// each value goes and each name stays; anything else is the name of a cookie file, which stays, as the
// file a cookie jar option names does. False when `c` is no such option; `end`: past its argument.
bool cookie_option(const Candidate& c, std::vector<Span>& spans, std::size_t& end) {
  const std::string_view s = c.s;
  if (c.key.size() < 2 || c.key[0] != '-' || c.key_end >= s.size()) return false;
  const auto& t = secret_table();
  const bool long_form = c.key.starts_with("--");
  // curl's short options cluster (-sb, -Lsb: the last one takes the argument) and take it joined
  // (-b'sid=…', -bsid=…).
  const bool cluster = !long_form && c.key.size() > 2 && c.key.back() == 'b' && is_letters(c.key.substr(1));
  const bool joined = c.key.starts_with("-b") && c.key.size() > 2 && s[c.key_end] == '=';
  const bool list = cluster || joined || contains(t.cookie_options, c.key),
             file = contains(t.cookie_file_options, c.key);
  // A logged argument list: ["curl", "-b", "sid=…"].
  const std::size_t quote = s.substr(c.key_end, 2) == "\\\"" ? 2 : 1;
  const bool listed = c.at > 0 && s[c.at - 1] == '"' && s[c.key_end + quote - 1] == '"' &&
                      c.key_end + quote < s.size() && s[c.key_end + quote] == ',';
  if ((!list && !file) || (c.at > 0 && s[c.at - 1] != ' ' && !listed)) return false;
  // The short forms are curl's; another tool's -b or -c is its own.
  if (!long_form && (c.tools_here() & CURL) == 0) return false;
  std::size_t at = 0;
  if (listed) {
    at = skip_spaces(s, c.key_end + quote + 1);
  } else if (joined) {
    at = c.at + 2;
  } else if (!long_form && c.key == "-b" && (s[c.key_end] == '\'' || s[c.key_end] == '"')) {
    at = c.key_end;
  } else if (s[c.key_end] == ' ' || (s[c.key_end] == '=' && long_form)) {
    at = s[c.key_end] == '=' ? c.key_end + 1 : skip_spaces(s, c.key_end);
  } else {
    return false;
  }
  Carry left = Carry::None;
  if (list && cookie_list(s, at, spans, end, left) > 0) return true;
  const auto [begin, value_end] = value_span(s, at);
  end = std::min(s.size(), value_end + (begin - at));
  return true;
}

// "ssh password hunter2", "token abc123": a plain secret word, one space, and a value that reads as
// one ("password reset" and "token expired" stay); after an nmcli "password" any value goes.
std::optional<Span> plain_word_value(const Candidate& c) {
  const std::string_view s = c.s;
  if (in_path(c)) return std::nullopt;
  if (!c.secret || c.key_end >= s.size() || s[c.key_end] != ' ' || (c.phrase == 0 && is_joined_name(c.key)))
    return std::nullopt;
  const std::string lower = ascii_lower(c.key);
  // A program's name (passwd, htpasswd, smbpasswd): what follows it is its arguments.
  if (lower.ends_with("passwd") && c.phrase == 0) return std::nullopt;
  const auto& t = secret_table();
  if (c.phrase == 0 && std::none_of(t.value_words.begin(), t.value_words.end(),
                                    [&](const std::string& w) { return lower.find(w) != std::string::npos; }))
    return std::nullopt;
  auto [begin, end] = value_span(s, c.key_end + 1);
  if (end == begin || begin != c.key_end + 1) return std::nullopt;
  const std::string_view v = s.substr(begin, end - begin);
  // A redirection or a pipe after a program's name (passwd <<EOF, passwd | x) is the shell's.
  if (std::string_view("<>|&").find(v.front()) != std::string_view::npos) return std::nullopt;
  if (describes_secret(v) || contains(t.scheme_words, ascii_lower(v))) return std::nullopt;
  if (looks_like_value(v) || (lower == "password" && ascii_lower(s.substr(0, c.at)).find("nmcli") != std::string::npos))
    return Span{begin, end};
  return std::nullopt;
}

// The value of a secret's name whose separator ends at `at`, on its line or, when the name ends its
// line, the next. "Authorization: Bearer <token>": the scheme stays, the credential after it goes. A
// value still to come (the text ends first) is the empty span at the end. `prose`: a sentence may
// stand there instead ("password: Password must be ...").
std::optional<Span> value_after_separator(std::string_view s, std::size_t at, bool prose) {
  at = value_start(s, at);
  auto [begin, end] = value_span(s, at);
  if (equals_lower(s.substr(begin, end - begin), "bearer") || equals_lower(s.substr(begin, end - begin), "basic")) {
    const std::size_t next = value_start(s, end);
    if (next >= s.size()) return Span{s.size(), s.size()};
    if (next > end) std::tie(begin, end) = value_span(s, next);
  } else if (prose && begin == at && starts_prose(s, begin, end)) {
    return std::nullopt;
  }
  return Span{begin, end};
}

// "password=<value>", "token: <value>" and their quoted and percent-encoded forms.
std::optional<Span> separated_value(const Candidate& c) {
  const std::string_view s = c.s;
  const std::size_t sep_len = separator_at(s, c.sep);
  if (sep_len == 0 || !c.secret) return std::nullopt;
  const bool bare_colon =
      s[c.sep] == ':' && s.substr(c.key_end, c.sep - c.key_end).find_first_of("\"'\\") == std::string_view::npos;
  return value_after_separator(s, c.sep + sep_len, bare_colon);
}

// A name that is no secret can still stand before one: a token's own start, a query's code, "Bearer",
// "-p", "user:" before chpasswd. Any other such name is passed over without trying the rules.
bool may_lead_to_secret(const Candidate& c) {
  const std::string_view s = c.s;
  const char first = s[c.at];
  return secret_table().prefix_start[static_cast<unsigned char>(first)] || c.key.starts_with("eyJ") ||
         (c.at > 0 && (s[c.at - 1] == '?' || s[c.at - 1] == '&')) || first == '-' || first == 'b' || first == 'B' ||
         (first == 'c' && c.key == "chpasswd") ||
         (c.key_end < s.size() && (s[c.key_end] == ':' || (s[c.key_end] == '=' && s.find(';', c.key_end) != s.npos)));
}

// Tried in turn on each candidate; the first that finds a value wins.
constexpr std::optional<Span> (*SECRET_RULES[])(const Candidate&) = {
    bare_jwt,        prefixed_token,        query_secret,    bearer_credential,
    tool_argument,   short_password_option, chpasswd_pair,   wpa_passphrase_argument,
    value_after_is,  value_after_is_colon,  flag_value,      tab_value,
    separated_value, plain_word_value,      set_cookie_value};

// A value of stars only (quotes aside) was masked before it came here: it keeps its stars.
bool masked_already(std::string_view s, const Span& v) {
  std::string_view text = s.substr(v.begin, v.end - v.begin);
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return !text.empty() && text.find_first_not_of('*') == std::string_view::npos;
}

// Every run of name characters from `i` on is a candidate key, wherever it stands (bare, quoted, or
// quoted inside a JSON text held in a string); a secret one followed by its value has the value
// masked. What the text's end leaves for a next line: a secret's name whose value is still to come, or
// a Cookie header's ';'.
Carry secret_values(std::string_view s, std::vector<Span>& spans, std::size_t i = 0) {
  Carry left_at_end = Carry::None;
  ToolsSeen tools;
  while (i < s.size()) {
    if (!is_key_char(s[i]) && phrase_at(s, i) == 0) {
      ++i;
      continue;
    }
    Candidate c = candidate_at(s, i);
    c.tools = &tools;
    if (!c.secret && !may_lead_to_secret(c)) {
      i = c.key_end;
      continue;
    }
    std::size_t end = 0;
    if (Carry left = Carry::None; c.secret && cookie_header(c, spans, end, left) > 0) {
      left_at_end = left;
      i = std::max(end, c.key_end);
      continue;
    }
    if (cookie_option(c, spans, end)) {
      i = std::max(end, c.key_end);
      continue;
    }
    std::optional<Span> value;
    std::size_t rule = 0;
    for (; rule < std::size(SECRET_RULES) && !value; ++rule) value = SECRET_RULES[rule](c);
    if (!value) {
      i = c.key_end;
      continue;
    }
    if (value->end > value->begin && !masked_already(s, *value)) spans.push_back(*value);
    left_at_end = value->begin == s.size() && SECRET_RULES[rule - 1] == separated_value ? Carry::Name : Carry::None;
    // A token that runs into a secret name ("eyJ….x.ypassword=…") keeps the name's value from going.
    if (rule <= 2 && c.secret) {
      if (auto more = separated_value(c); more && more->end > more->begin) {
        spans.push_back(*more);
        value->end = std::max(value->end, more->end);
      }
    }
    i = std::max(value->end, c.key_end);
  }
  return left_at_end;
}

// A line inside an open here-document (`carry` Input, or InputPairs: chpasswd's, the part after the
// pair's ':'): the line is secret, unless it is the document's end word, which closes it.
std::optional<std::string> masked_document_line(std::string_view line, LineCarry& carry) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && line[begin] == '\t') ++begin;
  if (end > begin && line[end - 1] == '\r') --end;
  // The end word may close the command string the document stands in too (ssh host '… EOF').
  if (end > begin && (line[end - 1] == '\'' || line[end - 1] == '"') &&
      line.substr(begin, end - 1 - begin) == carry.end_line)
    --end;
  if (line.substr(begin, end - begin) == carry.end_line) {
    carry = {};
    return std::nullopt;
  }
  begin = skip_spaces(line, begin);
  if (begin >= end || detail::is_lone_expansion(line.substr(begin, end - begin))) return std::nullopt;
  if (carry.kind == Carry::InputPairs) {
    const std::size_t colon = line.substr(begin, end - begin).find(':');
    if (colon == std::string_view::npos || begin + colon + 1 >= end) return std::nullopt;
    begin += colon + 1;
  }
  return std::string(line.substr(0, begin)).append(MASK).append(line.substr(end));
}

}  // namespace

namespace {

// The line's first value is what the line before left open (`carried`, past its blank lines): a
// secret's value ("password:" above it; or, after "Authorization:", the scheme alone, the token on the
// next line), or pairs a Cookie header's (every value of them, after the header's ';' above or when
// more than one follows a name). Where the rest of the line is read from.
std::size_t carried_value(std::string_view s, Carry carried, std::vector<Span>& spans, Carry& left) {
  std::size_t end = 0;
  Carry pairs_left = Carry::None;
  std::vector<Span> pairs;
  const std::size_t count = cookie_list(s, 0, pairs, end, pairs_left);
  if (count > 1 || (count > 0 && carried == Carry::Cookies)) {
    spans.insert(spans.end(), pairs.begin(), pairs.end());
    left = pairs_left;
    return end;
  }
  if (carried == Carry::Cookies) return 0;
  if (const auto value = value_after_separator(s, 0, true)) {
    if (value->end > value->begin) spans.push_back(*value);
    if (value->begin == s.size() && value_start(s, 0) < s.size()) left = Carry::Name;
    return value->end;
  }
  return 0;
}

// The secrets of `text` masked; `carry` as masked_line_secrets takes it, null for a whole text.
std::optional<std::string> masked_with(std::string_view text, LineCarry* carry) {
  const Carry carried = carry != nullptr ? carry->kind : Carry::None;
  // A blank line between a name and its value: the value is still to come.
  if (carried != Carry::None && is_blank_line(text)) return std::nullopt;
  if (carried == Carry::Input || carried == Carry::InputPairs) return masked_document_line(text, *carry);
  // Every spelling of a secret has a letter in it (its name, its scheme, its prefix): a line of
  // figures and signs, as a run's progress prints by the thousand, is passed over at once (unless
  // it is the value of a name on the line before).
  if (carried == Carry::None && std::none_of(text.begin(), text.end(), [](char c) {
        return is_ascii_upper(c) || is_ascii_lower(c) || static_cast<unsigned char>(c) >= 0x80;
      })) {
    if (carry) *carry = {};
    return std::nullopt;
  }
  detail::FoldedText folded;
  detail::fold_for_matching(text, folded);
  const std::string_view s = folded.text();
  std::vector<Span> spans;
  private_keys(s, spans);
  address_credentials(s, spans);
  Carry left = Carry::None;
  const std::size_t from = carried != Carry::None ? carried_value(s, carried, spans, left) : 0;
  if (const Carry at_end = secret_values(s, spans, from); at_end != Carry::None) left = at_end;
  detail::ShellFeeds feeds;
  detail::read_shell_lines(s, feeds);
  for (const auto& fed : feeds.secrets) spans.push_back({fed.begin, fed.end});
  if (carry)
    *carry = feeds.open ? LineCarry{feeds.pairs ? Carry::InputPairs : Carry::Input, std::move(feeds.end_word)}
                        : LineCarry{left, {}};
  if (spans.empty()) return std::nullopt;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t written = 0;  // in the written text
  for (std::size_t k = 0; k < spans.size();) {
    std::size_t begin = spans[k].begin, end = spans[k].end;
    for (++k; k < spans.size() && spans[k].begin <= end; ++k) end = std::max(end, spans[k].end);
    const std::size_t from_written = folded.origin(begin), to = folded.origin(end);
    if (from_written < written) continue;
    out.append(text.substr(written, from_written - written));
    out.append(MASK);
    written = to;
  }
  out.append(text.substr(written));
  return out;
}

}  // namespace

std::optional<std::string> masked_secrets(std::string_view text) { return masked_with(text, nullptr); }

std::optional<std::string> masked_line_secrets(std::string_view line, LineCarry& carry) {
  return masked_with(line, &carry);
}

std::string mask_secrets(std::string_view text) {
  auto masked = masked_secrets(text);
  return masked ? std::move(*masked) : std::string(text);
}

}  // namespace pelmor
