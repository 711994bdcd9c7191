#pragma once
// The desktop runtime setup: install, repair, the setup entry, the reinstall of the newest release,
// the background desktop action, the desktop extras and the runtime's update check. Every operation blocks
// (downloads, child processes, file work) and runs on a worker of the async runtime's pool.
// Operations that change the runtime take the application's operation lock, so two never overlap.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "modules/setup/models/setup_records.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/zip_extract.hpp"
#include "services/http/http_client.hpp"
#include "services/process/hand_offs.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::setup {

// What the operations need of the application: its folders and event sink, the setup state, and
// the HTTP client.
struct SetupEnv {
  AppContext& app;
  SetupState& state;
  std::shared_ptr<http::HttpClient> http;
  std::filesystem::path resources;  // where the packaged uv lies
  ExtractLimits limits;
};

std::expected<void, std::string> remove_virtual_environment(const std::filesystem::path& runtime_dir);
std::expected<std::filesystem::path, std::string> ensure_virtual_environment(SetupState& state,
                                                                             const std::filesystem::path& uv,
                                                                             const std::filesystem::path& runtime_dir,
                                                                             const ProgressSink& sink);
std::expected<void, std::string> uv_pip_install_runtime(SetupState& state, const std::filesystem::path& uv,
                                                        const std::filesystem::path& runtime_dir,
                                                        const std::filesystem::path& interpreter,
                                                        const std::string& extras);
std::expected<void, std::string> run_runtime_post_install(SetupState& state, const std::filesystem::path& interpreter,
                                                          const std::filesystem::path& runtime_dir);

// `archive_url` given: that address. `replace`: a runtime folder in place is replaced, but only once
// the new runtime is built and works beside it; until then it and its markers stay. `known_digest`:
// the archive's SHA-256 as a release manifest names it; `known_size` its size in bytes, which caps the
// download.
std::expected<void, std::string> install_runtime(SetupEnv& env, const ProgressSink& sink,
                                                 const std::optional<std::string>& archive_url, bool replace = false,
                                                 const std::optional<std::string>& known_digest = std::nullopt,
                                                 std::optional<std::uint64_t> known_size = std::nullopt);
// What killed runs leave: unfinished release and staging folders beside the runtime, partial
// downloads and marker temporaries; a runtime a cut swap left aside goes back in place first.
// Only under the setup lock.
void remove_setup_leftovers(const SetupPaths& p);
std::expected<void, std::string> repair_runtime(SetupEnv& env, const ProgressSink& sink);
std::expected<void, std::string> ensure_runtime_setup(SetupEnv& env, bool force);
std::expected<void, std::string> reinstall_newest_runtime(SetupEnv& env);
// The desktop_setup_start job; always closes the operation (also when the work throws).
void run_desktop_runtime_action(SetupEnv& env, const std::string& action, bool force);

// The error of an operation the setup's cancel ended (also its last step's error event).
inline constexpr std::string_view SETUP_CANCELLED_TEXT = "Setup cancelled";
// Setup tasks are numbered as the pool numbers its jobs; their abnormal ends read
// "Setup task failed: task {} was cancelled", "… panicked with message {}" or "… panicked".
std::uint64_t next_setup_task_number(SetupState& state);
std::string setup_task_cancelled(std::uint64_t task);
std::string setup_task_panicked(std::uint64_t task, const char* what);
// A cancelled operation's error as its task's description; any other outcome unchanged.
std::expected<void, std::string> as_task_outcome(std::expected<void, std::string> r, std::uint64_t task);

std::expected<void, std::string> install_desktop_extras(SetupEnv& env);
std::expected<ModulesCheckResult, std::string> check_desktop_extras(SetupEnv& env);
std::expected<void, std::string> check_python_import(const std::filesystem::path& interpreter);

RuntimeUpdateStatus check_runtime_update(SetupEnv& env);

}  // namespace pelmor::setup
