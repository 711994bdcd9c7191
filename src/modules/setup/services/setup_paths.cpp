/*
 * Derives the setup's places from the app data folder, keeps operations apart with a file lock,
 * and judges whether the runtime is installed. write_marker leaves the sign that an operation got
 * through, and check_runtime_setup later looks for the setup marker at the path setup_paths
 * derived. Locking and error logging create the folder they need, so both work before anything is
 * set up.
 */
#include "modules/setup/services/setup_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <sys/file.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "command/app_context.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "services/log/log_writer.hpp"

namespace pelmor::setup {

Result<SetupPaths> setup_paths(const AppContext& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(std::string("Failed to get app data directory: no home folder is known"));
  SetupPaths p;
  p.app_data = *data;
  p.setup_dir = *data / "setup";
  p.setup_marker = p.setup_dir / SETUP_MARKER;
  p.extras_marker = p.setup_dir / EXTRAS_MARKER;
  p.commit_marker = p.setup_dir / COMMIT_MARKER;
  p.archive = p.setup_dir / ARCHIVE_FILE;
  // Only the modules move to the project tree in a development build; the markers and the archive
  // stay under app data.
  if (directory::is_development_build()) {
    auto root = directory::get_dev_project_root();
    PELMOR_TRY_VOID(root);
    p.modules_root = *root / "modules";
  } else {
    p.modules_root = *data / "modules";
  }
  p.runtime_dir = p.modules_root / RUNTIME_DIR_NAME;
  p.interpreter = venv_python_path(p.runtime_dir);
  return p;
}

Result<SetupOperationLock> lock_setup_operation(const AppContext& app, std::string_view busy_text) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(std::string("Failed to get app data directory: no home folder is known"));
  if (auto ec = create_dir_all(*data)) {
    return std::unexpected(fmt::format("Failed to create app data directory: {}", os_error_text(ec)));
  }
  // Outside the setup folder, which a reset may remove while the lock is held.
  const fs::path file = *data / "setup.lock";
  // The flock is the lock, not the file's existence, so a leftover file blocks nobody. Without
  // O_CLOEXEC a tool started meanwhile would inherit the descriptor and could keep the lock after
  // this value is gone. O_NOFOLLOW makes a symbolic link at this name fail to open.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(fmt::format("Failed to open setup lock: {}", os_error_text(errno)));
  // An flock belongs to one opening of the file, and each call opens it anew, so a second
  // operation in this same process is refused too.
  if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(busy_text));
    return std::unexpected(fmt::format("Failed to lock setup: {}", os_error_text(errno)));
  }
  return SetupOperationLock(std::move(fd));
}

fs::path venv_python_path(const fs::path& runtime_dir) { return runtime_dir / ".venv" / "bin" / "python"; }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // A failed lookup gives false instead of throwing, so a dangling link counts as absent.
  return fs::exists(fs::status(p, ec));
}

Result<void> write_marker(const fs::path& marker) {
  if (auto ec = replace_file_durably(marker, "ok", ReplaceOptions{.mode = 0644})) {
    return std::unexpected(os_error_text(ec));
  }
  return {};
}

Result<ModulesCheckResult> check_runtime_setup(const AppContext& app) {
  auto p = setup_paths(app);
  PELMOR_TRY_VOID(p);
  return check_runtime_setup(*p);
}

// Looks at all three parts even when one is missing. A folder with an executable interpreter but
// no marker lists only "setup marker", and installed is false.
ModulesCheckResult check_runtime_setup(const SetupPaths& p) {
  ModulesCheckResult r;
  const bool marked = path_exists(p.setup_marker);
  if (!path_exists(p.runtime_dir)) r.missing.emplace_back("modules/lerobot-pelmor");
  // Without the marker the answer is "not installed" whatever the interpreter says: a page asks again
  // and again before set-up, and a run of the interpreter each time would be all its cost.
  const bool interpreter = marked ? probe_executable(p.interpreter) : ::access(p.interpreter.c_str(), X_OK) == 0;
  if (!interpreter) r.missing.emplace_back("lerobot-pelmor/.venv");
  if (!marked) r.missing.emplace_back("setup marker");
  r.installed = r.missing.empty();
  return r;
}

void append_setup_error_log(const AppContext& app, std::string_view message) {
  auto data = app.app_data_dir();
  if (!data) return;
  const fs::path logs = *data / "logs";
  // A true result is an error here: the message is dropped.
  if (create_dir_all(logs)) return;
  append_log_line(logs / "setup.log", std::string_view("setup"), message);
}

Result<fs::path> resource_dir() {
  std::error_code ec;
  // The kernel's link names the running binary, so the answer does not depend on the working
  // directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return exe.parent_path();
}

}  // namespace pelmor::setup
