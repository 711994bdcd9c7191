#pragma once
// URL parsing and the transport rules of the HTTP client, through libcurl's own URL parser so the
// address that is checked is the address that is connected to. Internal to services/http.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "base/result.hpp"

namespace pelmor::http::detail {

struct ParsedUrl {
  std::string url;                    // libcurl's normal form, handed to the transfer
  std::string scheme;                 // lower case
  std::string host;                   // as libcurl gives it: IPv4 dotted, IPv6 in brackets
  std::string port;                   // the default port filled in
  std::string user, password, query;  // kept only to scrub them from error texts
  bool loopback = false;

  bool same_origin(const ParsedUrl& other) const;
};

// Any scheme libcurl can parse; nullopt when it cannot.
std::optional<ParsedUrl> parse_url(std::string_view url);

// 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104 or "localhost" (any case).
bool is_loopback_host(std::string_view host);

// This machine, whatever the route: loopback, the unspecified addresses (0.0.0.0/8, ::, which
// connect to a local listener), their IPv4-mapped IPv6 forms, every address an interface holds, and
// "localhost" or a name under it (a trailing dot aside). `host` as libcurl gives it (IPv6 in
// brackets); no name is looked up.
bool is_this_machine_host(std::string_view host);
bool is_this_machine_address(const sockaddr* address);

// A name under the reserved "example" top-level domain (RFC 2606), where the built-in service
// defaults live: it is never real, so it is never looked up (no query leaves the machine).
bool is_reserved_example_host(std::string_view host);

// Why `url` may not be requested at all (not http(s), or plain http to a host that is not
// loopback); nullopt when it may.
std::optional<std::string> transport_refusal(const ParsedUrl& url);

// The parsed address, or the whole refusal text naming the redacted address.
Result<ParsedUrl> parse_allowed_url(std::string_view url);

// `text` with every credential part of `url` replaced, for causes that quote the address.
std::string scrub_credentials(std::string text, const ParsedUrl& url);

}  // namespace pelmor::http::detail
