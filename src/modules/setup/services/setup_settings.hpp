#pragma once
// The built-in service addresses of runtime setup. The hosts are build settings (CMake cache
// variables, see CMakeLists.txt); the defaults lie under the reserved ".example" domain and resolve
// nowhere.
#include <string>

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
