/*
 * Parses web addresses into their parts and brings them to one canonical spelling, so that equal
 * addresses compare equal as text. parse_web_url cuts the input into scheme, user info, host,
 * port, path, query and fragment; the host goes through percent-decoding, IDN conversion and the
 * IPv4 or IPv6 readers, while the other text parts are percent-encoded by their own character
 * sets. WebUrl::serialize joins the stored parts again without further encoding. Failures come
 * back as short fixed texts that callers place in their own messages.
 */
#include "services/environment/web_url.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.hpp"

namespace pelmor::environment {

namespace {

constexpr std::string_view EMPTY_HOST = "empty host";
constexpr std::string_view BAD_IDN = "invalid international domain name";
constexpr std::string_view BAD_PORT = "invalid port number";
constexpr std::string_view BAD_IPV4 = "invalid IPv4 address";
constexpr std::string_view BAD_IPV6 = "invalid IPv6 address";
constexpr std::string_view BAD_DOMAIN_CHAR = "invalid domain character";
constexpr std::string_view NO_BASE = "relative URL without a base";

// Copies the constant into an owned string, the error type of the Result values here.
std::unexpected<std::string> fail(std::string_view why) { return std::unexpected(std::string(why)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// These schemes are followed by an authority. Names are compared in lower case, so the caller has
// to lower the scheme first.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// The percent sign is in none of the sets, so escapes already in the input survive: "%20" stays
// "%20" and does not become "%2520".
bool needs_encoding(unsigned char c, EncodeSet set) {
  // Control bytes, DEL and each byte of a non-ASCII character are escaped in all the sets.
  if (c < 0x20 || c > 0x7E) return true;
  const auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::Fragment:
      return in(" \"<>`");
    case EncodeSet::Query:
      return in(" \"#<>");
    case EncodeSet::SpecialQuery:
      return in(" \"#<>'");
    case EncodeSet::Path:
      return in(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Works on bytes, not characters: a space becomes "%20", and a character of two UTF-8 bytes
// becomes two escapes.
std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set))
      out += fmt::format("%{:02X}", c);
    else
      out += ch;
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Makes a single pass, so "%2541" gives "%41" and not "A". A percent sign without two hex digits
// after it is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or 0-led octal; nullopt when it is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part, as between the dots of "1..2", is no number. That differs from a bare "0x",
  // whose digits are empty after the prefix is removed and which counts as 0 below.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // A leading zero makes the rest octal: "010" is 8 and "08" is refused. A lone "0" is too short
    // for this branch and is read as decimal.
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: any such part is out of range anyway
  }
  return v;
}

// Keeps empty pieces and returns at least one, so callers may use back() without a check: "a..b"
// gives "a", "" and "b". The views point into s, which has to outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// True when the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is ignored, so "1.2.3.4." is still an IPv4 address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    // Digits alone decide, even if the number is invalid. A host ending in "09" thus goes to
    // parse_ipv4 and fails there instead of passing as a domain name.
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(BAD_IPV4);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(BAD_IPV4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(BAD_IPV4);
  // With n parts the last has 5 - n bytes: four parts allow values below 256, two parts below
  // 2^24, one part below 2^32.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(BAD_IPV4);
  std::uint64_t v = numbers.back();
  // The leading parts are placed from the top byte down, the first shifted by 24 bits, the second
  // by 16 and the third by 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// The dotted IPv4 form that ends an IPv6 address, read from `i` into the two pieces from `piece` on.
bool read_ipv4_tail(std::string_view in, std::size_t i, Ipv6Pieces& addr, int& piece) {
  const auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
  // Four bytes need two pieces, so the form can start at piece 6 at the latest.
  if (piece > 6) return false;
  int seen = 0;
  while (i < in.size()) {
    // -1 means that no digit has been read yet. It sets a first 0 apart, after which another digit
    // is refused, so "01" is not accepted here although parse_ipv4 takes it as octal.
    int v4 = -1;
    if (seen > 0) {
      if (at(i) == '.' && seen < 4)
        ++i;
      else
        return false;
    }
    if (!is_digit(at(i)) || i >= in.size()) return false;
    while (i < in.size() && is_digit(at(i))) {
      const int n = at(i) - '0';
      if (v4 == -1)
        v4 = n;
      else if (v4 == 0)
        return false;
      else
        v4 = v4 * 10 + n;
      if (v4 > 255) return false;
      ++i;
    }
    // Two bytes share a piece: for "1.2" it becomes 1 and then 1 * 0x100 + 2 = 0x0102. This relies
    // on the piece still being zero, which holds because the caller has not stored the digits it
    // read.
    addr[static_cast<std::size_t>(piece)] =
        static_cast<std::uint16_t>(addr[static_cast<std::size_t>(piece)] * 0x100 + v4);
    ++seen;
    if (seen == 2 || seen == 4) ++piece;
  }
  return seen == 4;
}

// The eight pieces, a "::" filled with zeros; none when the text is not an IPv6 address.
std::optional<Ipv6Pieces> read_ipv6(std::string_view in) {
  Ipv6Pieces addr{};
  int piece = 0;
  // Holds the index of the first piece after "::", or -1 while none has been seen.
  int compress = -1;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> char { return k < in.size() ? in[k] : '\0'; };
  // A leading colon is valid only as part of "::".
  if (at(i) == ':') {
    if (at(i + 1) != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(i) == ':') {
      // A second "::" would make the number of zeros ambiguous.
      if (compress >= 0) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && hex_value(at(i)) >= 0 && i < in.size()) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.' && i < in.size()) {
      // The digits just read as hex were the first decimal byte, so reading starts again at their
      // beginning.
      if (length == 0 || !read_ipv4_tail(in, i - static_cast<std::size_t>(length), addr, piece)) return std::nullopt;
      break;
    }
    if (at(i) == ':' && i < in.size()) {
      ++i;
      // A single colon at the end has no piece after it; "1::" does not stop here, since another
      // colon follows the first.
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    addr[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end, leaving zeros between. For "1::2" the pieces
  // start as 1, 0, 2 with compress at 2, so one swap puts the 2 into the last place. Without "::",
  // all eight pieces must have been written out.
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[static_cast<std::size_t>(piece)], addr[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return addr;
}

// In brackets, lower-case hex, the longest run of two or more zero pieces written as "::".
std::string ipv6_text(const Ipv6Pieces& addr) {
  // Starting at length 1 means that a single zero piece is never shortened, and the strict
  // comparison below keeps the first of two equally long runs.
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (addr[static_cast<std::size_t>(k)] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && addr[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && addr[static_cast<std::size_t>(k)] == 0) continue;
    ignore0 = false;
    if (k == best) {
      // After an earlier piece one colon is enough, because that piece has already written its
      // own; at the start both are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", addr[static_cast<std::size_t>(k)]);
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// Reading and writing again gives each spelling of an address the same text: "0:0:0:0:0:0:0:1" and
// "::1" both end as "[::1]".
Result<std::string> parse_ipv6(std::string_view in) {
  const std::optional<Ipv6Pieces> addr = read_ipv6(in);
  if (!addr) return fail(BAD_IPV6);
  return ipv6_text(*addr);
}

// A non-ASCII domain in its ASCII (punycode) form, through libcurl's IDN support.
Result<std::string> idn_to_ascii(const std::string& domain) {
  // The handle is freed on each way out, including the early failures.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail(BAD_IDN);
  // The URL around the name is there just so that libcurl has a full address to take the host
  // from.
  const std::string url = "http://" + domain + "/";
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail(BAD_IDN);
  char* host = nullptr;
  // A libcurl built without IDN support fails here, and then such hosts are refused. The returned
  // string belongs to the caller, hence the copy and the curl_free.
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE) != CURLUE_OK || host == nullptr) {
    return fail(BAD_IDN);
  }
  std::string out(host);
  curl_free(host);
  for (unsigned char c : out)
    if (c > 0x7E) return fail(BAD_IDN);
  return out;
}

// The order of steps matters: brackets first, then decoding, IDN conversion, lower case, the
// character check, and last the IPv4 test, which needs the finished name.
Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return fail(EMPTY_HOST);
  if (input.front() == '[') {
    // This also refuses a lone "[", so the length minus 2 below cannot wrap around.
    if (input.back() != ']') return fail(BAD_IPV6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (!ascii) {
    domain = PELMOR_TRY(idn_to_ascii(domain));
  }
  for (char& c : domain) c = ascii_lower(c);
  if (domain.empty()) return fail(EMPTY_HOST);
  // Runs after decoding, so an ASCII host containing "%2F" is refused for the slash it hides. A
  // percent sign left over from decoding is refused too.
  for (unsigned char c : domain) {
    if (c <= 0x20 || c == 0x7F ||
        std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos)
      return fail(BAD_DOMAIN_CHAR);
  }
  // A host ending in a number is an IPv4 address or an error; "a.1" is not kept as a name.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// An escaped dot counts as a dot, so "%2e%2e" climbs a folder just as ".." does.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = ascii_lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves dot segments and encodes the rest: "/a/b/../c" gives "/a/c". A backslash separates like
// a slash, and empty segments stay, so "/a//b" is unchanged.
std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  if (input.empty()) return "/";
  // The remainder starts with a separator; segments follow each one.
  std::size_t i = 1;
  while (true) {
    std::size_t end = i;
    while (end < input.size() && input[end] != '/' && input[end] != '\\') ++end;
    const std::string_view seg = input.substr(i, end - i);
    const bool last = end >= input.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!segments.empty()) segments.pop_back();
      // The empty segment keeps the closing slash: "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, EncodeSet::Path));
    }
    if (last) break;
    i = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

// Used both to drop a redundant port while parsing and to put it back where a caller needs the
// number.
std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// For a URL that is not special, parse_web_url reads nothing past the scheme, so the result is the
// scheme and its colon.
std::string WebUrl::serialize(bool with_fragment) const {
  std::string out = scheme + ":";
  if (special) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
    out += path;
  }
  if (query) out += "?" + *query;
  if (with_fragment && fragment) out += "#" + *fragment;
  return out;
}

Result<WebUrl> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  WebUrl url;
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return fail(NO_BASE);
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return fail(NO_BASE);
  for (std::size_t k = 0; k < i; ++k) url.scheme += ascii_lower(input[k]);
  ++i;
  url.special = is_special(url.scheme);
  // Other schemes (and file) are only ever refused by the callers, so their rest is not read.
  if (!url.special || url.scheme == "file") {
    // Cleared for file as well, so serialize does not write an authority that was never read.
    url.special = false;
    return url;
  }
  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
  // Slashes after the colon have been skipped whatever their number, so one, two or three of them
  // lead to the same host.
  std::size_t end = i;
  while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') ++end;
  std::string_view authority = std::string_view(input).substr(i, end - i);
  const std::string_view rest = std::string_view(input).substr(end);

  // The last "@" separates the user info; earlier ones belong to it and are encoded as "%40". The
  // first colon then ends the user name, and later colons belong to the password.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const auto colon = info.find(':');
    url.username = percent_encode(info.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) url.password = percent_encode(info.substr(colon + 1), EncodeSet::Userinfo);
    authority = authority.substr(at + 1);
    if (authority.empty()) return fail(EMPTY_HOST);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  {
    // Colons inside an IPv6 address stand between brackets and must not be taken for the start of
    // the port.
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        break;
      }
    }
  }
  if (host_text.empty()) return fail(EMPTY_HOST);
  // A colon with nothing after it is accepted and means that no port was given.
  if (port_text && !port_text->empty()) {
    std::uint32_t p = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return fail(BAD_PORT);
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so a long row of digits stops before the number can overflow.
      if (p > 65535) return fail(BAD_PORT);
    }
    // A default port is left unset: https with port 443 and https without a port give the same
    // text.
    if (p != default_port_of(url.scheme)) url.port = static_cast<std::uint16_t>(p);
  }
  url.host = PELMOR_TRY(parse_host(host_text));

  // The fragment is cut off first, because a question mark after "#" belongs to it and does not
  // start a query.
  const auto hash = rest.find('#');
  std::string_view before_hash = rest.substr(0, hash);
  if (hash != std::string_view::npos) url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
  const auto q = before_hash.find('?');
  // Every scheme that gets this far is special, so the set that also escapes the apostrophe
  // applies.
  if (q != std::string_view::npos) url.query = percent_encode(before_hash.substr(q + 1), EncodeSet::SpecialQuery);
  // Without a question mark q is npos, and the substring is then all the text before the fragment.
  url.path = parse_path(before_hash.substr(0, q));
  return url;
}

}  // namespace pelmor::environment
