/*
 * Parses addresses with libcurl, decides which may be requested, tells whether a host is this
 * machine, and strips credentials from text meant for errors. Parsing and redaction both go
 * through parse_handle; parse_url copies the parts into a ParsedUrl and works out its loopback
 * flag, which transport_refusal then reads to let plain http through. parse_allowed_url chains
 * these steps and words the refusal. The host checks work on literal addresses, interface
 * addresses and fixed names, without a lookup.
 */
#include "services/http/url_rules.hpp"

#include <ifaddrs.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "base/text.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::http {

namespace detail {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Strings from curl_url_get belong to libcurl's allocator, so they must go back through curl_free,
// not delete.
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// An absent part and a failed read both come back as an empty string, so callers cannot tell them
// apart. The text is copied into the result before `owned` frees libcurl's buffer.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return owned.get();
}

// Control bytes and spaces percent-encoded, so an unparsable address cannot break a log line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `<= 0x20` test; as
    // unsigned they are kept, so UTF-8 text stays as it is while a line feed becomes "%0A".
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

// For text libcurl cannot parse: drop everything up to the last '@' of what could be the authority,
// and everything from the first '?' or '#'. Errs towards removing too much.
std::string redact_by_hand(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view rest = url.substr(start, end - start);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return printable(url.substr(0, start)) + printable(rest);
}

// Null means the address could not be parsed or no handle could be allocated; callers treat both
// alike.
UrlHandle parse_handle(std::string_view url, unsigned flags) {
  // libcurl takes a C string: an embedded NUL would silently cut the address.
  if (url.find('\0') != std::string_view::npos) return nullptr;
  UrlHandle u(curl_url());
  if (!u) return nullptr;
  // A string_view need not end in a NUL, so it is copied to get a C string.
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return nullptr;
  return u;
}

}  // namespace

bool ParsedUrl::same_origin(const ParsedUrl& other) const {
  return scheme == other.scheme && ascii_iequals(host, other.host) && port == other.port;
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
  UrlHandle u = parse_handle(url, CURLU_NON_SUPPORT_SCHEME);
  if (!u) return std::nullopt;
  ParsedUrl p;
  // Read without CURLU_DEFAULT_PORT, so an address that names no port does not gain one here,
  // unlike `port` below.
  p.url = part(u.get(), CURLUPART_URL);
  p.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME));
  p.host = part(u.get(), CURLUPART_HOST);
  p.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.user = part(u.get(), CURLUPART_USER);
  p.password = part(u.get(), CURLUPART_PASSWORD);
  p.query = part(u.get(), CURLUPART_QUERY);
  if (p.url.empty()) return std::nullopt;
  p.loopback = (p.scheme == "http" || p.scheme == "https") && is_loopback_host(p.host);
  return p;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  }
  // inet_pton takes only the dotted-quad form; libcurl has already turned 127.1 or 0x7f000001 into it.
  const std::string text(host);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

namespace {

bool is_local_v4(in_addr a4) {
  const std::uint32_t host_order = ntohl(a4.s_addr);
  if ((host_order >> 24) == 127 || (host_order >> 24) == 0) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  // An interface entry may have no address, so the pointer is tested before its family is read.
  // The loop ends through `own` rather than a return, so the list is freed on a match too.
  bool own = false;
  for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next)
    own = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a4.s_addr;
  ::freeifaddrs(list);
  return own;
}

bool is_local_v6(const in6_addr& a6) {
  if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
  // The mapped and the old compatible forms carry an IPv4 address in their last four bytes.
  if (IN6_IS_ADDR_V4MAPPED(&a6) || IN6_IS_ADDR_V4COMPAT(&a6)) {
    in_addr a4{};
    std::memcpy(&a4.s_addr, &a6.s6_addr[12], 4);
    return is_local_v4(a4);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next)
    own = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET6 &&
          IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &a6);
  ::freeifaddrs(list);
  return own;
}

}  // namespace

bool is_this_machine_host(std::string_view host) {
  // "localhost" and every name under it are this machine (RFC 6761), with or without the root's dot.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view LOCAL = "localhost";
  // The size test comes first so the index cannot wrap below zero. "app.localhost" has its dot at
  // 13 - 9 - 1 = 3 and matches; "notlocalhost" has a 't' at 2 and does not.
  if (ascii_iequals(host, LOCAL) || (host.size() > LOCAL.size() && host[host.size() - LOCAL.size() - 1] == '.' &&
                                     ascii_iequals(host.substr(host.size() - LOCAL.size()), LOCAL)))
    return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    // A zone ("%eth0") names the link, not another address.
    if (auto zone = inner.find('%'); zone != std::string::npos) inner.resize(zone);
    in6_addr a6{};
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && is_local_v6(a6);
  }
  const std::string text(host);
  in_addr a4{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 && is_local_v4(a4);
}

bool is_this_machine_address(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) return is_local_v4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  if (address->sa_family == AF_INET6) return is_local_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  // A Unix socket or anything else is never a remote host.
  return true;
}

// Relies on `loopback` as set by parse_url; a ParsedUrl filled by hand keeps it false and has
// plain http refused.
std::optional<std::string> transport_refusal(const ParsedUrl& url) {
  if (url.scheme != "http" && url.scheme != "https") return "only http and https are allowed";
  if (url.scheme == "http" && !url.loopback) return "plain HTTP is allowed only to loopback hosts; use https";
  return std::nullopt;
}

Result<ParsedUrl> parse_allowed_url(std::string_view url) {
  auto p = parse_url(url);
  // Both refusals quote the address through redact_url, because the raw one may hold a password.
  if (!p) return std::unexpected(fmt::format("refused an address that is not a valid URL: {}", redact_url(url)));
  if (auto why = transport_refusal(*p)) return std::unexpected(fmt::format("refused {}: {}", redact_url(url), *why));
  return *p;
}

std::string scrub_credentials(std::string text, const ParsedUrl& url) {
  for (const std::string* secret : {&url.user, &url.password, &url.query}) {
    // An empty needle is found at every position, so the loop below would never end.
    if (secret->empty()) continue;
    // The search resumes after the three stars just written; otherwise a secret of "*" would match
    // its own replacement forever.
    for (auto at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3))
      text.replace(at, secret->size(), "***");
  }
  return text;
}

}  // namespace detail

std::string redact_url(std::string_view url) {
  detail::UrlHandle u = detail::parse_handle(url, CURLU_NON_SUPPORT_SCHEME);
  if (!u) return detail::redact_by_hand(url);
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(u.get(), p, nullptr, 0);
  std::string out = detail::part(u.get(), CURLUPART_URL);
  return out.empty() ? detail::redact_by_hand(url) : out;
}

bool detail::is_reserved_example_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view TLD = "example";
  if (host.size() < TLD.size()) return false;
  const std::string_view tail = host.substr(host.size() - TLD.size());
  if (!ascii_iequals(tail, TLD)) return false;
  // Either the whole name is "example" or a dot stands before it: "api.example" matches,
  // "myexample" does not.
  return host.size() == TLD.size() || host[host.size() - TLD.size() - 1] == '.';
}

// An address that cannot be parsed counts as not loopback.
bool is_loopback_url(std::string_view url) {
  auto p = detail::parse_url(url);
  return p && p->loopback;
}

bool is_secure_source(std::string_view url) { return url.starts_with("https://") || is_loopback_url(url); }

}  // namespace pelmor::http
