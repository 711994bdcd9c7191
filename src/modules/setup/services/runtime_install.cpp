#include "modules/setup/services/runtime_install.hpp"

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "modules/setup/services/release_folders.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/runtime_packages.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_settings.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

namespace {

Status cancelled_before(const ProgressSink& sink, std::string_view step) {
  return step_failed(sink, step, std::string(SETUP_CANCELLED_TEXT));
}

// The common end of an install and a repair: the packages are built in `work`, which then takes the
// runtime folder's place (when it is another folder), and the markers record the new runtime.
Status build_runtime(SetupEnv& env, const SetupPaths& p, const ProgressSink& sink, const fs::path& work,
                     ReleaseGuard& release, const PackageRun& packages, OldRuntimeMarkers old_markers,
                     const std::optional<std::string>& downloaded_from) {
  PELMOR_TRY_VOID(install_packages(env, p, work, sink, packages));
  if (env.state.tools.cancel_requested()) return cancelled_before(sink, "post-install");
  if (work != p.runtime_dir) {
    if (old_markers.extras) PELMOR_TRY_VOID(remove_marker(p.extras_marker, "desktop extras marker"));
    if (old_markers.commit) PELMOR_TRY_VOID(remove_marker(p.commit_marker, "commit marker"));
    if (auto r = swap_in_release(p, work); !r) return step_failed(sink, "post-install", r.error());
    release.keep();
  }
  emit_setup_progress(sink, "protobuf", "success", "Using protobuf bindings bundled with lerobot-robot-tandrell");
  if (auto r = write_marker(p.setup_marker); !r) {
    return std::unexpected(fmt::format("Failed to write setup marker: {}", r.error()));
  }
  write_installed_release_marker(*env.http, p.setup_dir, p.runtime_dir, downloaded_from);
  env.app.base_dir().set(p.app_data);
  emit_setup_progress(sink, "complete", "success", "Setup complete");
  return {};
}

}  // namespace

Status install_runtime(SetupEnv& env, const ProgressSink& sink, const std::optional<std::string>& archive_url,
                       bool replace, const std::optional<std::string>& known_digest,
                       std::optional<std::uint64_t> known_size, const std::string& named_by) {
  auto paths = setup_paths(env.app);
  if (!paths) return std::unexpected(paths.error());
  const SetupPaths& p = *paths;

  if (!replace && path_exists(p.setup_marker) && probe_executable(p.interpreter)) {
    env.app.base_dir().set(p.app_data);
    return {};
  }
  if (auto ec = create_dir_all(p.setup_dir)) {
    return std::unexpected(fmt::format("Failed to create setup directory: {}", os_error_text(ec)));
  }
  remove_setup_leftovers(p);

  // Where this run builds the runtime: the folder in place when it continues an unfinished one, else
  // a release folder of its own that takes the runtime's place at the end.
  fs::path work = p.runtime_dir;
  ReleaseGuard release;
  std::optional<std::string> downloaded_from;
  if (!replace && path_exists(p.runtime_dir)) {
    emit_setup_progress(sink, "download", "success", "lerobot-pelmor already present");
    emit_setup_progress(sink, "extract", "success", "lerobot-pelmor already extracted");
    // An install resumed in place: the release it unpacked, not the newest one published.
    if (auto source = read_file(p.runtime_dir / ARCHIVE_SOURCE_FILE, 4096)) {
      if (std::string text = trim_unicode(*source); !text.empty() && is_valid_utf8(text))
        downloaded_from = std::move(text);
    }
  } else {
    emit_setup_progress(sink, "download", "started", "Downloading lerobot-pelmor");
    std::string url;
    if (archive_url)
      url = *archive_url;
    else if (auto v = env_text("TANDRELL_LEROBOT_ZIP_URL"))
      url = *v;
    else
      url = default_runtime_zip_url();
    if (trim_unicode(url).empty()) {
      emit_setup_progress(sink, "download", "error", "Missing lerobot-pelmor zip URL");
      return std::unexpected(std::string("TANDRELL_LEROBOT_ZIP_URL is not set. Provide a zip URL for lerobot-pelmor."));
    }
    if (auto ec = create_dir_all(p.modules_root)) {
      return std::unexpected(fmt::format("Failed to create install root: {}", os_error_text(ec)));
    }
    DownloadLimits limits = archive_limits(known_size);
    if (archive_url) limits.named_by = named_by;
    if (auto r = download_runtime_archive(env.state, *env.http, url, p.archive, limits); !r)
      return step_failed(sink, "download", r.error());
    downloaded_from = url;
    emit_setup_progress(sink, "download", "success");
    if (auto r = verify_runtime_archive(*env.http, sink, url, p.archive, known_digest); !r) {
      // An archive that is not the published one is of no use to a later run: it goes at once.
      std::error_code removed;
      fs::remove(p.archive, removed);
      return step_failed(sink, "verify", r.error());
    }

    emit_setup_progress(sink, "extract", "started", "Extracting lerobot-pelmor");
    // Unpacked beside the runtime folder (same file system), so a failed or interrupted extraction
    // never leaves a half runtime that looks installed.
    const fs::path staging = p.modules_root / fmt::format(".lerobot-pelmor.partial-{}", unique_suffix());
    ReleaseGuard staged;
    staged.hold(staging);
    if (auto ec = create_dir_all(staging)) {
      return step_failed(sink, "extract",
                         fmt::format("Failed to create directory {}: {}", lossy_path_text(staging), os_error_text(ec)));
    }
    if (auto r = extract_zip_archive(p.archive, staging, env.limits); !r)
      return step_failed(sink, "extract", r.error());
    emit_setup_progress(sink, "extract", "success");
    const fs::path unpacked = staging / RUNTIME_DIR_NAME;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(unpacked, ec))) {
      emit_setup_progress(sink, "extract", "error", "lerobot-pelmor folder not found after extract");
      return std::unexpected(
          fmt::format("lerobot-pelmor not found after extracting zip into {}", lossy_path_text(p.modules_root)));
    }
    if (auto r = check_unpacked_tree(unpacked); !r) return step_failed(sink, "extract", r.error());
    work = new_release_dir(p);
    fs::rename(unpacked, work, ec);
    if (ec) {
      return step_failed(
          sink, "extract",
          fmt::format("Failed to move lerobot-pelmor into {}: {}", lossy_path_text(p.modules_root), os_error_text(ec)));
    }
    release.hold(work);
    // The archive the release came from goes with the release folder, so an install that a kill
    // cuts short after the swap still names this release when it is resumed.
    if (auto ec = replace_file_durably(work / ARCHIVE_SOURCE_FILE, http::redact_url(url)))
      return step_failed(sink, "extract",
                         fmt::format("Failed to write {}: {}", ARCHIVE_SOURCE_FILE, os_error_text(ec)));
  }
  const PackageRun packages{.uv_message = "Installing uv runtime",
                            .fresh_venv = true,
                            .tool_error_events = true,
                            .deps_message = "Installing Tandrell desktop runtime",
                            .extras = "tandrell-desktop"};
  // A replaced runtime takes its extras and the release it named along.
  return build_runtime(env, p, sink, work, release, packages, OldRuntimeMarkers{.extras = replace, .commit = replace},
                       downloaded_from);
}

Status repair_runtime(SetupEnv& env, const ProgressSink& sink) {
  auto paths = setup_paths(env.app);
  if (!paths) return std::unexpected(paths.error());
  const SetupPaths& p = *paths;
  if (!path_exists(p.runtime_dir)) return install_runtime(env, sink, std::nullopt);
  if (auto ec = create_dir_all(p.setup_dir)) {
    return std::unexpected(fmt::format("Failed to create setup directory: {}", os_error_text(ec)));
  }
  remove_setup_leftovers(p);
  emit_setup_progress(sink, "download", "success", "lerobot-pelmor already present");
  emit_setup_progress(sink, "extract", "success", "lerobot-pelmor already extracted");
  // A development checkout is repaired where it is; an installed runtime is rebuilt in a release
  // folder of its own (a fresh virtual environment) and swapped in once it works.
  fs::path work = p.runtime_dir;
  ReleaseGuard release;
  if (!directory::is_development_build()) {
    work = new_release_dir(p);
    release.hold(work);
    if (auto r = copy_runtime_tree(p.runtime_dir, work); !r) return step_failed(sink, "extract", r.error());
  }
  const PackageRun packages{.uv_message = "Preparing uv runtime",
                            .fresh_venv = false,
                            .tool_error_events = false,
                            .deps_message = "Refreshing Tandrell desktop runtime",
                            .extras = "tandrell-desktop"};
  // A rebuilt release has an environment without the extras; the release it names is the same.
  return build_runtime(env, p, sink, work, release, packages, OldRuntimeMarkers{.extras = true, .commit = false},
                       std::nullopt);
}

}  // namespace pelmor::setup
