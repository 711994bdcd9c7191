#pragma once
// Reading and clearing the log folder: the last lines of one file, the merged tail of all log files
// in timestamp order, and removing the log files with their rotated copies. Any thread; no lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace pelmor {

// Names of files that count as log files (exact letter case).
bool is_readable_log_name(std::string_view name);   // contains ".log"
bool is_clearable_log_name(std::string_view name);  // ends with ".log" or contains ".log."

// The last `count` lines (line feed removed, and one carriage return before it), oldest first.
// Empty when count is 0 or the file cannot be examined. The whole file must be UTF-8.
// Errors: "Failed to open log file: {}" / "Failed to read log file: {}".
// Only the tail is split into lines; the rest of the file is just checked, so large files cost one
// sequential read and memory for `count` lines.
std::expected<std::vector<std::string>, std::string> read_last_lines(const std::filesystem::path& path,
                                                                     std::uint64_t count);

// Milliseconds since 1970 (UTC) of a line that starts with a log timestamp, else nullopt.
std::optional<std::int64_t> log_line_sort_key(std::string_view line);

// Number of log files removed; 0 when the folder cannot be examined; failed removals are skipped.
// Errors: "Failed to read log dir: {}" / "Failed to read log dir entry: {}".
std::expected<std::uint64_t, std::string> clear_log_files(const std::filesystem::path& dir);

// The newest `total` lines of all log files in `dir`, oldest first; ties keep listing and file order.
std::expected<std::vector<std::string>, std::string> tail_all_logs(const std::filesystem::path& dir,
                                                                   std::uint64_t total, std::uint64_t per_file);

inline constexpr std::uint64_t TAIL_ALL_DEFAULT_LINES = 400;
inline constexpr std::uint64_t TAIL_ALL_MAX_LINES = 2000;
inline constexpr std::uint64_t TAIL_PER_FILE_DEFAULT_LINES = 200;
inline constexpr std::uint64_t TAIL_PER_FILE_MAX_LINES = 1000;
inline constexpr std::uint64_t FRONTEND_TAIL_DEFAULT_LINES = 200;
inline constexpr std::uint64_t FRONTEND_TAIL_MAX_LINES = 1000;
inline constexpr std::string_view FRONTEND_LOG_NAME = "frontend.log";

// Absent -> fallback; above max -> max; 0 -> 1.
std::uint64_t clamp_line_count(std::optional<std::uint64_t> requested, std::uint64_t fallback, std::uint64_t max);

}  // namespace pelmor
