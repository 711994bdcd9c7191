/*
 * Builds a runtime's Python packages with child processes run in the runtime's folder: it gets uv,
 * makes or keeps a `.venv`, installs the folder as an editable package with extras, and runs a
 * setup program found beside the interpreter. `package_steps` lays this out as a table whose
 * lambdas call the other functions later. The uv path and the interpreter travel from step to step
 * in `BuiltPackages`, so the table has to run in its order. Failures come back as text, and the
 * table decides which kind of step error each becomes.
 */
#include "modules/setup/services/runtime_packages.hpp"

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/uv_provisioning.hpp"
#include "platform/process.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;
using Status = Result<void>;

namespace {

Result<fs::path> provide_uv(SetupEnv& env, const SetupPaths& p) { return ensure_uv_binary(p.app_data, env.resources); }

std::string status_code_text(const ExitStatus& s) { return exit_status_text(s); }

Status run_uv_pip_install(SetupState& state, const fs::path& uv, const fs::path& runtime_dir, const fs::path& py,
                          const std::string& extras, bool no_cache, const std::string& label) {
  std::vector<std::string> args = {"pip", "install"};
  if (no_cache) args.emplace_back("--no-cache");
  // The extras follow the folder in brackets: "tandrell-desktop,xvla" gives `-e
  // .[tandrell-desktop,xvla]`, where `.` is the runtime folder the tool runs in. With
  // `--only-binary numpy` uv fails rather than compile numpy when no wheel fits.
  args.insert(args.end(), {"--python", py.string(), "--only-binary", "numpy", "-e", fmt::format(".[{}]", extras)});
  return run_setup_tool(state, uv, std::move(args), runtime_dir, label);
}

// A new virtual environment in `work`, whatever was there.
Result<fs::path> create_virtual_environment(SetupState& state, const fs::path& uv, const fs::path& work,
                                            const ProgressSink& sink) {
  fs::path interpreter = venv_python_path(work);
  emit_setup_progress(sink, "venv", "started", "Creating virtual environment");
  PELMOR_TRY_VOID(remove_virtual_environment(work));
  PELMOR_TRY_VOID(run_setup_tool(state, uv, {"venv", "--clear", "--python", "3.12"}, work, "uv venv"));
  // uv ending without an error is not enough: the interpreter must also pass the probe, or the
  // later steps would be handed a path they can't run.
  if (!probe_executable(interpreter)) {
    return std::unexpected(
        fmt::format("Created virtual environment is not usable at {}", lossy_path_text(interpreter)));
  }
  emit_setup_progress(sink, "venv", "success");
  return interpreter;
}

}  // namespace

// Succeeds when there is nothing to remove, so callers need not check first. A link is unlinked
// and its target kept, a folder is deleted with its content, and anything else at that path is
// refused and left there.
Status remove_virtual_environment(const fs::path& runtime_dir) {
  const fs::path venv = runtime_dir / ".venv";
  std::error_code ec;
  // Looks at the link itself, not its target: a dangling link still counts as present, and a link
  // to a folder takes the link branch instead of having its target emptied.
  auto st = fs::symlink_status(venv, ec);
  if (ec || !fs::exists(st)) return {};
  if (fs::is_symlink(st)) {
    fs::remove(venv, ec);
  } else if (!fs::is_directory(st)) {
    return std::unexpected(
        fmt::format("Failed to remove virtual environment at {}: {}", lossy_path_text(venv), os_error_text(ENOTDIR)));
  } else {
    fs::remove_all(venv, ec);  // does not follow links inside the folder
  }
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to remove virtual environment at {}: {}", lossy_path_text(venv), os_error_text(ec)));
  }
  return {};
}

// The probe of the interpreter decides, not the folder's existence: a `.venv` whose Python no
// longer works is deleted and built again, while a working one is kept with the packages in it.
Result<fs::path> ensure_virtual_environment(SetupState& state, const fs::path& uv, const fs::path& runtime_dir,
                                            const ProgressSink& sink) {
  fs::path py = venv_python_path(runtime_dir);
  if (probe_executable(py)) {
    emit_setup_progress(sink, "venv", "success", "Using existing virtual environment");
    return py;
  }
  emit_setup_progress(sink, "venv", "started", "Repairing virtual environment");
  PELMOR_TRY_VOID(remove_virtual_environment(runtime_dir));
  PELMOR_TRY_VOID(run_setup_tool(state, uv, {"venv", "--clear", "--python", "3.12"}, runtime_dir, "uv venv"));
  if (!probe_executable(py)) {
    return std::unexpected(fmt::format("Created virtual environment is not usable at {}", lossy_path_text(py)));
  }
  emit_setup_progress(sink, "venv", "success");
  return py;
}

// Tries once with uv's cache, and a second time without it only for one known failure: a git clone
// that finds its destination folder already filled. Any other error is returned after the first
// try, since a clean cache would not change it.
Status uv_pip_install_runtime(SetupState& state, const fs::path& uv, const fs::path& runtime_dir, const fs::path& py,
                              const std::string& extras) {
  const std::string label = fmt::format("uv pip install {}", extras);
  auto r = run_uv_pip_install(state, uv, runtime_dir, py, extras, false, label);
  if (r) return {};
  // All three fragments must occur, in any letter case; "git operation failed" alone, as for an
  // unreachable host, does not start the retry.
  const std::string lower = ascii_lower(r.error());
  if (lower.find("git operation failed") != std::string::npos && lower.find("destination path") != std::string::npos &&
      lower.find("already exists and is not an empty directory") != std::string::npos) {
    // Overwrites the first result, so the error returned below is the retry's own.
    r = run_uv_pip_install(state, uv, runtime_dir, py, extras, true, label + " (clean-cache retry)");
    if (r) return {};
  }
  return std::unexpected(fmt::format("Failed to install lerobot-pelmor package `{}': {}", extras, r.error()));
}

// The program is looked up in the interpreter's folder, not on the PATH: `/w/.venv/bin/python`
// leads to `/w/.venv/bin/tandrell-setup`. A bare `python` has no folder and is refused.
Status run_runtime_post_install(SetupState& state, const fs::path& py, const fs::path& runtime_dir) {
  if (!py.has_parent_path()) {
    return std::unexpected(fmt::format("Python executable has no scripts directory: {}", lossy_path_text(py)));
  }
  return run_setup_tool(state, py.parent_path() / "tandrell-setup", {"desktop"}, runtime_dir, "tandrell-setup desktop");
}

// Tells three failures apart: an interpreter that fails the probe, a process that could not be
// run, and an import that ended with a bad status. The last one carries Python's own output, which
// `install_desktop_extras` passes on in its progress and error texts.
Status check_python_import(const fs::path& py) {
  if (!probe_executable(py))
    return std::unexpected(fmt::format("Python executable is not usable: {}", lossy_path_text(py)));
  SpawnOptions o;
  o.program = py.string();
  o.args = {"-c", "import transformers"};
  o.env = setup_python_environment(current_environment());
  o.guard_tree = true;
  auto r = run_command(o, std::chrono::minutes(10));
  if (!r) {
    return std::unexpected(
        fmt::format("Failed to run Python import `transformers` using {}: {}", lossy_path_text(py), r.error()));
  }
  if (r->status.success()) return {};
  std::string text = fmt::format("Python import `transformers` failed using {} with status {}.", lossy_path_text(py),
                                 status_code_text(r->status));
  const std::string out = trim_unicode(lossy_utf8(r->stdout_bytes));
  const std::string err = trim_unicode(lossy_utf8(r->stderr_bytes));
  if (!out.empty()) text += "\nstdout: " + out;
  if (!err.empty()) text += "\nstderr: " + err;
  return std::unexpected(text);
}

// Building the table runs nothing. The two messages are copied into it now, while the extras and
// the flags of `run` are read when a step executes.
std::vector<SetupStep> package_steps(SetupEnv& env, const SetupPaths& p, const fs::path& work, const ProgressSink& sink,
                                     const PackageRun& run, BuiltPackages& built) {
  // A failed uv or venv step of a repair is in the answer only.
  const auto tool_failed = [&run](std::string text) {
    return run.tool_error_events ? step_error(std::move(text)) : quiet_error(std::move(text));
  };
  return {
      {.name = "uv",
       .started = std::string(run.uv_message),
       .run = [&env, &p, &built, tool_failed]() -> StepResult {
         auto uv = provide_uv(env, p);
         if (!uv) return tool_failed(uv.error());
         built.uv = std::move(*uv);
         return {};
       }},
      // Its events depend on the environment it finds.
      {.name = "venv",
       .says_success = false,
       .run = [&env, &work, &sink, &run, &built, tool_failed]() -> StepResult {
         auto py = run.fresh_venv ? create_virtual_environment(env.state, built.uv, work, sink)
                                  : ensure_virtual_environment(env.state, built.uv, work, sink);
         if (!py) return tool_failed(py.error());
         // The two steps below take their interpreter from here; before this line it is an empty
         // path.
         built.interpreter = std::move(*py);
         return {};
       }},
      {.name = "deps",
       .started = std::string(run.deps_message),
       .run = [&env, &work, &run, &built]() -> StepResult {
         if (auto r = uv_pip_install_runtime(env.state, built.uv, work, built.interpreter, run.extras); !r)
           return step_error(r.error());
         return {};
       }},
      {.name = "post-install",
       .run = [&env, &work, &built]() -> StepResult {
         if (auto r = run_runtime_post_install(env.state, built.interpreter, work); !r) return step_error(r.error());
         return {};
       }},
  };
}

}  // namespace pelmor::setup
