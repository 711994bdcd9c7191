/*
 * Turns a host into a bare IP literal and decides whether a redirect or a connection may go ahead.
 * The host name is checked when a redirect is followed, and the socket address again before
 * connecting, because a harmless name can still resolve to this machine. A refusal is a text and
 * nullopt means go on.
 */
#include "services/http/hop_checks.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace pelmor::http::detail {

std::string ip_literal(std::string_view host) {
  std::string inner(host);
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  // inet_pton accepts no zone, so "[fe80::1%eth0]" is tested and returned as "fe80::1".
  if (auto zone = inner.find('%'); zone != std::string::npos) inner.resize(zone);
  unsigned char address[16];
  if (::inet_pton(AF_INET, inner.c_str(), address) == 1 || ::inet_pton(AF_INET6, inner.c_str(), address) == 1)
    return inner;
  return {};
}

std::optional<std::string> redirect_refusal(const ParsedUrl& from, const std::optional<ParsedUrl>& next) {
  if (!next) return "the target is not a valid URL";
  if (auto why = transport_refusal(*next)) return why;
  // A redirect that starts on this machine may stay on it; only the step from a remote host is
  // refused.
  if (!is_this_machine_host(from.host) && is_this_machine_host(next->host)) return std::string(REMOTE_TO_THIS_MACHINE);
  return std::nullopt;
}

std::optional<std::string> this_machine_refusal(const sockaddr* address, int family) {
  if (!is_this_machine_address(address)) return std::nullopt;
  // The "?" stays in the text for a family that is neither IPv4 nor IPv6.
  char text[INET6_ADDRSTRLEN] = "?";
  if (family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else if (family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return fmt::format("{} ({})", REMOTE_TO_THIS_MACHINE, text);
}

bool require_certificate_ip(void* ssl_context, const std::string& ip) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_context));
  return param != nullptr && X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) == 1;
}

}  // namespace pelmor::http::detail
