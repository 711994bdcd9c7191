#pragma once
// Calibration file dates and the leader arms' calibration status. Read-only; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/robot_files.hpp"

namespace pelmor::configuration {

namespace fs = std::filesystem;

// <cache home>/calibration/robots/<robot type>/<nickname>.json (only the whole file name is trimmed).
std::expected<fs::path, std::string> robot_calibration_path(std::string_view robot_type, std::string_view nickname);

// <cache home>/calibration/teleoperators/tandrell_leader/<nickname>.json
std::expected<fs::path, std::string> get_teleop_calibration_file_path(std::string_view nickname);

// Milliseconds since the epoch of the file's last write (following links).
std::expected<std::uint64_t, std::string> modified_at_ms(const fs::path& path);

// Null when there is no file; creates nothing.
std::expected<std::optional<std::uint64_t>, std::string> get_calibration_file_modified_at(std::string_view robot_type,
                                                                                          std::string_view nickname);

std::expected<records::TeleopCalibrationStatus, std::string> get_desktop_teleop_calibration_status();

}  // namespace pelmor::configuration
