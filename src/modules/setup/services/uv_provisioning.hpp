#pragma once
// Which uv to run: <app data>/bin/uv, else a fresh copy of the packaged one next to our executable,
// else a uv found on the machine. Every call looks again; a uv that passed its "--version" probe is
// only run again once its file changed (uv_usable_remembered). Any thread; blocks for "--version" runs.
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::setup {

// "Existing uv binary is not usable: {}", "Failed to get resource directory: {}",
// "Failed to create bin directory: {}", "Failed to copy uv binary: {}", and the not-found text.
Result<std::filesystem::path> ensure_uv_binary(const std::filesystem::path& app_data,
                                               const std::filesystem::path& resource_dir);

// "--version" exits 0 (environment unchanged), or did for the same unchanged file before.
bool probe_uv_binary(const std::filesystem::path& uv);

// ensure_uv_binary as the process layer's uv resolver (registered as its shared state).
Result<std::filesystem::path> setup_uv_resolver(AppContext& app, const std::filesystem::path& app_data);

}  // namespace pelmor::setup
