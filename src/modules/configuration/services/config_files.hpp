#pragma once
// A robot's "config.json" and "remote_config.json" in its cache folder: read (created with the
// defaults when missing) and written (atomically). Blocking file calls; any thread.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/robot_files.hpp"

namespace pelmor::configuration {

// "Failed to parse config file: {}" when the file cannot be read as a Config; the file stays as it is.
Result<records::Config> read_config_file(std::string_view nickname);
Result<void> write_config_file(std::string_view nickname, const records::Config& config);

// An unreadable file is put aside as "remote_config.json.unreadable-<UTC time>" and recreated with the
// defaults; "Failed to recreate unreadable remote config ({}): {}" when that cannot be done.
Result<records::RemoteConfig> read_remote_config_file(std::string_view nickname);
Result<void> write_remote_config_file(std::string_view nickname, const records::RemoteConfig& settings);

// read_remote_config_file for each nickname, in order: one entry each, with what the single read
// answers (a nickname the single command would refuse gets that refusal as its entry's error).
std::vector<records::RemoteConfigEntry> read_remote_config_files(const std::vector<std::string>& nicknames);

}  // namespace pelmor::configuration
