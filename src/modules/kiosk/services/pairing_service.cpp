/*
 * Brings the stored cloud pairing in line with what the account service says and turns it into the
 * answer the kiosk shows. One Refresh value carries the environment, the stored state and the
 * robot's names through the steps: claim check, session poll, session start. Each step that gets a
 * usable reply updates that state, saves it and builds its answer from it. A step without an
 * answer hands control to the next, so a revoked claim or an ended session can lead to a new
 * session within the same call. Network and parse failures travel as error text inside the answer.
 */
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
#include "services/http/send_failure.hpp"
#include "services/http/status_text.hpp"

namespace pelmor::kiosk {

namespace {

using records::KioskCloudPairingInfo;
using namespace std::chrono_literals;

// The message comes first and the code follows in parentheses: message "Too late" with code "E7"
// gives "Too late (E7)".
std::optional<std::string> relay_error_text(const std::optional<records::RelayPairingError>& e) {
  if (!e) return std::nullopt;
  return fmt::format("{} ({})", e->message, e->code);
}

// Session and device ids go into the poll address as stored; only what an address cannot carry
// is percent-encoded.
std::string url_piece(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The loop variable is unsigned so that bytes from 0x80 up compare and print as positive
    // numbers. A space becomes %20 and the two UTF-8 bytes of "é" become %C3%A9. A percent sign
    // passes through, so an id stored with %20 is not escaped twice.
    if (c <= 0x20 || c >= 0x7F || c == '#' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Trailing slashes go because the caller appends a path that starts with one; "host//" and "host"
// give the same address. A blank stored address falls back to the environment's.
std::string validation_base(const PersistedCloudPairingState& s, const records::KioskEnvironmentSettingsView& env) {
  std::string base = trim_unicode(s.api_base_url.value_or(""));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? env.apiBaseUrl : base;
}

// The device id, the two base addresses and the model name stay, so the next bootstrap session is
// started for the same device.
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

// The two saves are independent: a failed state save does not keep the credentials from being
// written. The second one writes only for a claimed state, so callers need not check the status
// first.
void save_pairing(const directory::BaseDir& base, const PersistedCloudPairingState& s) {
  save_pairing_state(s);
  if (auto saved = save_cloud_device_credentials(base, s); !saved)
    log_diagnostic("Failed to save cloud device credentials: {}", saved.error());
}

// What one refresh works on: the environment the settings page shows, the stored state it updates,
// and the robot's names.
struct Refresh {
  records::KioskEnvironmentSettingsView env;
  // The steps change this copy in place; nothing reaches the disk until one of the save functions
  // is called.
  PersistedCloudPairingState s;
  std::string default_nickname;
  std::string model;

  KioskCloudPairingInfo info(std::string status, std::optional<std::string> error) const {
    KioskCloudPairingInfo i;
    i.environment = env.environment;
    i.portalBaseUrl = env.appBaseUrl;
    i.apiBaseUrl = env.apiBaseUrl;
    // Relies on begin_refresh, which makes sure a device id is present before any answer is built.
    i.deviceId = *s.device_id;
    i.robotModelName = model;
    i.pairingCode = s.pairing_code;
    i.expiresAtMs = s.expires_at_ms;
    i.status = std::move(status);
    i.ownedRobotId = s.owned_robot_id;
    i.claimedAtMs = s.claimed_at_ms;
    i.errorMessage = std::move(error);
    return i;
  }

  // A claimed or idle pairing offers no code.
  KioskCloudPairingInfo info_without_code(std::string status, std::optional<std::string> error) const {
    KioskCloudPairingInfo i = info(std::move(status), std::move(error));
    i.pairingCode.reset();
    i.expiresAtMs.reset();
    return i;
  }

  // Keeps the last known status, and with it the pairing code, so a pending pairing still shows
  // its code while the service cannot be reached. "error" appears only when no status is stored.
  KioskCloudPairingInfo failed(std::string error) const { return info(s.status.value_or("error"), std::move(error)); }
};

// An unreadable settings file is the local set-up.
records::KioskEnvironmentSettingsView kiosk_environment() {
  if (auto path = environment::kiosk_environment_settings_path()) {
    if (auto loaded = environment::load_kiosk_environment_settings(*path)) return *loaded;
  }
  return environment::default_kiosk_environment_settings();
}

// Builds the working state for one refresh. The caller must hold refresh_mutex, because the state
// read here is written back later and another refresh in between would be overwritten.
Refresh begin_refresh(hand_offs::KioskPairingState& pairing_state) {
  Refresh r;
  r.env = kiosk_environment();
  // A state file that cannot be read or parsed counts as no pairing: the state stays empty and
  // gets a new device id below.
  if (auto loaded = load_cloud_pairing_state()) r.s = *loaded;
  {
    // This lock covers only the copying of the two names, so code that updates them does not wait
    // for the network requests that follow.
    std::lock_guard lock(pairing_state.mutex);
    r.default_nickname = pairing_state.default_nickname;
    r.model = pairing_state.robot_model;
  }
  if (!r.s.device_id || trim_unicode(*r.s.device_id).empty()) r.s.device_id = db::new_uuid_v7();
  // Overwritten on each refresh, so the saved files follow the environment settings in force now
  // and not those of the time of pairing.
  r.s.api_base_url = r.env.apiBaseUrl;
  r.s.portal_base_url = r.env.appBaseUrl;
  r.s.robot_model_name = r.model;
  return r;
}

// The status alone is not enough: a "claimed" state without a robot id is not checked as a claim
// and goes on to the session poll if a session id is stored.
bool is_claimed(const PersistedCloudPairingState& s) { return s.status && *s.status == "claimed" && s.owned_robot_id; }

bool has_open_session(const PersistedCloudPairingState& s) {
  return s.active_session_id && !trim_unicode(*s.active_session_id).empty();
}

// What the account service says of a claimed pairing's token.
struct ClaimCheck {
  bool revoked = false;
  std::optional<std::string> error;  // the claim stands, but could not be confirmed
};

// Only a missing token, a 401 or a 403 revokes the claim. A failed request or a 5xx reply keeps it
// and reports an error, so an outage does not unpair the robot. Any other status leaves the claim
// standing without an error.
ClaimCheck check_claim(const Refresh& r, http::HttpClient& http) {
  const std::string token = trim_unicode(r.s.device_auth_token.value_or(""));
  // With no token there is nothing to present, so the claim counts as revoked and no request is
  // sent.
  if (token.empty()) return {true, std::nullopt};
  http::Request req;
  req.url = validation_base(r.s, r.env) + "/api/v1/robot/session/active";
  req.headers = {{"Authorization", "Bearer " + token}};
  req.total_timeout = 5s;
  req.connect_timeout = 5s;
  // A redirect never carries the token to another place.
  req.follow_redirects = false;
  auto reply = http.send(req);
  if (!reply)
    return {false, fmt::format("Failed to validate claimed cloud pairing: {}", http::failure_cause(reply.error()))};
  if (reply->status == 401 || reply->status == 403) return {true, std::nullopt};
  if (reply->status >= 500 && reply->status <= 599)
    return {false, fmt::format("Cloud pairing validation returned {}", http::status_text(reply->status))};
  return {};
}

// A revoked claim leaves neither its token nor its device credentials behind.
void forget_claim(PersistedCloudPairingState& s) {
  clear_claim(s);
  // The credentials file has to go as well: while it exists, pairing_refresh_needed answers false
  // whatever the state says. The error code overload keeps a failed removal from throwing, and the
  // cleared state is still saved.
  if (auto path = cloud_device_credentials_path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  save_pairing_state(s);
}

// The answer while the claim stands; none once it was revoked and forgotten.
std::optional<KioskCloudPairingInfo> keep_claim(const directory::BaseDir& base, Refresh& r, http::HttpClient& http) {
  ClaimCheck check = check_claim(r, http);
  // forget_claim also drops the session id, so the caller skips the poll and goes on to the idle
  // answer or a new session.
  if (check.revoked) {
    forget_claim(r.s);
    return std::nullopt;
  }
  // Saved even when the claim could not be confirmed; this also writes the current base addresses
  // into both files.
  save_pairing(base, r.s);
  return r.info_without_code("claimed", std::move(check.error));
}

// The reply replaces the stored values instead of being merged with them, so nothing from an
// earlier poll outlives a newer reply.
void take_session_status(PersistedCloudPairingState& s, const records::RelayBootstrapStatusResponse& body) {
  s.status = body.status;
  s.owned_robot_id = body.owned_robot_id;
  s.device_auth_token = body.device_auth_token;
  s.claimed_at_ms = rfc3339_to_ms(body.claimed_at_utc);
  s.expires_at_ms = rfc3339_to_ms(body.expires_at_utc);
  const bool pending = body.status == "pending", claimed = body.status == "claimed";
  // A claimed session has used up its code, but its session id is kept.
  if (claimed) s.pairing_code.reset();
  // Any other status ends the session. Without its id has_open_session turns false, which lets the
  // same refresh start a new one; the status itself stays stored.
  if (!pending && !claimed) {
    s.active_session_id.reset();
    s.pairing_code.reset();
    s.expires_at_ms.reset();
  }
}

// The answer while the session is pending or claimed, or when the poll failed; none once the
// session ended.
std::optional<KioskCloudPairingInfo> poll_session(const directory::BaseDir& base, Refresh& r, http::HttpClient& http) {
  http::Request req;
  req.url = fmt::format("{}/api/v1/robot/bootstrap/{}?device_id={}", r.env.apiBaseUrl,
                        url_piece(*r.s.active_session_id), url_piece(*r.s.device_id));
  req.total_timeout = 10s;
  auto reply = http.send(req);
  // The failure returns up to the parse check leave both the state and the files untouched, so the
  // next refresh polls the same session again.
  if (!reply)
    return r.failed(fmt::format("Failed to fetch cloud pairing status: {}", http::failure_cause(reply.error())));
  if (reply->status < 200 || reply->status > 299) {
    return r.failed(relay_error_message("Relay bootstrap status request failed", reply->status, reply->body));
  }
  auto body = records::parse_text<records::RelayBootstrapStatusResponse>(reply->body);
  if (!body) return r.failed("Failed to parse relay bootstrap status response: error decoding response body");
  take_session_status(r.s, *body);
  save_pairing(base, r.s);
  if (body->status == "pending" || body->status == "claimed")
    return r.info(body->status, relay_error_text(body->error));
  // The ended session is already saved without its id, so the caller can go straight on to idle or
  // a new start.
  return std::nullopt;
}

void take_started_session(PersistedCloudPairingState& s, const records::RelayBootstrapStartResponse& started) {
  // A blank id is stored as none, so that no later refresh polls an address with an empty session
  // part.
  if (trim_unicode(started.session_id).empty()) {
    s.active_session_id.reset();
  } else {
    s.active_session_id = started.session_id;
  }
  s.pairing_code = started.pairing_code;
  s.expires_at_ms = rfc3339_to_ms(started.expires_at_utc);
  s.status = started.status;
  s.owned_robot_id = started.owned_robot_id;
  s.device_auth_token = started.device_auth_token;
  s.claimed_at_ms = rfc3339_to_ms(started.claimed_at_utc);
  // The service may report the device as claimed at once; then there is no code left to enter.
  if (started.status == "claimed") s.pairing_code.reset();
}

// Asks for a new bootstrap session and stores it. On a failed request, an error status or an
// unreadable reply the state stays as it was, and the answer carries the stored status with the
// error text.
KioskCloudPairingInfo start_session(const directory::BaseDir& base, Refresh& r, http::HttpClient& http) {
  records::BootstrapStartRequest body;
  body.device_id = *r.s.device_id;
  body.robot_model_name = r.model;
  // A blank nickname is left unset in the request instead of being sent as empty text.
  if (std::string n = trim_unicode(r.default_nickname); !n.empty()) body.default_nickname = n;
  http::Request req;
  req.method = "POST";
  req.url = r.env.apiBaseUrl + "/api/v1/robot/bootstrap/start";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = records::to_compact_text(body);
  req.total_timeout = 10s;
  auto reply = http.send(req);
  if (!reply)
    return r.failed(fmt::format("Failed to start cloud pairing bootstrap: {}", http::failure_cause(reply.error())));
  if (reply->status < 200 || reply->status > 299) {
    return r.failed(relay_error_message("Relay bootstrap request failed", reply->status, reply->body));
  }
  auto started = records::parse_text<records::RelayBootstrapStartResponse>(reply->body);
  if (!started) return r.failed(fmt::format("Failed to parse relay bootstrap response: {}", started.error()));
  take_started_session(r.s, *started);
  save_pairing(base, r.s);
  return r.info(started->status, relay_error_text(started->error));
}

}  // namespace

Result<KioskCloudPairingInfo> resolve_kiosk_cloud_pairing(const directory::BaseDir& base,
                                                          hand_offs::KioskPairingState& pairing_state,
                                                          bool start_if_unpaired, http::HttpClient& http) {
  // Held through the network requests, so a second caller waits for the first to finish.
  // begin_refresh takes pairing_state.mutex while this one is held; code that already holds that
  // mutex must not call in here, or the two can deadlock.
  std::lock_guard whole_refresh(pairing_state.refresh_mutex);
  Refresh r = begin_refresh(pairing_state);
  // A claimed pairing is validated with its token; an open session is polled; else the pairing is
  // idle, or a new bootstrap session starts.
  if (is_claimed(r.s)) {
    // A revoked claim loses its session id too, so the poll below is skipped: one check plus one
    // start makes two requests, as does one poll plus one start.
    if (auto kept = keep_claim(base, r, http)) return *kept;
  }
  if (has_open_session(r.s)) {
    if (auto polled = poll_session(base, r, http)) return *polled;
  }
  // Saved before the start request so that a device id made in this call reaches the disk even if
  // the request fails; the next refresh then uses the same id.
  save_pairing_state(r.s);
  if (!start_if_unpaired) return r.info_without_code("idle", std::nullopt);
  return start_session(base, r, http);
}

void refresh_pairing_before_host_start(const directory::BaseDir& base, hand_offs::KioskPairingState& pairing_state,
                                       http::HttpClient& http) {
  auto needed = pairing_refresh_needed();
  // An error while finding out counts as no refresh needed, so the host start goes on either way.
  if (!needed || !*needed) return;
  auto r = resolve_kiosk_cloud_pairing(base, pairing_state, true, http);
  if (!r) log_diagnostic("Failed to refresh cloud pairing state before host start: {}", r.error());
}

}  // namespace pelmor::kiosk
