/*
 * Works out how to run the Python runtime through uv and writes the run and application log lines.
 * python_command_environment stops at its first failure, so uv is looked for only once the runtime
 * and app data folders are known, and the child's environment is built last, from this process's
 * own variables. The two log writers stand apart from that path and fail differently:
 * append_session_log drops its line, append_app_log returns an error.
 */
#include "services/runs/runtime_child.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "command/app_context.hpp"
#include "services/log/log_writer.hpp"
#include "services/runs/uv_probe.hpp"

namespace pelmor::runs {

namespace fs = std::filesystem;

namespace {

// No result from the command and a non-zero exit both count as unusable, so callers cannot tell
// them apart.
bool usable_uv(const fs::path& uv) {
  return uv_usable_remembered(uv, [](const fs::path& p) {
    SpawnOptions o;
    o.program = p.string();
    o.args = {"--version"};
    // A uv that hangs on "--version" must not hold up every start for long.
    auto r = run_command(o, std::chrono::seconds(5));
    return r && r->status.success();
  });
}

}  // namespace

Result<fs::path> default_uv_resolver(AppContext&, const fs::path& app_data_dir) {
  fs::path local = app_data_dir / "bin" / "uv";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. A present
  // but unusable uv ends the search with an error, even if PATH holds a good one.
  if (fs::exists(fs::symlink_status(local, ec))) {
    if (usable_uv(local)) return local;
    return std::unexpected(fmt::format("Existing uv binary is not usable: {}", local.string()));
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // The npos test ends the loop: npos + 1 wraps to 0, which would leave rest unchanged
      // forever. "/a::/b" yields "/a", "" and "/b".
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // An empty PATH element means the current folder, which is not searched.
      if (dir.empty()) continue;
      fs::path candidate = fs::path(std::string(dir)) / "uv";
      // The access test avoids launching a probe for entries that cannot run. A candidate that
      // fails the probe is passed over and the search goes on.
      if (::access(candidate.c_str(), X_OK) == 0 && usable_uv(candidate)) return candidate;
    }
  }
  return std::unexpected(std::string(
      "No packaged uv binary was found for this platform. Install uv, or add it to the application's uv resource "
      "folder."));
}

Environment runtime_child_environment(const Environment& inherited, const fs::path& runtime_dir) {
  Environment env = inherited;
  const fs::path venv = runtime_dir / ".venv";
  const std::string bin = (venv / "bin").string();
  env["VIRTUAL_ENV"] = venv.string();
  // The venv's bin goes first so its programs win over same-named ones: runtime /r with PATH
  // /usr/bin gives /r/.venv/bin:/usr/bin.
  auto path = inherited.find("PATH");
  // An empty element would put the current folder on the search path.
  env["PATH"] = (path != inherited.end() && !path->second.empty()) ? bin + ":" + path->second : bin;
  auto display = inherited.find("DISPLAY");
  if (display == inherited.end() || display->second.empty()) env["DISPLAY"] = ":0";
  return env;
}

Result<PythonCommandEnvironment> python_command_environment(AppContext& app) {
  auto runtime = directory::get_lerobot_runtime_dir(app.base_dir());
  PELMOR_TRY_VOID(runtime);
  struct stat st {};
  if (::lstat(runtime->c_str(), &st) != 0) {
    return std::unexpected(fmt::format("lerobot-pelmor runtime directory not found at: {}", runtime->string()));
  }
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(std::string("Failed to get app data directory: no home folder is known"));
  const auto resolver = app.states().get<UvResolverState>();
  // A registered state whose resolve is empty also falls back to the default, since calling an
  // empty std::function throws.
  auto uv = resolver && resolver->resolve ? resolver->resolve(app, *data) : default_uv_resolver(app, *data);
  PELMOR_TRY_VOID(uv);
  PythonCommandEnvironment out;
  out.program = uv->string();
  out.working_dir = runtime->string();
  out.env = runtime_child_environment(current_environment(), *runtime);
  return out;
}

std::string format_uv_command(const std::vector<std::string>& args) {
  std::string out = "uv";
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

Result<fs::path> session_log_path(const directory::BaseDir& base, RunKind kind) {
  auto root = directory::get_project_root(base);
  PELMOR_TRY_VOID(root);
  return *root / "logs" / fmt::format("{}.log", run_log_name(kind));
}

void append_session_log(const directory::BaseDir& base, RunKind kind, std::string_view message) {
  auto path = session_log_path(base, kind);
  if (!path) return;
  append_log_line(*path, run_log_name(kind), message);
}

Result<void> append_app_log(AppContext& app, std::string_view file_name, std::string_view tag,
                            std::string_view message) {
  // Keeps the file directly inside the logs folder: "a/b" and ".." are refused, ".hidden" passes.
  // A NUL would cut the name short at the system call.
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos ||
      file_name.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("Invalid log file name: {}", debug_quote(file_name)));
  }
  fs::path base;
  if (auto data = app.app_data_dir()) {
    base = *data;
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) return std::unexpected(fmt::format("Failed to resolve cwd: {}", os_error_text(ec)));
  }
  const fs::path dir = base / "logs";
  if (auto ec = create_dir_all(dir))
    return std::unexpected(fmt::format("Failed to create log dir: {}", os_error_text(ec)));
  append_log_line(dir / std::string(file_name), tag, message);
  return {};
}

}  // namespace pelmor::runs
