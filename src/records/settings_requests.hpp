/*
 * Request records for signing in and for saving environment settings, each described by
 * RECORD_NAME and a fields() list that ties JSON keys to members. The records only carry what was
 * sent: they do not check or normalise their text. Optional members distinguish a value that was
 * not given from one given as empty text.
 */
#pragma once
// Sign-in and environment-settings requests.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::records {

// Argument `request` of desktop_login_via_studio, and unchanged the body of the sign-in POST.
// The body is secret (it holds the password): never log it.
struct DesktopStudioLoginRequest {
  std::string email;
  std::string password;
  // Starts at 0 when nobody sets it; the record does not limit which numbers are accepted.
  std::int32_t provider = 0;
  std::optional<std::string> intent;
  static constexpr std::string_view RECORD_NAME = "DesktopStudioLoginRequest";
  static constexpr auto fields() {
    using R = DesktopStudioLoginRequest;
    // These keys are also the keys of the sign-in body, so changing one changes what is sent to
    // the server as well as what the caller must supply.
    return std::tuple{field("email", &R::email), field("password", &R::password), field("provider", &R::provider),
                      field("intent", &R::intent)};
  }
  bool operator==(const DesktopStudioLoginRequest&) const = default;
};
PELMOR_RECORD_EXTERN(DesktopStudioLoginRequest);

struct SaveDesktopEnvironmentSettingsRequest {
  // Kept as the caller's own text. The spellings that count as known are listed in
  // normalize_desktop_environment, not here.
  std::string environment;
  std::optional<std::string> customGraphqlApiUrl;
  std::optional<std::string> customStudioWebUrl;
  std::optional<std::string> customUpdaterManifestUrl;
  // Optional, so a request can leave the level out; normalize_teleop_log_level holds the accepted
  // names.
  std::optional<std::string> teleopLogLevel;
  static constexpr std::string_view RECORD_NAME = "SaveDesktopEnvironmentSettingsRequest";
  static constexpr auto fields() {
    using R = SaveDesktopEnvironmentSettingsRequest;
    // The members already use the camelCase of the JSON keys, but the strings are what count:
    // renaming a member alone leaves the format as it is.
    return std::tuple{field("environment", &R::environment), field("customGraphqlApiUrl", &R::customGraphqlApiUrl),
                      field("customStudioWebUrl", &R::customStudioWebUrl),
                      field("customUpdaterManifestUrl", &R::customUpdaterManifestUrl),
                      field("teleopLogLevel", &R::teleopLogLevel)};
  }
  bool operator==(const SaveDesktopEnvironmentSettingsRequest&) const = default;
};
PELMOR_RECORD_EXTERN(SaveDesktopEnvironmentSettingsRequest);

struct SaveKioskEnvironmentSettingsRequest {
  // Kept as sent, like its desktop counterpart, but normalize_kiosk_environment accepts fewer
  // spellings.
  std::string environment;
  std::optional<std::string> customAppBaseUrl;
  std::optional<std::string> customApiBaseUrl;
  static constexpr std::string_view RECORD_NAME = "SaveKioskEnvironmentSettingsRequest";
  static constexpr auto fields() {
    using R = SaveKioskEnvironmentSettingsRequest;
    return std::tuple{field("environment", &R::environment), field("customAppBaseUrl", &R::customAppBaseUrl),
                      field("customApiBaseUrl", &R::customApiBaseUrl)};
  }
  bool operator==(const SaveKioskEnvironmentSettingsRequest&) const = default;
};
PELMOR_RECORD_EXTERN(SaveKioskEnvironmentSettingsRequest);

}  // namespace pelmor::records
