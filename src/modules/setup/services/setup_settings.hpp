#pragma once
// The built-in service addresses of runtime setup, and the settings that change them. The hosts are
// build settings (CMake cache variables, see CMakeLists.txt); the defaults lie under the reserved
// ".example" domain and resolve nowhere. The environment is read here alone, once at each entry
// (a setup operation, the runtime update check, the kiosk update and its check), and the value is
// handed down: nothing below an entry reads a setting.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor::setup {

inline std::string default_runtime_zip_url() {
  return std::string(PELMOR_RUNTIME_CDN) + "/updater/lerobot-pelmor/lerobot-pelmor_pelmor-0.1.15.zip";
}
inline std::string default_runtime_zip_checksum_url() { return default_runtime_zip_url() + ".sha256"; }
inline std::string default_runtime_tags_url() {
  return std::string(PELMOR_RUNTIME_TAGS_API) + "/lerobot-pelmor/tags?per_page=100";
}
inline std::string default_updater_manifest_url() { return PELMOR_UPDATER_ENDPOINT; }
// The robot-side application's release tags (the kiosk update check).
inline std::string default_kiosk_app_tags_url() {
  return std::string(PELMOR_RUNTIME_TAGS_API) + "/tandrell-desktop/tags?per_page=100";
}

// How long a release server (tag listings, update manifest, checksum file) may take to answer:
// PELMOR_RELEASE_REQUEST_TIMEOUT_SECONDS (a whole number above 0), else 30 s.
inline constexpr const char* RELEASE_REQUEST_TIMEOUT_VAR = "PELMOR_RELEASE_REQUEST_TIMEOUT_SECONDS";
inline constexpr std::chrono::seconds DEFAULT_RELEASE_REQUEST_LIMIT{30};

inline constexpr const char* RUNTIME_TAGS_ENV = "TANDRELL_LEROBOT_TAGS_URL";
inline constexpr const char* KIOSK_APP_TAGS_ENV = "TANDRELL_KIOSK_APP_TAGS_URL";
inline constexpr const char* KIOSK_RUNTIME_TAGS_ENV = "TANDRELL_KIOSK_LEROBOT_TAGS_URL";
inline constexpr const char* KIOSK_APP_PREFIX_ENV = "TANDRELL_KIOSK_APP_TAG_PREFIX";
inline constexpr const char* KIOSK_RUNTIME_PREFIX_ENV = "TANDRELL_KIOSK_LEROBOT_TAG_PREFIX";
inline constexpr const char* KIOSK_UPDATE_REF_ENV = "TANDRELL_KIOSK_UPDATE_REF";

// Where one release-tags listing is fetched from: the name of its address setting (the kiosk's
// failure texts say it), the address (the setting's value unchanged, else the built-in one) and how
// long its server may take.
struct ListingSource {
  const char* setting = "";
  std::string url;
  std::chrono::seconds time_limit{DEFAULT_RELEASE_REQUEST_LIMIT};
};

// How the runtime archive is checked: the digest setting (TANDRELL_LEROBOT_ZIP_SHA256) and the
// checksum file's address (TANDRELL_LEROBOT_ZIP_SHA256_URL) as they are set, and whether an archive
// without a checksum file is refused (TANDRELL_ENFORCE_LEROBOT_CHECKSUM).
struct ChecksumSettings {
  std::optional<std::string> digest;
  std::optional<std::string> address;
  bool enforced = false;
};

// Everything the desktop runtime's setup and its update check fetch from, and how.
struct ReleaseSources {
  std::string manifest_url;                        // TANDRELL_UPDATER_URL, else the built-in one
  ListingSource tags;                              // TANDRELL_LEROBOT_TAGS_URL
  std::optional<std::string> archive_url_setting;  // TANDRELL_LEROBOT_ZIP_URL, as it is set
  ChecksumSettings checksum;
  std::chrono::seconds request_limit{DEFAULT_RELEASE_REQUEST_LIMIT};
  // The archive of an install that is given none: the setting when set (even blank), else the
  // built-in address.
  std::string archive_address() const;
};

// The kiosk update's listings, tag prefixes and update reference. A prefix or reference that git
// would read as an option is an error, answered where it is used.
struct KioskSources {
  ListingSource app_tags;              // TANDRELL_KIOSK_APP_TAGS_URL
  ListingSource runtime_tags;          // TANDRELL_KIOSK_LEROBOT_TAGS_URL
  Result<std::string> app_prefix;      // TANDRELL_KIOSK_APP_TAG_PREFIX, else "kiosk/"
  Result<std::string> runtime_prefix;  // TANDRELL_KIOSK_LEROBOT_TAG_PREFIX, else "pelmor/"
  Result<std::string> update_ref;      // TANDRELL_KIOSK_UPDATE_REF, else "origin/main"
};

// Read from the environment: for the entries alone.
ReleaseSources read_release_sources();
KioskSources read_kiosk_sources();

// "1", "true" or "yes" in any case, white space around it passed over.
bool is_truthy_setting(std::string_view value);

}  // namespace pelmor::setup
