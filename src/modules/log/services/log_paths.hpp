#pragma once
// What the robot's Logs page shows of the lines that name the app's own folders: a path under one
// of them reads as its last name ("/home/robot/project/modules/lerobot-pelmor/.venv/bin/tandrell-host"
// -> "tandrell-host"). The files keep the whole path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pelmor {

// Each path in `line` that starts with one of `folders` (absolute, no trailing '/') and runs to the
// next white space or quote, as its last name; a folder named alone, as its own last name.
std::string shorten_app_paths(std::string_view line, const std::vector<std::string>& folders);

class AppContext;

// The robot's own logs its alerts name, outside the log folder `dir` (none when they are in it).
std::vector<std::filesystem::path> kiosk_named_logs(AppContext& app, const std::filesystem::path& dir);
// Removes them, as clearing the log folder removes its files; how many were removed.
std::uint64_t clear_kiosk_named_logs(AppContext& app, const std::filesystem::path& dir);

// The robot's Logs page: the newest lines of the log folder `dir` and of the robot's own logs that
// its alerts name (the drive bridge's and the untorque utility's, in the project's log folder),
// with every path under the app's folders (project, app data, robot settings) as its last name.
Result<std::vector<std::string>> kiosk_log_tail(AppContext& app, const std::filesystem::path& dir, std::uint64_t total,
                                                std::uint64_t per_file);

}  // namespace pelmor
