/*
 * Runs the operations that install, repair, reinstall and extend the desktop runtime, and reports
 * whether the extras are in place. An operation first drops an old cancel and clears leftovers,
 * then picks its work from the state of the runtime and the kind of build, and sends progress to a
 * sink as its steps run. The outcome of the main work passes through `settle_outcome`, which gives
 * cancelled runs one fixed text. The background action relies on that text to name its task as
 * cancelled when it closes the desktop operation.
 */
#include "modules/setup/services/runtime_setup.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "command/command_table.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_steps.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;
using Status = Result<void>;

namespace {

// An operation that changes the runtime starts with a cancel of its own, after what killed runs left
// behind is cleared.
void begin_setup_operation(SetupEnv& env, const SetupOperation& op) {
  // A cancel left from an earlier run would make `settle_outcome` report any later failure as a
  // cancellation.
  env.state.tools.reset_cancel();
  // Folders that could not be resolved are passed over here; the operation itself returns that
  // error afterwards.
  if (op.paths) remove_setup_leftovers(*op.paths);
}

// How an operation's install, repair or extras run ended: a cancelled one reads as cancelled, and a
// failure goes to the setup error log.
Status settle_outcome(SetupEnv& env, Status r) {
  // Only a failure is reworded: a run that finished before the cancel took effect stays a success.
  // A stopped tool fails with an error of its own, so the text is replaced before it is logged,
  // and `as_task_outcome` later compares against exactly this text.
  if (!r && env.state.tools.cancel_requested()) r = std::unexpected(std::string(SETUP_CANCELLED_TEXT));
  if (!r) append_setup_error_log(env.app, r.error());
  return r;
}

// The newest release as the reset installs it: its tag and, in an installed build, the archive the
// manifest publishes for it (or the one the operation's setting names), which must be of that tag.
struct NewestRelease {
  TagEntry tag;
  // Left empty in a development build, which gets the release through git.
  ArchiveChoice archive;
};

// Fails unless the tag list, the manifest and the archive's address agree on one release. With
// `pelmor/0.5.0` as the newest tag and `pelmor/0.4.0` in the manifest it returns an error instead
// of installing the older one.
Result<NewestRelease> find_newest_release(SetupEnv& env, const SetupOperation& op, bool dev) {
  auto latest = fetch_latest_runtime_tag(*env.http, op.sources);
  PELMOR_TRY_VOID(latest);
  // Two layers: the outer result failed if the tags could not be fetched, while an empty inner
  // value means the fetch worked but held no usable tag.
  if (!*latest) return std::unexpected(std::string("No valid pelmor/* semantic-version tag was found"));
  NewestRelease newest{**latest, {}};
  if (dev) return newest;
  auto manifest = fetch_runtime_release_metadata(*env.http, op.sources);
  PELMOR_TRY_VOID(manifest);
  if (!*manifest) return std::unexpected(std::string("latest.json is missing modules.lerobot-pelmor"));
  const RuntimeReleaseMetadata& m = **manifest;
  if (!m.tag) return std::unexpected(std::string("latest.json is missing modules.lerobot-pelmor.tag"));
  if (*m.tag != newest.tag.name) {
    return std::unexpected(
        fmt::format("Newest lerobot-pelmor runtime tag {} has not been published in latest.json yet (manifest has {}).",
                    newest.tag.name, *m.tag));
  }
  const auto& setting = op.sources.archive_url_setting;
  // A setting of blanks counts as unset. One that is set wins over the manifest's address and
  // leaves digest, size and `named_by` empty.
  if (setting && !trim_unicode(*setting).empty()) {
    newest.archive.url = trim_unicode(*setting);
  } else if (m.zip_url) {
    newest.archive.url = *m.zip_url;
    newest.archive.digest = m.sha256;  // the manifest's digest and size name its own archive only
    newest.archive.size = m.size;
    newest.archive.named_by = m.source;
  } else {
    return std::unexpected(std::string("latest.json is missing modules.lerobot-pelmor.zip_url"));
  }
  // Checked for both sources, as a setting may point at any release. An address that names no tag
  // is refused too, because its release could not be told.
  auto archive_tag = release_tag_from_zip_url(*newest.archive.url);
  if (!archive_tag) {
    return std::unexpected(fmt::format("lerobot-pelmor runtime archive URL does not identify a pelmor release tag: {}",
                                       http::redact_url(*newest.archive.url)));
  }
  if (*archive_tag != newest.tag.name) {
    return std::unexpected(fmt::format("lerobot-pelmor runtime archive is for {}, but the newest release is {}.",
                                       *archive_tag, newest.tag.name));
  }
  return newest;
}

// A development checkout is reset to the newest tag in place; its markers go with its old state.
StepResult check_out_newest(SetupEnv& env, const SetupPaths& p, const TagEntry& newest) {
  if (!p.modules_root.has_parent_path()) {
    return quiet_error(fmt::format("Unable to resolve app repository from {}", lossy_path_text(p.modules_root)));
  }
  const fs::path repo = p.modules_root.parent_path();
  const auto git = [&](std::vector<std::string> args, const fs::path& dir, std::string_view what) -> StepResult {
    if (auto r = run_git_step(env.state, std::move(args), dir, what); !r) return quiet_error(r.error());
    return {};
  };
  // Goes first so that the runtime's folder is a checkout the next commands can run in; the path
  // is relative to the app's repository, hence `repo` as the folder.
  PELMOR_TRY_VOID(git({"submodule", "update", "--init", "--checkout", "modules/lerobot-pelmor"}, repo,
                      "git restore app-pinned lerobot-pelmor runtime"));
  // The ancestry test and the checkout below need the tag and its commit in the local repository.
  PELMOR_TRY_VOID(git({"fetch", "--tags", "--prune"}, p.runtime_dir, "git fetch tags"));
  // A HEAD that already includes the newest tag stays where it is: if the app pins a commit two
  // after the tag, a checkout would step back. An unknown commit, or any answer but Yes, leads to
  // the checkout, whose `--force` discards local changes to tracked files.
  const bool contained = newest.commit && git_is_ancestor_of_head(p.runtime_dir, *newest.commit) == Ancestry::Yes;
  if (!contained) {
    PELMOR_TRY_VOID(
        git({"checkout", "--detach", "--force", newest.name}, p.runtime_dir, "git checkout newest pelmor tag"));
  }
  // Comes after the git commands, so that a failure in one of them leaves the markers in place.
  if (auto r = remove_all_markers(p); !r) return quiet_error(r.error());
  return {};
}

}  // namespace

// An installed runtime is left alone without `force` and repaired with it; one that is not
// installed gets a full install either way, from the operation's own archive address since the
// choice passed is empty.
Status ensure_runtime_setup(SetupEnv& env, const SetupOperation& op, bool force) {
  begin_setup_operation(env, op);
  const ProgressSink sink = setup_progress_sink(env.state.desktop, env.app.events());
  if (!op.paths) return settle_outcome(env, std::unexpected(op.paths.error()));
  const SetupPaths& p = *op.paths;
  const bool installed = check_runtime_setup(p).installed;
  if (installed && !force) {
    record_missing_release(env, op.sources, p);
    // A table of one step without work, there to send the closing event a caller waits for after a
    // real install as well.
    const SetupStep done[] = {{.name = "complete", .success = "Setup already complete"}};
    return run_setup_steps(sink, done);
  }
  return settle_outcome(env,
                        installed ? repair_runtime(env, op, p, sink) : install_runtime(env, op, p, sink, {}, false));
}

// The newest release is settled before anything is changed, so a failed lookup leaves the runtime
// as it was. A development build then checks the tag out and repairs in place; an installed one
// replaces its folder from the archive found.
Status reinstall_newest_runtime(SetupEnv& env, const SetupOperation& op) {
  begin_setup_operation(env, op);
  const ProgressSink sink = setup_progress_sink(env.state.desktop, env.app.events());
  const bool dev = directory::is_development_build();
  auto newest = find_newest_release(env, op, dev);
  PELMOR_TRY_VOID(newest);
  PELMOR_TRY_VOID(op.paths);
  const SetupPaths& p = *op.paths;
  // An installed build's working runtime and its markers stay until the new archive is downloaded,
  // verified and unpacked; the installation swaps them then.
  const SetupStep reset[] = {
      {.name = "reset",
       .started = dev ? fmt::format("Checking out newest lerobot-pelmor runtime tag {}", newest->tag.name)
                      : fmt::format("Installing newest lerobot-pelmor runtime tag {}", newest->tag.name),
       .success = "Reset complete. Reinstalling modules.",
       .run = [&]() -> StepResult { return dev ? check_out_newest(env, p, newest->tag) : StepResult{}; }},
  };
  if (auto r = run_setup_steps(sink, reset); !r) return r;
  return settle_outcome(
      env, dev ? repair_runtime(env, op, p, sink) : install_runtime(env, op, p, sink, newest->archive, true));
}

// "update" reinstalls the newest release and ignores `force`; every other action string means the
// ordinary setup.
void run_desktop_runtime_action(SetupEnv& env, const SetupOperation& op, const std::string& action, bool force) {
  const std::uint64_t task = next_setup_task_number(env.state);
  // The job answers no call: the dispatcher's catch-all guards it here, in the task's words.
  Status r = guarded<void>(
      "desktop_setup_start", [task](const char* what) { return setup_task_panicked(task, what); },
      [&] { return action == "update" ? reinstall_newest_runtime(env, op) : ensure_runtime_setup(env, op, force); });
  // Reached after a normal return and after a guarded exception alike, which is what closes the
  // operation in both cases.
  env.state.desktop.finish(as_task_outcome(std::move(r), task));
}

// Returns the number and then advances it: a counter at 7 gives 7 and stands at 8.
std::uint64_t next_setup_task_number(SetupState& state) { return state.next_task++; }

std::string setup_task_cancelled(std::uint64_t task) {
  return fmt::format("Setup task failed: task {} was cancelled", task);
}

std::string setup_task_panicked(std::uint64_t task, const char* what) {
  return task_panicked_text("Setup task failed", task, what);
}

Status as_task_outcome(Status r, std::uint64_t task) {
  // Compares the whole text, so a failure that merely mentions a cancel passes unchanged. For task
  // 7 the result reads "Setup task failed: task 7 was cancelled".
  if (!r && r.error() == SETUP_CANCELLED_TEXT) return std::unexpected(setup_task_cancelled(task));
  return r;
}

// Adds the extras to the runtime in place, keeping its environment if that works. One table covers
// the check, the package steps, the import test and the marker.
Status install_desktop_extras(SetupEnv& env, const SetupOperation& op) {
  begin_setup_operation(env, op);
  const ProgressSink sink = desktop_extras_progress_sink(env.app.events());
  // A lambda, so that its early returns also go through `settle_outcome`.
  auto run = [&]() -> Status {
    PELMOR_TRY_VOID(op.paths);
    const SetupPaths& p = *op.paths;
    const PackageRun packages{.uv_message = "Preparing uv runtime",
                              .fresh_venv = false,
                              .tool_error_events = true,
                              .deps_message = "Installing Tandrell desktop AI modules",
                              .extras = "tandrell-desktop,xvla"};
    // The steps refer to `packages` and `built`, so both have to live until `run_setup_steps`
    // returns.
    BuiltPackages built;
    std::vector<SetupStep> steps;
    steps.push_back({.name = "check", .says_success = false, .run = [&p]() -> StepResult {
                       if (!path_exists(p.runtime_dir))
                         return step_error("lerobot-pelmor not found. Run the initial setup first.");
                       if (auto ec = create_dir_all(p.setup_dir))
                         return quiet_error(fmt::format("Failed to create setup directory: {}", os_error_text(ec)));
                       return {};
                     }});
    for (auto& step : package_steps(env, p, p.runtime_dir, sink, packages, built)) steps.push_back(std::move(step));
    steps.push_back({.name = "xvla", .started = "Verifying XVLA bindings", .run = [&]() -> StepResult {
                       const fs::path& py = built.interpreter;
                       // One repair is tried: import, reinstall, import again. The first failure
                       // is sent as a second "started" event and does not end the step.
                       auto first = check_python_import(py);
                       if (first) return {};
                       emit_setup_progress(
                           sink, "xvla", "started",
                           fmt::format("Transformers import failed; repairing the XVLA dependency. {}", first.error()));
                       // `--reinstall-package` matters when the installed version already fits the
                       // range, as uv would otherwise keep the broken copy. The range admits 5.4.0
                       // and 5.5.3 but not 5.6.0.
                       if (auto r = run_setup_tool(env.state, built.uv,
                                                   {"pip", "install", "--python", py.string(), "--reinstall-package",
                                                    "transformers", "transformers>=5.4.0,<5.6.0"},
                                                   p.runtime_dir, "uv pip reinstall XVLA transformers dependency");
                           !r) {
                         return step_error(r.error());
                       }
                       if (auto second = check_python_import(py); !second) {
                         return step_error(fmt::format("XVLA bindings are still unavailable after reinstalling {}. {}",
                                                       "transformers>=5.4.0,<5.6.0", second.error()));
                       }
                       return {};
                     }});
    // The marker is written last, so a run that fails earlier does not write it.
    steps.push_back({.name = "complete", .success = "Desktop AI modules installed", .run = [&p]() -> StepResult {
                       if (auto r = write_marker(p.extras_marker); !r)
                         return quiet_error(fmt::format("Failed to write desktop extras marker: {}", r.error()));
                       return {};
                     }});
    return run_setup_steps(sink, steps);
  };
  return settle_outcome(env, run());
}

// Collects everything missing instead of stopping at the first gap. Missing parts are a normal
// answer with `installed` false; just unresolved folders make it an error.
Result<ModulesCheckResult> check_desktop_extras(SetupEnv& env) {
  auto paths = setup_paths(env.app);
  PELMOR_TRY_VOID(paths);
  ModulesCheckResult r;
  if (!path_exists(paths->runtime_dir)) r.missing.emplace_back("modules/lerobot-pelmor");
  if (!probe_executable(paths->interpreter)) r.missing.emplace_back("lerobot-pelmor/.venv");
  if (!path_exists(paths->extras_marker)) r.missing.emplace_back("desktop extras marker");
  // The import starts a Python process, so it is tried only with a usable interpreter. A broken
  // environment is thus listed as `.venv` and not also as bindings.
  if (probe_executable(paths->interpreter) && !check_python_import(paths->interpreter)) {
    r.missing.emplace_back("xvla bindings");
  }
  r.installed = r.missing.empty();
  return r;
}

}  // namespace pelmor::setup
