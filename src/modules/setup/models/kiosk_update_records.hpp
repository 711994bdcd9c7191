#pragma once
// The records of the kiosk's own update: the check result and the progress record, with their fixed
// JSON forms (keys in the declared order, absent values as null).
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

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
  // Every cause of a failed check, and those of each part alone (its listing, its settings), so a
  // part whose own check answered is shown as found.
  std::optional<std::string> error;
  std::optional<std::string> app_error;
  std::optional<std::string> lerobot_error;
  static constexpr std::string_view RECORD_NAME = "KioskUpdateCheckResult";
  static constexpr auto fields() {
    using R = KioskUpdateCheckResult;
    using records::field;
    return std::tuple{field("updateAvailable", &R::update_available),
                      field("appUpdateAvailable", &R::app_update_available),
                      field("lerobotUpdateAvailable", &R::lerobot_update_available),
                      field("appCurrent", &R::app_current),
                      field("appRemote", &R::app_remote),
                      field("appCurrentCommit", &R::app_current_commit),
                      field("appRemoteCommit", &R::app_remote_commit),
                      field("lerobotCurrent", &R::lerobot_current),
                      field("lerobotRemote", &R::lerobot_remote),
                      field("lerobotCurrentCommit", &R::lerobot_current_commit),
                      field("lerobotRemoteCommit", &R::lerobot_remote_commit),
                      field("error", &R::error),
                      field("appError", &R::app_error),
                      field("lerobotError", &R::lerobot_error)};
  }
};
Json encode(const KioskUpdateCheckResult& r);

// The kiosk update progress record has the desktop record's fields and JSON form.
using KioskUpdateProgress = SetupProgress;

}  // namespace pelmor::setup
