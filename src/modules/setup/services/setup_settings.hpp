#pragma once
// The built-in service addresses of runtime setup. The hosts are build settings (CMake cache
// variables, see CMakeLists.txt); the defaults lie under the reserved ".example" domain and resolve
// nowhere.
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/env.hpp"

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
inline std::chrono::seconds release_request_limit() {
  constexpr std::chrono::seconds fallback{30};
  const auto v = env_text(RELEASE_REQUEST_TIMEOUT_VAR);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  if (*end != '\0' || n <= 0 || n > 3600) return fallback;
  return std::chrono::seconds(n);
}

}  // namespace pelmor::setup
