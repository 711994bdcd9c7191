#pragma once
// The address parser of the settings: the WHATWG URL rules for the special schemes (http, https, ws,
// wss, ftp), enough to normalise the addresses a user types into the environment settings. Other
// schemes parse as a scheme alone (the callers only refuse them). Pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor::environment {

struct WebUrl {
  std::string scheme;  // lower case
  std::string username, password;
  std::string host;  // serialised: lower-case ASCII domain, dotted IPv4, [IPv6]; empty for other schemes
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/..." for the special schemes
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;
  bool special = false;

  // The standard's serialisation (credentials, host, port, path, query, fragment when asked).
  std::string serialize(bool with_fragment = true) const;
};

// The failure texts are the parser's descriptions: "empty host", "invalid international domain
// name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character", "relative URL without a base".
Result<WebUrl> parse_web_url(std::string_view input);

// 80 for http/ws, 443 for https/wss, 21 for ftp; none otherwise.
std::optional<std::uint16_t> default_port_of(std::string_view scheme);

}  // namespace pelmor::environment
