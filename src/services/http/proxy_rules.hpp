#pragma once
// The proxy rules of the HTTP client: which proxy a hop goes through, from the proxy variables and
// no_proxy. Internal to services/http.
#include <string>

#include "services/http/url_rules.hpp"

namespace pelmor::http::detail {

// The proxy this hop goes through, decided here from the proxy variables and no_proxy and handed to
// libcurl as it is (which then reads no variable itself), so the this-machine check knows whether the
// connection it sees is the proxy's or the target's. Empty: a direct connection.
std::string proxy_for(const ParsedUrl& url);

}  // namespace pelmor::http::detail
