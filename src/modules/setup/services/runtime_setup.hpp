#pragma once
// The desktop runtime's operations: the setup entry, the reinstall of the newest release, the
// background desktop action and the desktop extras. Every operation blocks (downloads, child
// processes, file work) and runs on a worker of the async runtime's pool. Operations that change the
// runtime run under a SetupOperation opened at their entry (its lock keeps two from overlapping, its
// folders and settings are handed down to every step). The install, the repair, the
// package runs, the release folders and the runtime's update check have headers of their own,
// included here for the operations' callers.
#include <cstdint>
#include <expected>
#include <string>

#include "base/result.hpp"
#include "modules/setup/models/setup_records.hpp"
#include "modules/setup/services/release_folders.hpp"
#include "modules/setup/services/runtime_install.hpp"
#include "modules/setup/services/runtime_packages.hpp"
#include "modules/setup/services/runtime_update_check.hpp"
#include "modules/setup/services/setup_env.hpp"
#include "modules/setup/services/setup_operation.hpp"

namespace pelmor::setup {

Result<void> ensure_runtime_setup(SetupEnv& env, const SetupOperation& op, bool force);
Result<void> reinstall_newest_runtime(SetupEnv& env, const SetupOperation& op);
// The desktop_setup_start job; always closes the operation (also when the work throws).
void run_desktop_runtime_action(SetupEnv& env, const SetupOperation& op, const std::string& action, bool force);

// Setup tasks are numbered as the pool numbers its jobs; their abnormal ends read
// "Setup task failed: task {} was cancelled", "… panicked with message {}" or "… panicked".
std::uint64_t next_setup_task_number(SetupState& state);
std::string setup_task_cancelled(std::uint64_t task);
std::string setup_task_panicked(std::uint64_t task, const char* what);
// A cancelled operation's error as its task's description; any other outcome unchanged.
Result<void> as_task_outcome(Result<void> r, std::uint64_t task);

Result<void> install_desktop_extras(SetupEnv& env, const SetupOperation& op);
Result<ModulesCheckResult> check_desktop_extras(SetupEnv& env);

}  // namespace pelmor::setup
