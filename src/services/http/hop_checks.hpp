#pragma once
// The checks each hop of a request passes before and as it connects: where a redirect may lead, what
// a connection after a remote host's redirect may reach, and the certificate an IP address must
// match. Internal to services/http.
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "services/http/url_rules.hpp"

namespace pelmor::http::detail {

inline constexpr std::string_view REMOTE_TO_THIS_MACHINE = "a remote host may not send a request to this machine";

// The host without brackets when it is an IP address; empty for a name.
std::string ip_literal(std::string_view host);

// Why the redirect from `from` to `next` (nullopt: the target did not parse) is not followed;
// nullopt when it is.
std::optional<std::string> redirect_refusal(const ParsedUrl& from, const std::optional<ParsedUrl>& next);

// The refusal of a connection to `address` (of `family`) when it is this machine, naming the address.
std::optional<std::string> this_machine_refusal(const sockaddr* address, int family);

// An IP address is matched only against the certificate's IP entries (OpenSSL's check never reads
// the common name for one): sets that check on the TLS context (an SSL_CTX); false when it cannot.
bool require_certificate_ip(void* ssl_context, const std::string& ip);

}  // namespace pelmor::http::detail
