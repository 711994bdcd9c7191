#pragma once
// The kiosk environment the pairing works in: which account service (production, staging or a local
// set-up) and the folder key that keeps each environment's pairing apart. Read from the kiosk
// environment settings file that the settings feature writes; a missing file is the local set-up.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace pelmor::kiosk {

struct KioskEnvironmentView {
  std::string environment;  // "production", "staging", "local"
  std::string appBaseUrl;   // the portal where the pairing code is entered
  std::string apiBaseUrl;   // the pairing API
};

// <LeRobot home>/settings/kiosk_environment.json
Result<std::filesystem::path> kiosk_environment_settings_path();
// The file's view; a file that does not exist gives the default view.
Result<KioskEnvironmentView> load_kiosk_environment_settings(const std::filesystem::path& path);
// The local environment with the built-in local addresses (the LAN development host).
KioskEnvironmentView default_kiosk_environment_settings();
// "production", "staging" or "local-app-<scheme-host-port>-api-<scheme-host-port>".
Result<std::string> kiosk_environment_key();

}  // namespace pelmor::kiosk
