#include "records/cloud_pairing.hpp"

#include "base/result.hpp"

namespace pelmor::records {

std::string relay_ws_url(std::string_view url) {
  if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8));
  if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7));
  return std::string(url);
}

namespace {
bool blank(const std::optional<std::string>& s) {
  if (!s) return true;
  for (char c : *s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}
}  // namespace

std::optional<CloudDeviceCredentials> credentials_from_state(const PersistedCloudPairingState& s,
                                                             std::uint64_t saved_at_ms) {
  if (blank(s.device_id) || blank(s.owned_robot_id) || blank(s.api_base_url) || blank(s.device_auth_token))
    return std::nullopt;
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

Result<StudioLoginResponse> studio_login_response(std::uint16_t status, std::string_view body) {
  StudioLoginResponse r;
  r.status = status;
  bool only_ws = true;
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') only_ws = false;
  if (only_ws) return r;
  auto parsed = parse_text<nlohmann::json>(body);
  PELMOR_TRY_VOID(parsed);
  r.body = std::move(*parsed);
  return r;
}

}  // namespace pelmor::records
