#pragma once
// Shared states of the kiosk: host children, manual-drive bridges and the pairing defaults. The two
// child registries are run registries, so the run supervisor ends them at shutdown like the remote runs.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "services/process/run_registry.hpp"

namespace pelmor {

// Nickname (exactly as the host commands receive it) -> host child, stop flag, command-log id.
struct KioskHostProcess : RunRegistry {
  static constexpr const char* STATE_NAME = "KioskHostProcess";
};

// Validated nickname -> bridge child and stop flag; `ports` holds each bridge's UDP port, under `mutex`.
struct KioskManualDriveProcess : RunRegistry {
  static constexpr const char* STATE_NAME = "KioskManualDriveProcess";
  std::map<std::string, std::uint16_t> ports;
};

struct KioskPairingState {
  static constexpr const char* STATE_NAME = "KioskPairingState";
  std::mutex mutex;
  std::string default_nickname = "tandrell";
  std::string robot_model = "tandrell";
};

}  // namespace pelmor
