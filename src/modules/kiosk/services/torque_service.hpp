#pragma once
// Releasing the torque of both arms: the bridge and the host are stopped first (they hold the arms'
// serial ports), then the runtime's untorque utility runs once through uv. Every step is a
// "[nickname] text" line on "kiosk-host-log" and in the kiosk-torque session log.
#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "modules/kiosk/services/kiosk_runs.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor::kiosk {

void log_torque_message(AppContext& app, std::string_view nickname, std::string_view text);

// The utility opens two serial ports and writes a few registers: a minute is ample.
inline constexpr std::chrono::milliseconds UNTORQUE_LIMIT{60'000};

// Runs the utility to its end (its tree ended at `limit`) and logs its outcome; the success or
// failure text.
Result<std::string> run_untorque_utility(AppContext& app, const std::string& nickname,
                                         const runs::PythonCommandEnvironment& env,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit = UNTORQUE_LIMIT);

Result<std::string> untorque_kiosk_robot_arms(AppContext& app, const std::shared_ptr<KioskHostProcess>& hosts,
                                              const std::shared_ptr<KioskManualDriveProcess>& bridges,
                                              std::string_view raw_nickname);

}  // namespace pelmor::kiosk
