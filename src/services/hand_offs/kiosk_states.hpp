#pragma once
// Shared states of the kiosk, registered by the kiosk feature: host children, manual-drive bridges,
// the pairing defaults and the update gate. They sit here, below the features, because the rename
// check and the kiosk update reach them too. The two child registries are run registries, so the run
// supervisor ends them at shutdown like the remote runs.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "services/runs/run_registry.hpp"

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
  std::mutex refresh_mutex;  // one pairing refresh at a time, held over its network calls
  std::mutex mutex;
  std::string default_nickname = "tandrell";
  std::string robot_model = "tandrell";
};

// Set while a kiosk update reinstalls the runtime and its packages: what runs from that runtime (the
// robot host) is not started meanwhile. Set and cleared by the kiosk update, read by the host start.
struct KioskUpdateGate {
  static constexpr const char* STATE_NAME = "KioskUpdateGate";
  std::atomic<bool> running{false};
};

inline constexpr const char* KIOSK_HOST_REFUSED_DURING_UPDATE =
    "The robot cannot start while a kiosk update is running. Wait until the update has finished.";

}  // namespace pelmor
