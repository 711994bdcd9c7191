#pragma once
// Calibration file dates and the leader arms' calibration status. Read-only; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/robot_files.hpp"

namespace pelmor::configuration {

namespace fs = std::filesystem;

// <cache home>/calibration/robots/<robot type>/<nickname>.json (only the whole file name is trimmed).
Result<fs::path> robot_calibration_path(std::string_view robot_type, std::string_view nickname);

// <cache home>/calibration/teleoperators/tandrell_leader/<nickname>.json
Result<fs::path> get_teleop_calibration_file_path(std::string_view nickname);

// Milliseconds since the epoch of the file's last write (following links).
Result<std::uint64_t> modified_at_ms(const fs::path& path);

// Null when there is no file; creates nothing.
Result<std::optional<std::uint64_t>> get_calibration_file_modified_at(std::string_view robot_type,
                                                                      std::string_view nickname);

Result<records::TeleopCalibrationStatus> get_desktop_teleop_calibration_status();

}  // namespace pelmor::configuration
