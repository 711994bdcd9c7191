#pragma once
// The kiosk's two run registries, shared states of the kiosk feature: the run supervisor ends their
// runs at shutdown and answers for them whether a run is live on a robot.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "services/runs/run_description.hpp"
#include "services/runs/run_registry.hpp"

namespace pelmor::kiosk {

// A host run's state: what the host has said of itself since its start, whether it reported ready.
struct HostWatch : runs::RunState {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<bool> ready_reported = false;
};

// Nickname (exactly as the host commands receive it) -> host child, stop flag, command-log id;
// `watches` holds each registered host's watch, under `mutex` (a page loaded anew asks it).
struct KioskHostProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "KioskHostProcess";
  std::map<std::string, std::shared_ptr<HostWatch>> watches;
};

// Validated nickname -> bridge child and stop flag; `ports` holds each bridge's UDP port, under `mutex`.
struct KioskManualDriveProcess : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "KioskManualDriveProcess";
  std::map<std::string, std::uint16_t> ports;
};

}  // namespace pelmor::kiosk
