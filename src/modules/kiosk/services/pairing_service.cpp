#include "modules/kiosk/services/pairing_service.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/text.hpp"
#include "database/uuid.hpp"
#include "modules/kiosk/services/kiosk_rules.hpp"
#include "modules/kiosk/services/pairing_store.hpp"
#include "services/environment/environment_settings.hpp"
#include "services/http/status_text.hpp"

namespace pelmor::kiosk {

namespace {

using records::KioskCloudPairingInfo;
using namespace std::chrono_literals;

std::optional<std::string> relay_error_text(const std::optional<records::RelayPairingError>& e) {
  if (!e) return std::nullopt;
  return fmt::format("{} ({})", e->message, e->code);
}

// Session and device ids go into the poll address as stored; only what an address cannot carry
// is percent-encoded.
std::string url_piece(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '#' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string validation_base(const PersistedCloudPairingState& s, const records::KioskEnvironmentSettingsView& env) {
  std::string base = trim_unicode(s.api_base_url.value_or(""));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? env.apiBaseUrl : base;
}

void clear_claim(PersistedCloudPairingState& s) {
  s.active_session_id.reset();
  s.pairing_code.reset();
  s.expires_at_ms.reset();
  s.owned_robot_id.reset();
  s.claimed_at_ms.reset();
  s.status.reset();
  s.device_auth_token.reset();
}

// A save that fails does not change the answer; it is logged with its cause (the errors name paths
// and system texts, never the token).
void save_pairing_state(const PersistedCloudPairingState& s) {
  if (auto saved = save_cloud_pairing_state(s); !saved)
    log_diagnostic("Failed to save cloud pairing state: {}", saved.error());
}

void save_pairing(const directory::BaseDir& base, const PersistedCloudPairingState& s) {
  save_pairing_state(s);
  if (auto saved = save_cloud_device_credentials(base, s); !saved)
    log_diagnostic("Failed to save cloud device credentials: {}", saved.error());
}

}  // namespace

Result<KioskCloudPairingInfo> resolve_kiosk_cloud_pairing(const directory::BaseDir& base,
                                                          KioskPairingState& pairing_state, bool start_if_unpaired,
                                                          http::HttpClient& http) {
  std::lock_guard whole_refresh(pairing_state.refresh_mutex);
  // The environment the settings page shows and saves; an unreadable file is the local set-up.
  records::KioskEnvironmentSettingsView env = environment::default_kiosk_environment_settings();
  if (auto path = environment::kiosk_environment_settings_path()) {
    if (auto loaded = environment::load_kiosk_environment_settings(*path)) env = *loaded;
  }
  auto loaded_state = load_cloud_pairing_state();
  PersistedCloudPairingState s = loaded_state ? *loaded_state : PersistedCloudPairingState{};
  std::string default_nickname, model;
  {
    std::lock_guard lock(pairing_state.mutex);
    default_nickname = pairing_state.default_nickname;
    model = pairing_state.robot_model;
  }
  if (!s.device_id || trim_unicode(*s.device_id).empty()) s.device_id = db::new_uuid_v7();
  s.api_base_url = env.apiBaseUrl;
  s.portal_base_url = env.appBaseUrl;
  s.robot_model_name = model;

  auto info = [&](std::string status, std::optional<std::string> error) {
    KioskCloudPairingInfo i;
    i.environment = env.environment;
    i.portalBaseUrl = env.appBaseUrl;
    i.apiBaseUrl = env.apiBaseUrl;
    i.deviceId = *s.device_id;
    i.robotModelName = model;
    i.pairingCode = s.pairing_code;
    i.expiresAtMs = s.expires_at_ms;
    i.status = std::move(status);
    i.ownedRobotId = s.owned_robot_id;
    i.claimedAtMs = s.claimed_at_ms;
    i.errorMessage = std::move(error);
    return i;
  };
  auto failed = [&](std::string error) { return info(s.status.value_or("error"), std::move(error)); };

  // 1. A claimed pairing is validated with its token.
  if (s.status && *s.status == "claimed" && s.owned_robot_id) {
    const std::string token = trim_unicode(s.device_auth_token.value_or(""));
    bool revoked = token.empty();
    std::optional<std::string> error;
    if (!revoked) {
      http::Request req;
      req.url = validation_base(s, env) + "/api/v1/robot/session/active";
      req.headers = {{"Authorization", "Bearer " + token}};
      req.total_timeout = 5s;
      req.connect_timeout = 5s;
      // A redirect never carries the token to another place.
      req.follow_redirects = false;
      auto reply = http.send(req);
      if (!reply) {
        error = fmt::format("Failed to validate claimed cloud pairing: {}", reply.error());
      } else if (reply->status == 401 || reply->status == 403) {
        revoked = true;
      } else if (reply->status >= 500 && reply->status <= 599) {
        error = fmt::format("Cloud pairing validation returned {}", http::status_text(reply->status));
      }
    }
    if (!revoked) {
      save_pairing(base, s);
      KioskCloudPairingInfo i = info("claimed", std::move(error));
      i.pairingCode.reset();
      i.expiresAtMs.reset();
      return i;
    }
    clear_claim(s);
    if (auto path = cloud_device_credentials_path()) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    save_pairing_state(s);
  }

  // 2. An open session is polled.
  if (s.active_session_id && !trim_unicode(*s.active_session_id).empty()) {
    http::Request req;
    req.url = fmt::format("{}/api/v1/robot/bootstrap/{}?device_id={}", env.apiBaseUrl, url_piece(*s.active_session_id),
                          url_piece(*s.device_id));
    req.total_timeout = 10s;
    auto reply = http.send(req);
    if (!reply) return failed(fmt::format("Failed to fetch cloud pairing status: {}", reply.error()));
    if (reply->status < 200 || reply->status > 299) {
      return failed(relay_error_message("Relay bootstrap status request failed", reply->status, reply->body));
    }
    auto body = records::parse_text<records::RelayBootstrapStatusResponse>(reply->body);
    if (!body) return failed("Failed to parse relay bootstrap status response: error decoding response body");
    s.status = body->status;
    s.owned_robot_id = body->owned_robot_id;
    s.device_auth_token = body->device_auth_token;
    s.claimed_at_ms = rfc3339_to_ms(body->claimed_at_utc);
    s.expires_at_ms = rfc3339_to_ms(body->expires_at_utc);
    const bool pending = body->status == "pending", claimed = body->status == "claimed";
    if (claimed) s.pairing_code.reset();
    if (!pending && !claimed) {
      s.active_session_id.reset();
      s.pairing_code.reset();
      s.expires_at_ms.reset();
    }
    save_pairing(base, s);
    if (pending || claimed) return info(body->status, relay_error_text(body->error));
  }

  // 3. No session: idle, or a new bootstrap session.
  save_pairing_state(s);
  if (!start_if_unpaired) {
    KioskCloudPairingInfo i = info("idle", std::nullopt);
    i.pairingCode.reset();
    i.expiresAtMs.reset();
    return i;
  }
  records::BootstrapStartRequest body;
  body.device_id = *s.device_id;
  body.robot_model_name = model;
  if (std::string n = trim_unicode(default_nickname); !n.empty()) body.default_nickname = n;
  http::Request req;
  req.method = "POST";
  req.url = env.apiBaseUrl + "/api/v1/robot/bootstrap/start";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = records::to_compact_text(body);
  req.total_timeout = 10s;
  auto reply = http.send(req);
  if (!reply) return failed(fmt::format("Failed to start cloud pairing bootstrap: {}", reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    return failed(relay_error_message("Relay bootstrap request failed", reply->status, reply->body));
  }
  auto started = records::parse_text<records::RelayBootstrapStartResponse>(reply->body);
  if (!started) return failed(fmt::format("Failed to parse relay bootstrap response: {}", started.error()));
  if (trim_unicode(started->session_id).empty()) {
    s.active_session_id.reset();
  } else {
    s.active_session_id = started->session_id;
  }
  s.pairing_code = started->pairing_code;
  s.expires_at_ms = rfc3339_to_ms(started->expires_at_utc);
  s.status = started->status;
  s.owned_robot_id = started->owned_robot_id;
  s.device_auth_token = started->device_auth_token;
  s.claimed_at_ms = rfc3339_to_ms(started->claimed_at_utc);
  if (started->status == "claimed") s.pairing_code.reset();
  save_pairing(base, s);
  return info(started->status, relay_error_text(started->error));
}

void refresh_pairing_before_host_start(const directory::BaseDir& base, KioskPairingState& pairing_state,
                                       http::HttpClient& http) {
  auto needed = pairing_refresh_needed();
  if (!needed || !*needed) return;
  auto r = resolve_kiosk_cloud_pairing(base, pairing_state, true, http);
  if (!r) log_diagnostic("Failed to refresh cloud pairing state before host start: {}", r.error());
}

}  // namespace pelmor::kiosk
