#include "modules/setup/services/runtime_setup.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/env.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "modules/setup/services/setup_paths.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

namespace {

// An operation that changes the runtime: one at a time, with a cancel of its own, after what killed
// runs left behind is cleared.
std::unique_lock<std::mutex> begin_setup_operation(SetupEnv& env) {
  std::unique_lock lock(env.state.operation);
  env.state.tools.reset_cancel();
  if (auto p = setup_paths(env.app)) remove_setup_leftovers(*p);
  return lock;
}

// How an operation's install, repair or extras run ended: a cancelled one reads as cancelled, and a
// failure goes to the setup error log.
Status settle_outcome(SetupEnv& env, Status r) {
  if (!r && env.state.tools.cancel_requested()) r = std::unexpected(std::string(SETUP_CANCELLED_TEXT));
  if (!r) append_setup_error_log(env.app, r.error());
  return r;
}

}  // namespace

Status ensure_runtime_setup(SetupEnv& env, bool force) {
  const auto lock = begin_setup_operation(env);
  const ProgressSink sink = setup_progress_sink(env.state.desktop, env.app.events());
  auto check = check_runtime_setup(env.app);
  const bool installed = check && check->installed;
  if (installed && !force) {
    emit_setup_progress(sink, "complete", "success", "Setup already complete");
    return {};
  }
  return settle_outcome(env, installed ? repair_runtime(env, sink) : install_runtime(env, sink, std::nullopt));
}

Status reinstall_newest_runtime(SetupEnv& env) {
  const auto lock = begin_setup_operation(env);
  const ProgressSink sink = setup_progress_sink(env.state.desktop, env.app.events());
  auto latest = fetch_latest_runtime_tag(*env.http);
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return std::unexpected(std::string("No valid pelmor/* semantic-version tag was found"));
  const TagEntry newest = **latest;
  const bool dev = directory::is_development_build();

  std::string archive_url;
  std::optional<std::string> manifest_digest;
  std::optional<std::uint64_t> manifest_size;
  std::string manifest_source;
  if (!dev) {
    auto manifest = fetch_runtime_release_metadata(*env.http);
    if (!manifest) return std::unexpected(manifest.error());
    if (!*manifest) return std::unexpected(std::string("latest.json is missing modules.lerobot-pelmor"));
    const RuntimeReleaseMetadata& m = **manifest;
    auto override_url = env_text("TANDRELL_LEROBOT_ZIP_URL");
    if (!m.tag) return std::unexpected(std::string("latest.json is missing modules.lerobot-pelmor.tag"));
    if (*m.tag != newest.name) {
      return std::unexpected(fmt::format(
          "Newest lerobot-pelmor runtime tag {} has not been published in latest.json yet (manifest has {}).",
          newest.name, *m.tag));
    }
    if (override_url && !trim_unicode(*override_url).empty()) {
      archive_url = trim_unicode(*override_url);
    } else if (m.zip_url) {
      archive_url = *m.zip_url;
      manifest_digest = m.sha256;  // the manifest's digest and size name its own archive only
      manifest_size = m.size;
      manifest_source = m.source;
    } else
      return std::unexpected(std::string("latest.json is missing modules.lerobot-pelmor.zip_url"));
    auto archive_tag = release_tag_from_zip_url(archive_url);
    if (!archive_tag) {
      return std::unexpected(
          fmt::format("lerobot-pelmor runtime archive URL does not identify a pelmor release tag: {}",
                      http::redact_url(archive_url)));
    }
    if (*archive_tag != newest.name) {
      return std::unexpected(fmt::format("lerobot-pelmor runtime archive is for {}, but the newest release is {}.",
                                         *archive_tag, newest.name));
    }
  }
  auto paths = setup_paths(env.app);
  if (!paths) return std::unexpected(paths.error());
  const SetupPaths& p = *paths;

  Status r;
  if (dev) {
    emit_setup_progress(sink, "reset", "started",
                        fmt::format("Checking out newest lerobot-pelmor runtime tag {}", newest.name));
    if (!p.modules_root.has_parent_path()) {
      return std::unexpected(fmt::format("Unable to resolve app repository from {}", lossy_path_text(p.modules_root)));
    }
    const fs::path repo = p.modules_root.parent_path();
    PELMOR_TRY_VOID(run_git_step(env.state, {"submodule", "update", "--init", "--checkout", "modules/lerobot-pelmor"},
                                 repo, "git restore app-pinned lerobot-pelmor runtime"));
    PELMOR_TRY_VOID(run_git_step(env.state, {"fetch", "--tags", "--prune"}, p.runtime_dir, "git fetch tags"));
    const bool contained = newest.commit && git_is_ancestor_of_head(p.runtime_dir, *newest.commit) == Ancestry::Yes;
    if (!contained) {
      PELMOR_TRY_VOID(run_git_step(env.state, {"checkout", "--detach", "--force", newest.name}, p.runtime_dir,
                                   "git checkout newest pelmor tag"));
    }
    PELMOR_TRY_VOID(remove_all_markers(p));
    emit_setup_progress(sink, "reset", "success", "Reset complete. Reinstalling modules.");
    r = repair_runtime(env, sink);
  } else {
    emit_setup_progress(sink, "reset", "started",
                        fmt::format("Installing newest lerobot-pelmor runtime tag {}", newest.name));
    // The working runtime and its markers stay until the new archive is downloaded, verified and
    // unpacked; the installation swaps them then.
    emit_setup_progress(sink, "reset", "success", "Reset complete. Reinstalling modules.");
    r = install_runtime(env, sink, archive_url, true, manifest_digest, manifest_size, manifest_source);
  }
  return settle_outcome(env, std::move(r));
}

void run_desktop_runtime_action(SetupEnv& env, const std::string& action, bool force) {
  const std::uint64_t task = next_setup_task_number(env.state);
  Status r;
  try {
    r = action == "update" ? reinstall_newest_runtime(env) : ensure_runtime_setup(env, force);
  } catch (const std::exception& e) {
    r = std::unexpected(setup_task_panicked(task, e.what()));
  } catch (...) {
    r = std::unexpected(setup_task_panicked(task, nullptr));
  }
  env.state.desktop.finish(as_task_outcome(std::move(r), task));
}

std::uint64_t next_setup_task_number(SetupState& state) { return state.next_task++; }

std::string setup_task_cancelled(std::uint64_t task) {
  return fmt::format("Setup task failed: task {} was cancelled", task);
}

std::string setup_task_panicked(std::uint64_t task, const char* what) {
  if (what == nullptr) return fmt::format("Setup task failed: task {} panicked", task);
  return fmt::format("Setup task failed: task {} panicked with message {}", task, debug_quote(what));
}

Status as_task_outcome(Status r, std::uint64_t task) {
  if (!r && r.error() == SETUP_CANCELLED_TEXT) return std::unexpected(setup_task_cancelled(task));
  return r;
}

Status install_desktop_extras(SetupEnv& env) {
  const auto lock = begin_setup_operation(env);
  const ProgressSink sink = desktop_extras_progress_sink(env.app.events());
  auto run = [&]() -> Status {
    auto paths = setup_paths(env.app);
    if (!paths) return std::unexpected(paths.error());
    const SetupPaths& p = *paths;
    if (!path_exists(p.runtime_dir)) {
      return step_failed(sink, "check", "lerobot-pelmor not found. Run the initial setup first.");
    }
    if (auto ec = create_dir_all(p.setup_dir)) {
      return std::unexpected(fmt::format("Failed to create setup directory: {}", os_error_text(ec)));
    }
    const PackageRun packages{.uv_message = "Preparing uv runtime",
                              .fresh_venv = false,
                              .tool_error_events = true,
                              .deps_message = "Installing Tandrell desktop AI modules",
                              .extras = "tandrell-desktop,xvla"};
    const auto built = install_packages(env, p, p.runtime_dir, sink, packages);
    if (!built) return std::unexpected(built.error());
    const fs::path& py = built->interpreter;
    emit_setup_progress(sink, "xvla", "started", "Verifying XVLA bindings");
    if (auto first = check_python_import(py); first) {
      emit_setup_progress(sink, "xvla", "success");
    } else {
      emit_setup_progress(sink, "xvla", "started",
                          fmt::format("Transformers import failed; repairing the XVLA dependency. {}", first.error()));
      if (auto r = run_setup_tool(env.state, built->uv,
                                  {"pip", "install", "--python", py.string(), "--reinstall-package", "transformers",
                                   "transformers>=5.4.0,<5.6.0"},
                                  p.runtime_dir, "uv pip reinstall XVLA transformers dependency");
          !r) {
        return step_failed(sink, "xvla", r.error());
      }
      if (auto second = check_python_import(py); !second) {
        return step_failed(sink, "xvla",
                           fmt::format("XVLA bindings are still unavailable after reinstalling {}. {}",
                                       "transformers>=5.4.0,<5.6.0", second.error()));
      }
      emit_setup_progress(sink, "xvla", "success");
    }
    if (auto r = write_marker(p.extras_marker); !r) {
      return std::unexpected(fmt::format("Failed to write desktop extras marker: {}", r.error()));
    }
    emit_setup_progress(sink, "complete", "success", "Desktop AI modules installed");
    return {};
  };
  return settle_outcome(env, run());
}

std::expected<ModulesCheckResult, std::string> check_desktop_extras(SetupEnv& env) {
  auto paths = setup_paths(env.app);
  if (!paths) return std::unexpected(paths.error());
  ModulesCheckResult r;
  if (!path_exists(paths->runtime_dir)) r.missing.emplace_back("modules/lerobot-pelmor");
  if (!probe_executable(paths->interpreter)) r.missing.emplace_back("lerobot-pelmor/.venv");
  if (!path_exists(paths->extras_marker)) r.missing.emplace_back("desktop extras marker");
  if (probe_executable(paths->interpreter) && !check_python_import(paths->interpreter)) {
    r.missing.emplace_back("xvla bindings");
  }
  r.installed = r.missing.empty();
  return r;
}

}  // namespace pelmor::setup
