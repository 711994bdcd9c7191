#pragma once
// Preparing a child of the Python runtime: the program (uv), its working folder and environment,
// the displayed command line, and the run logs. Every call resolves everything afresh, except that a
// uv which passed its "--version" probe is not run again while its file is unchanged (uv_probe.hpp).
// Any thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "command/run_kinds.hpp"
#include "platform/process.hpp"

namespace pelmor {
class AppContext;
namespace directory {
class BaseDir;
}
}  // namespace pelmor

namespace pelmor::runs {

struct PythonCommandEnvironment {
  std::string program;      // full path of a usable uv
  std::string working_dir;  // the runtime folder
  Environment env;          // the complete environment for the child
};

// 1. runtime folder (get_lerobot_runtime_dir of the app's base folder; its text unchanged on failure);
// 2. it must exist (any entry): "lerobot-pelmor runtime directory not found at: {}";
// 3. app data folder: "Failed to get app data directory: {}";
// 4. uv through the uv resolver (its text unchanged on failure);
// 5. env = our environment + VIRTUAL_ENV=<runtime>/.venv, PATH=<runtime>/.venv/bin[:<our PATH>]
//    (no trailing ":" when our PATH is unset or empty), DISPLAY kept when set and non-empty, else ":0".
Result<PythonCommandEnvironment> python_command_environment(AppContext& app);

// The environment part alone (step 5), for tests and for starters that do not go through uv.
Environment runtime_child_environment(const Environment& inherited, const std::filesystem::path& runtime_dir);

// Finds a usable uv given the app data folder. The setup feature registers the full one as a shared
// state (`UvResolverState`); without it the default looks at <app data>/bin/uv ("Existing uv binary is
// not usable: {}" when its "--version" does not exit 0), then at a usable "uv" on PATH. Both resolvers
// remember a uv that passed (uv_usable_remembered).
using UvResolver =
    std::function<Result<std::filesystem::path>(AppContext& app, const std::filesystem::path& app_data_dir)>;
struct UvResolverState {
  static constexpr const char* STATE_NAME = "UvResolverState";
  UvResolver resolve;
};
Result<std::filesystem::path> default_uv_resolver(AppContext& app, const std::filesystem::path& app_data_dir);

// "uv" then each argument after one blank, unquoted. Display only: never run or parsed.
std::string format_uv_command(const std::vector<std::string>& args);

// A kind's run log, <project root>/logs/<run_log_name(kind)>.log (the kiosk's kinds share
// kiosk-torque.log): nothing created; the project-root text when it cannot be resolved.
Result<std::filesystem::path> session_log_path(const directory::BaseDir& base, RunKind kind);
// One line tagged with the kind; dropped silently when the project root cannot be resolved.
void append_session_log(const directory::BaseDir& base, RunKind kind, std::string_view message);

// The one application log written this way, always with the tag "calibration".
inline constexpr std::string_view ROBOT_ACTIONS_LOG = "robot-actions.log";
// <app data>/logs/<file_name> (falling back to <cwd>/logs): "Failed to resolve cwd: {}",
// "Failed to create log dir: {}". A file name that is not a plain name is refused.
Result<void> append_app_log(AppContext& app, std::string_view file_name, std::string_view tag,
                            std::string_view message);

}  // namespace pelmor::runs
