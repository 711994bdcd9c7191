#pragma once
// Shared states of the kiosk: host children, manual-drive bridges and the pairing defaults.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pelmor {

struct KioskHostEntry;
struct ManualDriveEntry;

struct KioskHostProcess {
  static constexpr const char* STATE_NAME = "KioskHostProcess";
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<KioskHostEntry>> entries;
};

struct KioskManualDriveProcess {
  static constexpr const char* STATE_NAME = "KioskManualDriveProcess";
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ManualDriveEntry>> entries;
};

struct KioskPairingState {
  static constexpr const char* STATE_NAME = "KioskPairingState";
  std::mutex mutex;
  std::string default_nickname = "tandrell";
  std::string robot_model = "tandrell";
};

}  // namespace pelmor
