#pragma once
// The cloud pairing refresh: validates a claimed pairing, polls an open bootstrap session, or starts
// a new one, then saves what the account service answered. At most two requests per call; one call
// at a time in the whole process (a stale refresh must never overwrite a fresher claim). The device
// token goes only into the validation's Authorization header and the pairing files.
#include "base/directory.hpp"
#include "base/result.hpp"
#include "records/cloud_pairing.hpp"
#include "services/hand_offs/kiosk_states.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::kiosk {

// A skipped credential save is logged in pairing.log under the base folder's project root.
Result<records::KioskCloudPairingInfo> resolve_kiosk_cloud_pairing(const directory::BaseDir& base,
                                                                   hand_offs::KioskPairingState& pairing_state,
                                                                   bool start_if_unpaired, http::HttpClient& http);

// Before the host starts: a refresh (starting allowed) only when the store asks for one; failures are
// printed on stderr and never stop the start.
void refresh_pairing_before_host_start(const directory::BaseDir& base, hand_offs::KioskPairingState& pairing_state,
                                       http::HttpClient& http);

}  // namespace pelmor::kiosk
