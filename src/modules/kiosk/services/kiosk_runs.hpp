#pragma once
// The kiosk's two run registries, shared states of the kiosk feature: the run supervisor ends their
// runs at shutdown and answers for them whether a run is live on a robot.
#include <cstdint>
#include <map>

#include "services/runs/run_registry.hpp"

namespace pelmor::kiosk {

// Nickname (exactly as the host commands receive it) -> host child, stop flag, command-log id.
struct KioskHostProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "KioskHostProcess";
};

// Validated nickname -> bridge child and stop flag; `ports` holds each bridge's UDP port, under `mutex`.
struct KioskManualDriveProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "KioskManualDriveProcess";
  std::map<std::string, std::uint16_t> ports;
};

}  // namespace pelmor::kiosk
