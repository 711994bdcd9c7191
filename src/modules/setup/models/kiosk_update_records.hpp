#pragma once
// The records of the kiosk's own update: the check result and the progress record, with their fixed
// JSON forms (keys in the declared order, absent values as null).
#include <optional>
#include <string>

#include "base/json.hpp"
#include "modules/setup/models/setup_records.hpp"

namespace pelmor::setup {

// What the kiosk update check found for the application checkout and its runtime module.
struct KioskUpdateCheckResult {
  bool update_available = false;
  bool app_update_available = false;
  bool lerobot_update_available = false;
  std::optional<std::string> app_current;
  std::optional<std::string> app_remote;
  std::optional<std::string> app_current_commit;
  std::optional<std::string> app_remote_commit;
  std::optional<std::string> lerobot_current;
  std::optional<std::string> lerobot_remote;
  std::optional<std::string> lerobot_current_commit;
  std::optional<std::string> lerobot_remote_commit;
  std::optional<std::string> error;
};
Json to_json(const KioskUpdateCheckResult& r);

// The kiosk update progress record has the desktop record's fields and JSON form.
using KioskUpdateProgress = SetupProgress;

}  // namespace pelmor::setup
