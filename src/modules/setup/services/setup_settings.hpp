#pragma once
// The built-in service addresses of runtime setup. The hosts are build settings; the defaults lie
// under the reserved ".example" domain and resolve nowhere.
#include <string>

#ifndef PELMOR_RUNTIME_CDN
#define PELMOR_RUNTIME_CDN "https://cdn.pelmor.example"
#endif
#ifndef PELMOR_RUNTIME_TAGS_API
#define PELMOR_RUNTIME_TAGS_API "https://api.github.example/repos/pelmor-robotics"
#endif
#ifndef PELMOR_UPDATER_ENDPOINT
#define PELMOR_UPDATER_ENDPOINT "https://updates.pelmor.example/updater/latest.json"
#endif
#ifndef PELMOR_VERSION
#define PELMOR_VERSION "0.0.0"
#endif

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

}  // namespace pelmor::setup
