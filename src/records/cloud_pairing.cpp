/*
 * Turns the saved pairing state into the credentials record, giving nothing until the four
 * required texts are present. The WebSocket address is derived from the stored HTTP base, so both
 * relay addresses come from one value.
 */
#include "records/cloud_pairing.hpp"

#include "base/result.hpp"
#include "base/text.hpp"

namespace pelmor::records {

std::string relay_ws_url(std::string_view url) {
  if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
  if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
  return std::string(url);
}

namespace {
// Trimming serves this test only; credentials_from_state copies the text untrimmed.
bool blank(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }
}  // namespace

std::optional<CloudDeviceCredentials> credentials_from_state(const PersistedCloudPairingState& s,
                                                             std::uint64_t saved_at_ms) {
  if (blank(s.device_id) || blank(s.owned_robot_id) || blank(s.api_base_url) || blank(s.device_auth_token))
    return std::nullopt;
  // The version member is not set here and keeps its default of 1.
  CloudDeviceCredentials c;
  c.device_id = *s.device_id;
  c.owned_robot_id = *s.owned_robot_id;
  c.robot_model_name = s.robot_model_name;
  c.relay_http_base_url = *s.api_base_url;
  c.relay_ws_base_url = relay_ws_url(*s.api_base_url);
  c.active_session_id = blank(s.active_session_id) ? std::nullopt : s.active_session_id;
  c.device_auth_token = *s.device_auth_token;
  c.claimed_at_ms = s.claimed_at_ms;
  c.saved_at_ms = saved_at_ms;
  return c;
}

}  // namespace pelmor::records
