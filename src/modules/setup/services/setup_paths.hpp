#pragma once
// Where runtime setup keeps its files, derived one way for every setup step, and the runtime check.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "modules/setup/models/setup_records.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::setup {

namespace fs = std::filesystem;

inline constexpr std::string_view SETUP_MARKER = "lerobot_pelmor_installed";
inline constexpr std::string_view EXTRAS_MARKER = "lerobot_pelmor_desktop_extras_installed";
inline constexpr std::string_view COMMIT_MARKER = "lerobot_pelmor_commit.json";
inline constexpr std::string_view ARCHIVE_FILE = "lerobot-pelmor.zip";
inline constexpr std::string_view RUNTIME_DIR_NAME = "lerobot-pelmor";
// In a release folder unpacked from an archive: the archive's address (without its secrets).
inline constexpr std::string_view ARCHIVE_SOURCE_FILE = ".pelmor-archive-source";

struct SetupPaths {
  fs::path app_data;
  fs::path setup_dir;  // <app data>/setup
  fs::path setup_marker;
  fs::path extras_marker;
  fs::path commit_marker;
  fs::path archive;       // <setup>/lerobot-pelmor.zip
  fs::path modules_root;  // <app data>/modules, or <cwd parent>/modules in a development build
  fs::path runtime_dir;   // <modules root>/lerobot-pelmor
  fs::path interpreter;   // <runtime>/.venv/bin/python
};

// "Failed to get app data directory: {}"; the directory service's text for a development build.
Result<SetupPaths> setup_paths(const AppContext& app);

// <runtime>/.venv/bin/python
fs::path venv_python_path(const fs::path& runtime_dir);

// Metadata readable, links followed; a file and a folder both count.
bool path_exists(const fs::path& p);

// Writes "ok" (two bytes) through a temporary file renamed over the marker; the error is the cause.
Result<void> write_marker(const fs::path& marker);

// The runtime folder, the interpreter probe and the setup marker, in that order. Without the marker
// the interpreter is not run: an executable file there counts as present.
Result<ModulesCheckResult> check_runtime_setup(const AppContext& app);
ModulesCheckResult check_runtime_setup(const SetupPaths& p);

// One "setup"-tagged line in <app data>/logs/setup.log; never fails towards the caller.
void append_setup_error_log(const AppContext& app, std::string_view message);

// A setup or update operation's hold on the runtime folders, seen by every process of the user
// (an exclusive flock on <app data>/setup.lock); released when the value goes away or the process
// ends, so a crash never leaves it held.
class SetupOperationLock {
 public:
  SetupOperationLock() = default;
  explicit SetupOperationLock(UniqueFd fd) : m_fd(std::move(fd)) {}

 private:
  UniqueFd m_fd;
};

// Takes the lock without waiting; `busy_text` is the answer while another operation (of this or
// another process) holds it.
Result<SetupOperationLock> lock_setup_operation(const AppContext& app, std::string_view busy_text);

// The folder of our own executable (where the packaged uv lies).
Result<fs::path> resource_dir();

}  // namespace pelmor::setup
