/*
 * Turns the text of an upload address into separate, normalised parts, or into an error string.
 * parse_upload_url walks the text once from left to right, through scheme, authority, host, port
 * and path. check_upload_url parses first and compares afterwards, so the domain test sees the
 * lower-cased host and not the raw input. check_trusted_domain tests the setting by itself;
 * check_upload_url does not call it, so a setting with upper-case letters would match no host.
 */
#include "modules/dataset_sync/services/upload_url.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace pelmor::dataset_sync {

namespace {

constexpr std::string_view INVALID = "Backend returned an invalid upload URL: ";
constexpr std::string_view UNTRUSTED = "Backend returned an untrusted upload URL";

Result<UploadUrl> invalid(std::string_view why) { return std::unexpected(fmt::format("{}{}", INVALID, why)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Knows the same five schemes as is_special, so the parser, which has tested the scheme by then,
// never gets the empty answer.
std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

}  // namespace

// Rebuilds the address from the parsed parts, so a fragment or a default port in the input does
// not come back.
std::string UploadUrl::href() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out + path_and_query;
}

Result<UploadUrl> parse_upload_url(std::string_view text) {
  if (text.empty()) return invalid("empty input");
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would be
    // reported as white space.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return invalid("white space or a control character");
    if (c == '\\') return invalid("a back-slash");
    if (b >= 0x80) return invalid("a character outside ASCII");
  }
  UploadUrl u;
  std::size_t i = 0;
  if (!is_alpha(text[0])) return invalid("relative URL without a base");
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    u.scheme.push_back(ascii_lower(text[i]));
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return invalid("relative URL without a base");
  ++i;
  if (!is_special(u.scheme)) return invalid("not a web address");
  if (text.substr(i, 2) != "//") return invalid("missing \"//\" after the scheme");
  i += 2;
  // The authority ends at the first of these three characters; npos means that no path, query or
  // fragment follows, which decides the path further down.
  const std::size_t end = text.find_first_of("/?#", i);
  const std::string_view authority = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  if (authority.find('@') != std::string_view::npos) return invalid("user info in the address");
  std::string_view host_text = authority;
  std::string_view port_text;
  // The colons inside the brackets are part of the address, so the port is split off after the
  // bracket: "[::1]:8443" gives host "[::1]" and port "8443".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("invalid IPv6 address");
    host_text = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("invalid IPv6 address");
      port_text = rest.substr(1);
    }
    for (char c : host_text.substr(1, host_text.size() - 2)) {
      if (!(is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') || c == ':' || c == '.'))
        return invalid("invalid IPv6 address");
    }
  } else {
    // Splits at the last colon: "a:b:80" leaves the host "a:b", which the character test below
    // refuses.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
  }
  if (host_text.empty()) return invalid("empty host");
  for (char c : host_text) u.host.push_back(ascii_lower(c));
  if (u.host.front() != '[') {
    for (char c : u.host) {
      if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_')) return invalid("invalid domain character");
    }
    if (u.host.find("..") != std::string::npos || u.host.front() == '.') return invalid("invalid domain name");
  }
  if (!port_text.empty()) {
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range test.
    if (port_text.size() > 5) return invalid("invalid port number");
    unsigned long port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return invalid("invalid port number");
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port > 65535) return invalid("invalid port number");
    // Going through the number drops leading zeros: with https, "00443" becomes "443" and is left
    // out as the default, while "08443" is stored as "8443".
    const std::string normal = std::to_string(port);
    if (normal != default_port(u.scheme)) u.port = normal;
  }
  if (end == std::string_view::npos) {
    u.path_and_query = "/";
  } else {
    std::string_view rest = text.substr(end);
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    // A query straight after the host gets its slash here: "?x=1" becomes "/?x=1", and a lone
    // "#top" becomes "/".
    if (rest.empty() || rest.front() != '/') u.path_and_query = "/";
    u.path_and_query += rest;
  }
  return u;
}

Result<UploadUrl> check_upload_url(std::string_view text, std::string_view trusted_domain) {
  auto u = PELMOR_TRY(parse_upload_url(text));
  // The leading dot forces a label boundary: for the domain "b.c", the host "a.b.c" passes, while
  // "xb.c" and "b.c" itself fail.
  const std::string suffix = fmt::format(".{}", trusted_domain);
  const bool below = trusted_domain.size() > 0 && u.host.size() > suffix.size() &&
                     u.host.compare(u.host.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (u.scheme != "https" || !below) return std::unexpected(std::string(UNTRUSTED));
  return u;
}

Result<void> check_trusted_domain(std::string_view domain) {
  if (domain.empty()) return std::unexpected(std::string("The trusted storage domain is empty"));
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return std::unexpected(fmt::format("The trusted storage domain '{}' is not a domain name", domain));
  for (char c : domain) {
    if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.'))
      return std::unexpected(fmt::format("The trusted storage domain '{}' is not a lower-case domain name", domain));
  }
  return {};
}

}  // namespace pelmor::dataset_sync
