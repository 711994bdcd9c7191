/*
 * Declares the records for pairing a robot with the cloud: the saved state, the credentials
 * derived from it, the kiosk's view, and the relay and sign-in messages. Each is a plain struct
 * whose static fields() pairs a text key with a member pointer, so generic record code can walk it
 * without knowing the type. credentials_from_state is the bridge between the two saved records and
 * takes its WebSocket address from relay_ws_url. Nothing here holds shared state or does input or
 * output.
 */
#pragma once
// Cloud pairing (kiosk) and sign-in reply records. The pairing files hold the device credential:
// their owner writes them 0600 and never logs them; KioskCloudPairingInfo never carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::records {

// "cloud_pairing_state.json" (indented). Every key optional: "{}" is a valid state.
struct PersistedCloudPairingState {
  std::optional<std::string> device_id;
  // Not needed for a claimed state: credentials_from_state accepts it absent or blank.
  std::optional<std::string> active_session_id;
  std::optional<std::string> pairing_code;
  // Milliseconds here, while the relay replies carry their expiry as text, so moving a value
  // across needs a conversion.
  std::optional<std::uint64_t> expires_at_ms;
  std::optional<std::string> owned_robot_id;
  std::optional<std::uint64_t> claimed_at_ms;
  // Not consulted by credentials_from_state, which judges a claim by the four required texts
  // alone.
  std::optional<std::string> status;
  // Becomes relay_http_base_url in the credentials, and the source of relay_ws_base_url.
  std::optional<std::string> api_base_url;
  std::optional<std::string> portal_base_url;
  std::optional<std::string> robot_model_name;
  std::optional<std::string> device_auth_token;
  static constexpr std::string_view RECORD_NAME = "PersistedCloudPairingState";
  // This table is kept by hand beside the members. A new member left out of it still compiles and
  // still counts in operator==, but code that walks fields() does not see it. The same holds for
  // the other records below.
  static constexpr auto fields() {
    using R = PersistedCloudPairingState;
    return std::tuple{field("device_id", &R::device_id),
                      field("active_session_id", &R::active_session_id),
                      field("pairing_code", &R::pairing_code),
                      field("expires_at_ms", &R::expires_at_ms),
                      field("owned_robot_id", &R::owned_robot_id),
                      field("claimed_at_ms", &R::claimed_at_ms),
                      field("status", &R::status),
                      field("api_base_url", &R::api_base_url),
                      field("portal_base_url", &R::portal_base_url),
                      field("robot_model_name", &R::robot_model_name),
                      field("device_auth_token", &R::device_auth_token)};
  }
  bool operator==(const PersistedCloudPairingState&) const = default;
};
PELMOR_RECORD_EXTERN(PersistedCloudPairingState);

// "cloud_device_credentials.json" (indented), read only by the robot host process.
struct CloudDeviceCredentials {
  // Part of the field table like any other member, so the number travels with the record.
  std::uint32_t version = 1;
  std::string device_id;
  std::string owned_robot_id;
  // Copied as it stands, so a blank name stays blank here, unlike a blank session id, which
  // becomes nullopt.
  std::optional<std::string> robot_model_name;
  std::string relay_http_base_url;
  std::string relay_ws_base_url;
  std::optional<std::string> active_session_id;
  std::string device_auth_token;
  // May be absent even for usable credentials, because the claim time is not among the required
  // values.
  std::optional<std::uint64_t> claimed_at_ms;
  // Supplied by the caller of credentials_from_state, which reads no clock itself.
  std::uint64_t saved_at_ms = 0;
  static constexpr std::string_view RECORD_NAME = "CloudDeviceCredentials";
  static constexpr auto fields() {
    using R = CloudDeviceCredentials;
    return std::tuple{field("version", &R::version),
                      field("device_id", &R::device_id),
                      field("owned_robot_id", &R::owned_robot_id),
                      field("robot_model_name", &R::robot_model_name),
                      field("relay_http_base_url", &R::relay_http_base_url),
                      field("relay_ws_base_url", &R::relay_ws_base_url),
                      field("active_session_id", &R::active_session_id),
                      field("device_auth_token", &R::device_auth_token),
                      field("claimed_at_ms", &R::claimed_at_ms),
                      field("saved_at_ms", &R::saved_at_ms)};
  }
  // Compares saved_at_ms as well, so credentials built from one state at two different times are
  // unequal.
  bool operator==(const CloudDeviceCredentials&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(CloudDeviceCredentials);

// A leading "https://" becomes "wss://", a leading "http://" "ws://" (case-sensitive); else unchanged.
std::string relay_ws_url(std::string_view http_base_url);

// The credentials of a claimed state, or nullopt unless device id, owned robot id, API base address
// and device credential are all non-blank. A blank session id is written as null.
std::optional<CloudDeviceCredentials> credentials_from_state(const PersistedCloudPairingState& s,
                                                             std::uint64_t saved_at_ms);

// The pairing view for the kiosk. Its members are camelCase because the keys are, which keeps each
// key equal to its member name; the saved state spells the same values in snake_case.
struct KioskCloudPairingInfo {
  std::string environment;
  std::string portalBaseUrl;
  std::string apiBaseUrl;
  // Required here though optional in the saved state, so whoever fills this record must settle on
  // a text when the state has none.
  std::string deviceId;
  std::string robotModelName;
  // Optional, so "no code" stays distinct from an empty code.
  std::optional<std::string> pairingCode;
  std::optional<std::uint64_t> expiresAtMs;
  std::string status;
  std::optional<std::string> ownedRobotId;
  std::optional<std::uint64_t> claimedAtMs;
  // Sits beside the ordinary members, so one record can report a failure and still carry the
  // pairing details.
  std::optional<std::string> errorMessage;
  static constexpr std::string_view RECORD_NAME = "KioskCloudPairingInfo";
  static constexpr auto fields() {
    using R = KioskCloudPairingInfo;
    return std::tuple{field("environment", &R::environment),       field("portalBaseUrl", &R::portalBaseUrl),
                      field("apiBaseUrl", &R::apiBaseUrl),         field("deviceId", &R::deviceId),
                      field("robotModelName", &R::robotModelName), field("pairingCode", &R::pairingCode),
                      field("expiresAtMs", &R::expiresAtMs),       field("status", &R::status),
                      field("ownedRobotId", &R::ownedRobotId),     field("claimedAtMs", &R::claimedAtMs),
                      field("errorMessage", &R::errorMessage)};
  }
  bool operator==(const KioskCloudPairingInfo&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(KioskCloudPairingInfo);

// What the device tells the relay when pairing starts: the id and model name are plain members,
// while the three optional ones can be absent without standing for an empty text.
struct BootstrapStartRequest {
  std::string device_id;
  std::string robot_model_name;
  std::optional<std::string> default_nickname;
  std::optional<std::string> agent_version;
  std::optional<std::string> last_known_address;
  static constexpr std::string_view RECORD_NAME = "BootstrapStartRequest";
  static constexpr auto fields() {
    using R = BootstrapStartRequest;
    return std::tuple{field("device_id", &R::device_id), field("robot_model_name", &R::robot_model_name),
                      field("default_nickname", &R::default_nickname), field("agent_version", &R::agent_version),
                      field("last_known_address", &R::last_known_address)};
  }
  bool operator==(const BootstrapStartRequest&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(BootstrapStartRequest);

// The error detail nested in both relay replies below, where it is optional; as a nested value it
// needs its own field table.
struct RelayPairingError {
  std::string message;
  std::string code;
  static constexpr std::string_view RECORD_NAME = "RelayPairingError";
  static constexpr auto fields() {
    return std::tuple{field("message", &RelayPairingError::message), field("code", &RelayPairingError::code)};
  }
  bool operator==(const RelayPairingError&) const = default;
};

// The two *_utc members are plain texts: a bad time must not fail the reply.
struct RelayBootstrapStartResponse {
  // Present only in the start reply; the status reply has no session id, so a caller that needs it
  // later must keep it from here.
  std::string session_id;
  std::optional<std::string> pairing_code;
  std::string status;
  std::optional<std::string> owned_robot_id;
  std::optional<std::string> claimed_at_utc;
  // A secret, optional because a reply can come without it. It has the same key as the saved
  // state's credential.
  std::optional<std::string> device_auth_token;
  std::optional<std::string> expires_at_utc;
  // An optional member of an otherwise ordinary reply, so a parsed reply is not by itself a
  // success; look here too.
  std::optional<RelayPairingError> error;
  static constexpr std::string_view RECORD_NAME = "RelayBootstrapStartResponse";
  static constexpr auto fields() {
    using R = RelayBootstrapStartResponse;
    return std::tuple{field("session_id", &R::session_id),
                      field("pairing_code", &R::pairing_code),
                      field("status", &R::status),
                      field("owned_robot_id", &R::owned_robot_id),
                      field("claimed_at_utc", &R::claimed_at_utc),
                      field("device_auth_token", &R::device_auth_token),
                      field("expires_at_utc", &R::expires_at_utc),
                      field("error", &R::error)};
  }
  bool operator==(const RelayBootstrapStartResponse&) const = default;
};
PELMOR_RECORD_EXTERN(RelayBootstrapStartResponse);

// The status counterpart of the start reply, without session id and pairing code. The remaining
// members have the same names and types, so both replies can be handled alike.
struct RelayBootstrapStatusResponse {
  std::string status;
  std::optional<std::string> owned_robot_id;
  // Plain text for the same reason as in the start reply: a malformed time must not cost the
  // caller the status and credential beside it.
  std::optional<std::string> claimed_at_utc;
  std::optional<std::string> device_auth_token;
  std::optional<std::string> expires_at_utc;
  std::optional<RelayPairingError> error;
  static constexpr std::string_view RECORD_NAME = "RelayBootstrapStatusResponse";
  static constexpr auto fields() {
    using R = RelayBootstrapStatusResponse;
    return std::tuple{field("status", &R::status),
                      field("owned_robot_id", &R::owned_robot_id),
                      field("claimed_at_utc", &R::claimed_at_utc),
                      field("device_auth_token", &R::device_auth_token),
                      field("expires_at_utc", &R::expires_at_utc),
                      field("error", &R::error)};
  }
  bool operator==(const RelayBootstrapStatusResponse&) const = default;
};
PELMOR_RECORD_EXTERN(RelayBootstrapStatusResponse);

// The answer of desktop_login_via_studio, whatever the HTTP status.
struct StudioLoginResponse {
  // Zero is no HTTP status, so a default-built record is distinguishable from a real answer.
  std::uint16_t status = 0;
  // Starts as an empty object rather than JSON null, the value a default-built json would have.
  nlohmann::json body = nlohmann::json::object();  // written with sorted object keys
  static constexpr std::string_view RECORD_NAME = "StudioLoginResponse";
  static constexpr auto fields() {
    return std::tuple{field("status", &StudioLoginResponse::status), field("body", &StudioLoginResponse::body)};
  }
  bool operator==(const StudioLoginResponse&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(StudioLoginResponse);

}  // namespace pelmor::records
