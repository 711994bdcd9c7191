#pragma once
// The two calibration runs and the serial-port probe: runtime programs started through uv with an
// argument vector, bounded in time, their output judged. A calibration is a supervised run: started
// through the shared run start (journal, command-log record, kept end; shutdown ends it like every
// other run), its lines written to "robot-actions.log" as they arrive. Each call blocks its task
// until the program has ended (or its time is up, or the application shuts down).
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "records/robot_files.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/run_registry.hpp"

namespace pelmor {
class AppContext;
namespace db {
class DatabaseManager;
}
}  // namespace pelmor

namespace pelmor::configuration {

// Running calibrations by nickname (one at a time on a robot), supervised from registration on.
struct CalibrationRuns : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "CalibrationRuns";
};
extern const runs::RunRules& CALIBRATION_RULES;

// PELMOR_CALIBRATION_TIMEOUT_SECONDS (default 900) and PELMOR_SERIAL_PROBE_TIMEOUT_SECONDS (default 120),
// read at every run. A program still running then is ended with its whole process group.
std::chrono::seconds calibration_timeout();
std::chrono::seconds serial_probe_timeout();

// The robot a calibration's config names, as the registry keys it.
std::string calibration_robot(const records::RemoteCalibrationConfig& config);
std::string calibration_robot(const records::DesktopTeleopCalibrationConfig& config);

Result<void> remote_auto_calibrate(AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
                                   const std::shared_ptr<CalibrationRuns>& registry,
                                   const records::RemoteCalibrationConfig& config);

Result<void> desktop_auto_calibrate_teleoperator(AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
                                                 const std::shared_ptr<CalibrationRuns>& registry,
                                                 const records::DesktopTeleopCalibrationConfig& config);

// Ends the robot's calibration (its whole tree) and answers "Calibration stopped for <robot>", or
// "No calibration running for <robot>"; the calibration's own call then fails with
// CALIBRATION_CANCELLED. A calibration still starting is cancelled before it spawns.
std::string stop_calibration(AppContext& app, CalibrationRuns& registry, const std::string& nickname);
inline constexpr const char* CALIBRATION_CANCELLED = "Calibration was cancelled before it finished";

Result<std::vector<records::DesktopSerialPortInfo>> desktop_list_serial_ports(AppContext& app);

}  // namespace pelmor::configuration
