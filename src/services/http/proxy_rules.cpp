/*
 * Picks a hop's proxy from the environment. Loopback is settled first, then the first non-empty
 * proxy variable for the scheme is taken, and last the no_proxy list can cancel it. An empty
 * result means a direct connection.
 */
#include "services/http/proxy_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/text.hpp"

namespace pelmor::http::detail {

namespace {

// A no_proxy entry naming `host`: "*", the same name or a parent domain of it (a leading or trailing
// dot aside), the same address, or an address range ("10.0.0.0/8").
bool no_proxy_names(std::string_view entry, std::string host) {
  if (entry == "*") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  if (entry.empty() || host.empty()) return false;
  unsigned char want[16], have[16];
  const bool v6 = host.find(':') != std::string::npos;
  // A host that is an address matches only an address or range of its own family, so it never
  // reaches the domain suffix test below.
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), have) == 1) {
    const auto slash = entry.find('/');
    const std::string address(entry.substr(0, slash));
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), want) != 1) return false;
    const int width = v6 ? 128 : 32;
    int bits = width;
    if (slash != std::string_view::npos) {
      const std::string digits(entry.substr(slash + 1));
      // At most three digits keeps std::stoi within range; the width test then refuses values such
      // as 999.
      if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
      bits = std::stoi(digits);
      if (bits > width) return false;
    }
    for (int i = 0; i < bits; ++i) {
      const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
      if ((want[i / 8] & mask) != (have[i / 8] & mask)) return false;
    }
    return true;
  }
  if (host.size() == entry.size()) return ascii_iequals(host, entry);
  // The dot before the suffix must be there: "example.com" covers "api.example.com" but not
  // "badexample.com".
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         ascii_iequals(std::string_view(host).substr(host.size() - entry.size()), entry);
}

}  // namespace

std::string proxy_for(const ParsedUrl& url) {
  // Loopback never goes through a proxy from the environment.
  if (url.loopback) return {};
  const std::initializer_list<const char*> https = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Upper-case HTTP_PROXY is not read, as in curl: under CGI that variable carries a request's
  // Proxy header.
  const std::initializer_list<const char*> plain = {"http_proxy", "all_proxy", "ALL_PROXY"};
  std::string proxy;
  for (const char* name : url.scheme == "https" ? https : plain) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      proxy = value;
      break;
    }
  }
  if (proxy.empty()) return {};
  const char* list = std::getenv("no_proxy");
  // An empty no_proxy counts as unset and falls back to NO_PROXY.
  if (list == nullptr || *list == '\0') list = std::getenv("NO_PROXY");
  if (list == nullptr) return proxy;
  std::string_view rest(list);
  while (!rest.empty()) {
    // Commas and blanks both separate, so "a, b" also yields an empty piece, which matches
    // nothing.
    const auto end = rest.find_first_of(", \t");
    if (no_proxy_names(rest.substr(0, end), url.host)) return {};
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return proxy;
}

}  // namespace pelmor::http::detail
