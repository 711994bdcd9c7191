#pragma once
// Desktop sign-in: the request goes to the studio web service that the desktop environment settings
// name, and its status and JSON body come back unchanged. Nothing of the request (it holds the
// password) is logged or kept. Redirects are followed by hand: a POST is re-sent only to the same
// origin, never to another host or from https to http; 301/302/303 continue as a GET without body.
#include <memory>

#include "base/json.hpp"
#include "base/result.hpp"
#include "records/settings_requests.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::settings {

inline constexpr std::string_view STUDIO_LOGIN_PATH = "/api/relay-auth/login";

// {"status": <code>, "body": <JSON value>} or the failure text.
Result<Json> login_via_studio(const records::DesktopStudioLoginRequest& request,
                              const std::shared_ptr<http::HttpClient>& client);

}  // namespace pelmor::settings
