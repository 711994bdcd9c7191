#pragma once
#include <memory>

#include "command/registrar.hpp"
#include "services/http/http_client.hpp"

namespace pelmor {

// The kiosk's own update commands: kiosk_update_check, kiosk_update_progress, kiosk_setup_update,
// kiosk_setup_repair. `http` reaches the release-tags listings.
void register_kiosk_update(Registrar& r, const std::shared_ptr<http::HttpClient>& http);

}  // namespace pelmor
