#pragma once
// The two calibration runs and the serial-port probe: runtime programs started through uv with an
// argument vector, bounded in time, their output logged to "robot-actions.log" and judged.
// Each call blocks its task until the program has ended (or its time is up).
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "records/robot_files.hpp"

namespace pelmor {
class AppContext;
namespace db {
class DatabaseManager;
}
}  // namespace pelmor

namespace pelmor::configuration {

// PELMOR_CALIBRATION_TIMEOUT_SECONDS (default 900) and PELMOR_SERIAL_PROBE_TIMEOUT_SECONDS (default 120),
// read at every run. A program still running then is ended with its whole process group.
std::chrono::seconds calibration_timeout();
std::chrono::seconds serial_probe_timeout();

std::expected<void, std::string> remote_auto_calibrate(AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
                                                       const records::RemoteCalibrationConfig& config);

std::expected<void, std::string> desktop_auto_calibrate_teleoperator(
    AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
    const records::DesktopTeleopCalibrationConfig& config);

std::expected<std::vector<records::DesktopSerialPortInfo>, std::string> desktop_list_serial_ports(AppContext& app);

}  // namespace pelmor::configuration
