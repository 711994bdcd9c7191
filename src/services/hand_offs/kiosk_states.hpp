#pragma once
// Shared states of the kiosk, registered by the kiosk feature: the pairing defaults and the update
// gate. They sit here, below the features, because the kiosk update reaches them too.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace pelmor::hand_offs {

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

}  // namespace pelmor::hand_offs
