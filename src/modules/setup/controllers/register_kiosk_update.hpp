#pragma once
#include <memory>

#include "command/registrar.hpp"
#include "services/http/http_client.hpp"

namespace pelmor {

namespace setup {
struct SetupState;
}

// The kiosk's own update commands: kiosk_update_check, kiosk_update_progress, kiosk_setup_update,
// kiosk_setup_repair. `http` reaches the release-tags listings; `state` is the feature's setup state.
void register_kiosk_update(Registrar& r, const std::shared_ptr<http::HttpClient>& http,
                           const std::shared_ptr<setup::SetupState>& state);

}  // namespace pelmor
