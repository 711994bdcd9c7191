#include "modules/setup/services/runtime_install.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "modules/setup/services/release_folders.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/runtime_packages.hpp"
#include "modules/setup/services/setup_steps.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;
using Status = Result<void>;

namespace {

// What the steps of one install or repair hand each other.
struct RuntimeWork {
  explicit RuntimeWork(fs::path in_place) : work(std::move(in_place)) {}
  fs::path work;  // where the runtime is built: the runtime folder, or a release folder of its own
  ReleaseGuard release;
  fs::path staging;                    // where the archive is unpacked
  std::optional<ReleaseGuard> staged;  // which goes once its runtime is placed
  std::string url;
  std::optional<std::string> downloaded_from;
  BuiltPackages built;
};

Status prepare_setup_dir(const SetupPaths& p) {
  if (auto ec = create_dir_all(p.setup_dir)) {
    return std::unexpected(fmt::format("Failed to create setup directory: {}", os_error_text(ec)));
  }
  remove_setup_leftovers(p);
  return {};
}

// A runtime in place is kept: nothing to download or unpack.
void add_present_steps(std::vector<SetupStep>& steps) {
  steps.push_back({.name = "download", .success = "lerobot-pelmor already present"});
  steps.push_back({.name = "extract", .success = "lerobot-pelmor already extracted"});
}

// The archive downloaded, verified, unpacked beside the runtime folder and placed in a release folder
// of its own.
void add_archive_steps(std::vector<SetupStep>& steps, SetupEnv& env, const SetupOperation& op, const SetupPaths& p,
                       const ProgressSink& sink, const ArchiveChoice& archive, RuntimeWork& w) {
  steps.push_back({.name = "download", .started = "Downloading lerobot-pelmor", .run = [&]() -> StepResult {
                     w.url = archive.url ? *archive.url : op.sources.archive_address();
                     if (trim_unicode(w.url).empty()) {
                       return step_error("Missing lerobot-pelmor zip URL",
                                         "TANDRELL_LEROBOT_ZIP_URL is not set. Provide a zip URL for lerobot-pelmor.");
                     }
                     if (auto ec = create_dir_all(p.modules_root))
                       return quiet_error(fmt::format("Failed to create install root: {}", os_error_text(ec)));
                     DownloadLimits limits = archive_limits(archive.size);
                     limits.connect = op.sources.request_limit;
                     if (archive.url) limits.named_by = archive.named_by;
                     if (auto r = download_runtime_archive(env.state, *env.http, w.url, p.archive, limits); !r)
                       return step_error(r.error());
                     w.downloaded_from = w.url;
                     return {};
                   }});
  // Its events depend on the digests that exist.
  steps.push_back(
      {.name = "verify", .says_success = false, .run = [&]() -> StepResult {
         const std::string named_by = archive.url ? archive.named_by : std::string();
         if (auto r = verify_runtime_archive(*env.http, op.sources, sink, w.url, p.archive, archive.digest, named_by);
             !r) {
           // An archive that is not the published one is of no use to a later run: it goes at once.
           std::error_code removed;
           fs::remove(p.archive, removed);
           return step_error(r.error());
         }
         return {};
       }});
  // Unpacked beside the runtime folder (same file system), so a failed or interrupted extraction
  // never leaves a half runtime that looks installed.
  steps.push_back({.name = "extract", .started = "Extracting lerobot-pelmor", .run = [&]() -> StepResult {
                     w.staging = p.modules_root / fmt::format(".lerobot-pelmor.partial-{}", unique_suffix());
                     w.staged.emplace().hold(w.staging);
                     if (auto ec = create_dir_all(w.staging)) {
                       return step_error(fmt::format("Failed to create directory {}: {}", lossy_path_text(w.staging),
                                                     os_error_text(ec)));
                     }
                     if (auto r = extract_zip_archive(p.archive, w.staging, env.limits); !r)
                       return step_error(r.error());
                     return {};
                   }});
  steps.push_back({.name = "extract", .says_success = false, .run = [&]() -> StepResult {
                     const fs::path unpacked = w.staging / RUNTIME_DIR_NAME;
                     std::error_code ec;
                     if (!fs::is_directory(fs::symlink_status(unpacked, ec))) {
                       return step_error("lerobot-pelmor folder not found after extract",
                                         fmt::format("lerobot-pelmor not found after extracting zip into {}",
                                                     lossy_path_text(p.modules_root)));
                     }
                     if (auto r = check_unpacked_tree(unpacked); !r) return step_error(r.error());
                     w.work = new_release_dir(p);
                     fs::rename(unpacked, w.work, ec);
                     if (ec) {
                       return step_error(fmt::format("Failed to move lerobot-pelmor into {}: {}",
                                                     lossy_path_text(p.modules_root), os_error_text(ec)));
                     }
                     w.release.hold(w.work);
                     // The archive the release came from goes with the release folder, so an install
                     // that a kill cuts short after the swap still names this release when it is resumed.
                     if (auto ec = replace_file_durably(w.work / ARCHIVE_SOURCE_FILE, http::redact_url(w.url)))
                       return step_error(fmt::format("Failed to write {}: {}", ARCHIVE_SOURCE_FILE, os_error_text(ec)));
                     w.staged.reset();
                     return {};
                   }});
}

// The common end of an install and a repair: the packages are built in the work folder, which then
// takes the runtime folder's place (when it is another folder), and the markers record the new runtime.
void add_build_steps(std::vector<SetupStep>& steps, SetupEnv& env, const SetupOperation& op, const SetupPaths& p,
                     const ProgressSink& sink, const PackageRun& packages, OldRuntimeMarkers old_markers,
                     RuntimeWork& w) {
  for (auto& step : package_steps(env, p, w.work, sink, packages, w.built)) steps.push_back(std::move(step));
  steps.push_back({.name = "post-install", .says_success = false, .run = [&env, &p, old_markers, &w]() -> StepResult {
                     if (env.state.tools.cancel_requested()) return step_error(std::string(SETUP_CANCELLED_TEXT));
                     if (w.work == p.runtime_dir) return {};
                     if (old_markers.extras) {
                       if (auto r = remove_marker(p.extras_marker, "desktop extras marker"); !r)
                         return quiet_error(r.error());
                     }
                     if (old_markers.commit) {
                       if (auto r = remove_marker(p.commit_marker, "commit marker"); !r) return quiet_error(r.error());
                     }
                     if (auto r = swap_in_release(p, w.work); !r) return step_error(r.error());
                     w.release.keep();
                     return {};
                   }});
  steps.push_back({.name = "protobuf", .success = "Using protobuf bindings bundled with lerobot-robot-tandrell"});
  steps.push_back({.name = "complete", .success = "Setup complete", .run = [&env, &op, &p, &w]() -> StepResult {
                     if (auto r = write_marker(p.setup_marker); !r)
                       return quiet_error(fmt::format("Failed to write setup marker: {}", r.error()));
                     write_installed_release_marker(*env.http, op.sources, p.setup_dir, p.runtime_dir,
                                                    w.downloaded_from);
                     env.app.base_dir().set(p.app_data);
                     return {};
                   }});
}

}  // namespace

std::optional<std::string> archive_source_of(const fs::path& runtime_dir) {
  if (auto source = read_file(runtime_dir / ARCHIVE_SOURCE_FILE, 4096)) {
    if (std::string text = trim_unicode(*source); !text.empty() && is_valid_utf8(text)) return text;
  }
  return std::nullopt;
}

void record_missing_release(SetupEnv& env, const ReleaseSources& sources, const SetupPaths& p) {
  if (path_exists(p.commit_marker)) return;
  // Only a runtime that names the archive it came from says which release it is.
  if (auto source = archive_source_of(p.runtime_dir))
    write_installed_release_marker(*env.http, sources, p.setup_dir, p.runtime_dir, source);
}

Status install_runtime(SetupEnv& env, const SetupOperation& op, const SetupPaths& p, const ProgressSink& sink,
                       const ArchiveChoice& archive, bool replace) {
  if (!replace && path_exists(p.setup_marker) && probe_executable(p.interpreter)) {
    env.app.base_dir().set(p.app_data);
    return {};
  }
  if (auto r = prepare_setup_dir(p); !r) return r;

  // Where this run builds the runtime: the folder in place when it continues an unfinished one, else
  // a release folder of its own that takes the runtime's place at the end.
  RuntimeWork w(p.runtime_dir);
  std::vector<SetupStep> steps;
  if (!replace && path_exists(p.runtime_dir)) {
    add_present_steps(steps);
    // An install resumed in place: the release it unpacked, not the newest one published.
    w.downloaded_from = archive_source_of(p.runtime_dir);
  } else {
    add_archive_steps(steps, env, op, p, sink, archive, w);
  }
  const PackageRun packages{.uv_message = "Installing uv runtime",
                            .fresh_venv = true,
                            .tool_error_events = true,
                            .deps_message = "Installing Tandrell desktop runtime",
                            .extras = "tandrell-desktop"};
  // A replaced runtime takes its extras and the release it named along.
  add_build_steps(steps, env, op, p, sink, packages, OldRuntimeMarkers{.extras = replace, .commit = replace}, w);
  return run_setup_steps(sink, steps);
}

Status repair_runtime(SetupEnv& env, const SetupOperation& op, const SetupPaths& p, const ProgressSink& sink) {
  if (!path_exists(p.runtime_dir)) return install_runtime(env, op, p, sink, {}, false);
  if (auto r = prepare_setup_dir(p); !r) return r;
  RuntimeWork w(p.runtime_dir);
  std::vector<SetupStep> steps;
  add_present_steps(steps);
  // A development checkout is repaired where it is; an installed runtime is rebuilt in a release
  // folder of its own (a fresh virtual environment) and swapped in once it works.
  if (!directory::is_development_build()) {
    steps.push_back({.name = "extract", .says_success = false, .run = [&p, &w]() -> StepResult {
                       w.work = new_release_dir(p);
                       w.release.hold(w.work);
                       if (auto r = copy_runtime_tree(p.runtime_dir, w.work); !r) return step_error(r.error());
                       return {};
                     }});
  }
  const PackageRun packages{.uv_message = "Preparing uv runtime",
                            .fresh_venv = false,
                            .tool_error_events = false,
                            .deps_message = "Refreshing Tandrell desktop runtime",
                            .extras = "tandrell-desktop"};
  // A rebuilt release has an environment without the extras; the release it names is the same.
  add_build_steps(steps, env, op, p, sink, packages, OldRuntimeMarkers{.extras = true, .commit = false}, w);
  return run_setup_steps(sink, steps);
}

}  // namespace pelmor::setup
