#include "modules/setup/services/runtime_setup.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "command/app_context.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_settings.hpp"
#include "modules/setup/services/uv_provisioning.hpp"
#include "platform/process.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;
using Status = std::expected<void, std::string>;

namespace {

// Emits the step's error event and hands the text back.
std::unexpected<std::string> step_failed(const ProgressSink& sink, std::string_view step, std::string text) {
  emit_setup_progress(sink, step, "error", text);
  return std::unexpected(std::move(text));
}

std::string unique_suffix() {
  // Process-wide by nature: folder names unique within the process (the pid covers the rest).
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter++);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Status remove_marker(const fs::path& marker, std::string_view what) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(marker, ec))) return {};
  if (!fs::remove(marker, ec) && ec)
    return std::unexpected(fmt::format("Failed to remove {}: {}", what, os_error_text(ec)));
  return {};
}

Status remove_all_markers(const SetupPaths& p) {
  PELMOR_TRY_VOID(remove_marker(p.setup_marker, "setup marker"));
  PELMOR_TRY_VOID(remove_marker(p.extras_marker, "desktop extras marker"));
  PELMOR_TRY_VOID(remove_marker(p.commit_marker, "commit marker"));
  return {};
}

// An installed runtime folder is a link to a release folder beside it (".lerobot-pelmor.r-<id>").
// A new runtime is built in a release folder of its own, at the path its virtual environment and
// scripts record for good, and takes over with one rename of the link once every step passed. A kill
// at any moment leaves the old runtime (or, on a first install, none) and leftovers for the next run.
constexpr std::string_view LEFTOVER_PREFIX = ".lerobot-pelmor.";
constexpr std::string_view RELEASE_PREFIX = ".lerobot-pelmor.r-";
constexpr std::string_view ASIDE_PREFIX = ".lerobot-pelmor.old-";

fs::path new_release_dir(const SetupPaths& p) {
  return p.modules_root / fmt::format("{}{}", RELEASE_PREFIX, unique_suffix());
}

// Removed again unless the run keeps it.
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() {
    if (!m_path.empty()) remove_quietly(m_path);
  }
  void hold(fs::path p) { m_path = std::move(p); }
  void keep() { m_path.clear(); }

 private:
  fs::path m_path;
};

void sync_folder(const fs::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

bool starts_with(const fs::path& name, std::string_view prefix) { return name.filename().native().starts_with(prefix); }

}  // namespace

void remove_setup_leftovers(const SetupPaths& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p.runtime_dir, ec);
  std::string keep;
  if (fs::is_symlink(st)) keep = fs::read_symlink(p.runtime_dir, ec).filename().string();
  if (!fs::exists(st)) {
    // A swap cut between its two renames: the old runtime goes back where it was.
    for (const auto& e : fs::directory_iterator(p.modules_root, ec)) {
      if (starts_with(e.path(), ASIDE_PREFIX) && fs::is_directory(fs::symlink_status(e.path(), ec))) {
        std::error_code moved;
        fs::rename(e.path(), p.runtime_dir, moved);
        if (!moved) break;
      }
    }
  }
  std::vector<fs::path> stale;
  for (const auto& e : fs::directory_iterator(p.modules_root, ec)) {
    if (starts_with(e.path(), LEFTOVER_PREFIX) && e.path().filename() != keep) stale.push_back(e.path());
  }
  for (const auto& e : fs::directory_iterator(p.setup_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(fmt::format(".{}.part-", ARCHIVE_FILE)) ||
        (name.starts_with(".lerobot_pelmor_") && name.find(".tmp-") != std::string::npos)) {
      stale.push_back(e.path());
    }
  }
  for (const auto& path : stale) remove_quietly(path);
}

namespace {

// The release folder takes the runtime folder's place in one step; the release it replaces goes.
Status swap_in_release(const SetupPaths& p, const fs::path& release) {
  auto failed = [&](std::string_view cause) {
    return std::unexpected(
        fmt::format("Failed to move lerobot-pelmor into {}: {}", lossy_path_text(p.modules_root), cause));
  };
  std::error_code ec;
  const fs::path link = p.modules_root / fmt::format("{}link-{}", LEFTOVER_PREFIX, unique_suffix());
  fs::create_directory_symlink(release.filename(), link, ec);
  if (ec) return failed(os_error_text(ec));
  const auto st = fs::symlink_status(p.runtime_dir, ec);
  fs::path replaced;
  if (fs::is_symlink(st)) {
    replaced = p.modules_root / fs::read_symlink(p.runtime_dir, ec).filename();
    fs::rename(link, p.runtime_dir, ec);
  } else if (fs::exists(st)) {
    // A plain folder in place (installed before releases had folders of their own) is exchanged
    // with the link in one step; a file system without the exchange moves it aside first.
    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, p.runtime_dir.c_str(), RENAME_EXCHANGE) == 0) {
      replaced = link;
    } else {
      const fs::path aside = p.modules_root / fmt::format("{}{}", ASIDE_PREFIX, unique_suffix());
      fs::rename(p.runtime_dir, aside, ec);
      if (!ec) {
        fs::rename(link, p.runtime_dir, ec);
        std::error_code ignored;
        if (ec) fs::rename(aside, p.runtime_dir, ignored);
        replaced = aside;
      }
    }
  } else {
    fs::rename(link, p.runtime_dir, ec);
  }
  if (ec) {
    remove_quietly(link);
    return failed(os_error_text(ec));
  }
  sync_folder(p.modules_root);
  if (!replaced.empty() && replaced != release) remove_quietly(replaced);
  return {};
}

// The runtime's own files (not its virtual environment) in a new release folder, for a repair.
Status copy_runtime_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, ec);
  for (const auto& e : fs::directory_iterator(from, ec)) {
    if (e.path().filename() == ".venv") continue;
    fs::copy(e.path(), to / e.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) break;
  }
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to copy lerobot-pelmor to {}: {}", lossy_path_text(to), os_error_text(ec)));
  }
  return {};
}

// A runtime folder the archive gave: a folder, with nothing where the virtual environment goes
// but a folder.
Status check_unpacked_tree(const fs::path& unpacked) {
  std::error_code ec;
  const auto venv = fs::symlink_status(unpacked / ".venv", ec);
  if (fs::exists(venv) && !fs::is_directory(venv)) {
    return std::unexpected(std::string("lerobot-pelmor archive holds a .venv that is not a folder"));
  }
  return {};
}

Status cancelled_before(const ProgressSink& sink, std::string_view step) {
  return step_failed(sink, step, std::string(SETUP_CANCELLED_TEXT));
}

std::expected<fs::path, std::string> provide_uv(SetupEnv& env, const SetupPaths& p) {
  return ensure_uv_binary(p.app_data, env.resources);
}

std::string status_code_text(const ExitStatus& s) { return exit_status_text(s); }

}  // namespace

Status remove_virtual_environment(const fs::path& runtime_dir) {
  const fs::path venv = runtime_dir / ".venv";
  std::error_code ec;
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

std::expected<fs::path, std::string> ensure_virtual_environment(SetupState& state, const fs::path& uv,
                                                                const fs::path& runtime_dir, const ProgressSink& sink) {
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

namespace {

Status run_uv_pip_install(SetupState& state, const fs::path& uv, const fs::path& runtime_dir, const fs::path& py,
                          const std::string& extras, bool no_cache, const std::string& label) {
  std::vector<std::string> args = {"pip", "install"};
  if (no_cache) args.emplace_back("--no-cache");
  args.insert(args.end(), {"--python", py.string(), "--only-binary", "numpy", "-e", fmt::format(".[{}]", extras)});
  return run_setup_tool(state, uv, std::move(args), runtime_dir, label);
}

}  // namespace

Status uv_pip_install_runtime(SetupState& state, const fs::path& uv, const fs::path& runtime_dir, const fs::path& py,
                              const std::string& extras) {
  const std::string label = fmt::format("uv pip install {}", extras);
  auto r = run_uv_pip_install(state, uv, runtime_dir, py, extras, false, label);
  if (r) return {};
  const std::string lower = ascii_lower(r.error());
  if (lower.find("git operation failed") != std::string::npos && lower.find("destination path") != std::string::npos &&
      lower.find("already exists and is not an empty directory") != std::string::npos) {
    r = run_uv_pip_install(state, uv, runtime_dir, py, extras, true, label + " (clean-cache retry)");
    if (r) return {};
  }
  return std::unexpected(fmt::format("Failed to install lerobot-pelmor package `{}': {}", extras, r.error()));
}

Status run_runtime_post_install(SetupState& state, const fs::path& py, const fs::path& runtime_dir) {
  if (!py.has_parent_path()) {
    return std::unexpected(fmt::format("Python executable has no scripts directory: {}", lossy_path_text(py)));
  }
  return run_setup_tool(state, py.parent_path() / "tandrell-setup", {"desktop"}, runtime_dir, "tandrell-setup desktop");
}

namespace {

// What differs between the runs that build a runtime's packages: the runtime's install and repair,
// and the desktop extras.
struct PackageRun {
  std::string_view uv_message;
  bool fresh_venv;         // a new environment, else the one in place (rebuilt only when broken)
  bool tool_error_events;  // a failed uv or venv step emits its "error" event
  std::string_view deps_message;
  std::string extras;
};

struct BuiltPackages {
  fs::path uv;
  fs::path interpreter;
};

// A new virtual environment in `work`, whatever was there.
std::expected<fs::path, std::string> create_virtual_environment(SetupState& state, const fs::path& uv,
                                                                const fs::path& work, const ProgressSink& sink) {
  fs::path interpreter = venv_python_path(work);
  emit_setup_progress(sink, "venv", "started", "Creating virtual environment");
  PELMOR_TRY_VOID(remove_virtual_environment(work));
  PELMOR_TRY_VOID(run_setup_tool(state, uv, {"venv", "--clear", "--python", "3.12"}, work, "uv venv"));
  if (!probe_executable(interpreter)) {
    return std::unexpected(
        fmt::format("Created virtual environment is not usable at {}", lossy_path_text(interpreter)));
  }
  emit_setup_progress(sink, "venv", "success");
  return interpreter;
}

// uv, the virtual environment, the packages and the post-install program, in `work`.
std::expected<BuiltPackages, std::string> install_packages(SetupEnv& env, const SetupPaths& p, const fs::path& work,
                                                           const ProgressSink& sink, const PackageRun& run) {
  auto tool_failed = [&](std::string_view step, std::string text) -> std::unexpected<std::string> {
    if (run.tool_error_events) return step_failed(sink, step, std::move(text));
    return std::unexpected(std::move(text));
  };
  emit_setup_progress(sink, "uv", "started", std::string(run.uv_message));
  auto uv = provide_uv(env, p);
  if (!uv) return tool_failed("uv", uv.error());
  emit_setup_progress(sink, "uv", "success");
  auto py = run.fresh_venv ? create_virtual_environment(env.state, *uv, work, sink)
                           : ensure_virtual_environment(env.state, *uv, work, sink);
  if (!py) return tool_failed("venv", py.error());
  emit_setup_progress(sink, "deps", "started", std::string(run.deps_message));
  if (auto r = uv_pip_install_runtime(env.state, *uv, work, *py, run.extras); !r)
    return step_failed(sink, "deps", r.error());
  emit_setup_progress(sink, "deps", "success");
  if (auto r = run_runtime_post_install(env.state, *py, work); !r) return step_failed(sink, "post-install", r.error());
  emit_setup_progress(sink, "post-install", "success");
  return BuiltPackages{std::move(*uv), std::move(*py)};
}

// The markers that belong to the runtime a new release replaces.
struct OldRuntimeMarkers {
  bool extras;
  bool commit;
};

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

Status install_runtime(SetupEnv& env, const ProgressSink& sink, const std::optional<std::string>& archive_url,
                       bool replace, const std::optional<std::string>& known_digest,
                       std::optional<std::uint64_t> known_size) {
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
    if (auto r = download_runtime_archive(env.state, *env.http, url, p.archive, archive_limits(known_size)); !r)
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
  const PackageRun packages{"Installing uv runtime", true, true, "Installing Tandrell desktop runtime",
                            "tandrell-desktop"};
  // A replaced runtime takes its extras and the release it named along.
  return build_runtime(env, p, sink, work, release, packages, OldRuntimeMarkers{replace, replace}, downloaded_from);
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
  const PackageRun packages{"Preparing uv runtime", false, false, "Refreshing Tandrell desktop runtime",
                            "tandrell-desktop"};
  // A rebuilt release has an environment without the extras; the release it names is the same.
  return build_runtime(env, p, sink, work, release, packages, OldRuntimeMarkers{true, false}, std::nullopt);
}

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
    r = install_runtime(env, sink, archive_url, true, manifest_digest, manifest_size);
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
    const PackageRun packages{"Preparing uv runtime", false, true, "Installing Tandrell desktop AI modules",
                              "tandrell-desktop,xvla"};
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

RuntimeUpdateStatus check_runtime_update(SetupEnv& env) {
  RuntimeUpdateStatus s;
  auto paths = setup_paths(env.app);
  bool custom = false;
  if (paths) {
    auto head = git_head_commit(paths->runtime_dir);
    auto head_tag = git_head_release_tag(paths->runtime_dir);
    if (head) {
      s.currentCommit = head;
      s.currentTag = head_tag;
      custom = !head_tag;
    } else {
      s.currentTag = marker_release_tag(paths->setup_dir);
      if (auto m = read_commit_marker(paths->setup_dir)) s.currentCommit = normalize_commit_sha(m->commit);
    }
  }
  auto latest = cached_latest_runtime_tag(env.state.runtime_tags, *env.http);
  if (latest) s.latestTag = latest->name;
  std::optional<RuntimeReleaseMetadata> manifest;
  if (auto m = fetch_runtime_release_metadata(*env.http); !m) {
    log_diagnostic("[setup] Failed to read updater manifest release metadata: {}", m.error());
  } else if (*m) {
    manifest = **m;
  }
  if (latest && latest->commit)
    s.latestCommit = latest->commit;
  else if (manifest && manifest->commit)
    s.latestCommit = manifest->commit;

  auto verdict = [&](RuntimeUpdateState st, std::string msg) {
    s.state = st;
    s.upToDate = st == RuntimeUpdateState::UpToDate;
    s.message = std::move(msg);
  };
  if (custom) {
    verdict(RuntimeUpdateState::CustomBuild, "This runtime is on an untagged local checkout.");
  } else if (!manifest || !manifest->tag) {
    verdict(RuntimeUpdateState::Unknown,
            "Release metadata is incomplete because latest.json is missing modules.lerobot-pelmor.tag.");
  } else if (!s.latestTag) {
    verdict(RuntimeUpdateState::Unknown, "Unable to resolve the latest released lerobot-pelmor runtime tag.");
  } else if (!s.currentTag) {
    verdict(RuntimeUpdateState::Unknown, "Installed lerobot-pelmor runtime release metadata could not be determined.");
  } else {
    auto cur = parse_semver(*s.currentTag), lat = parse_semver(*s.latestTag);
    if (!cur || !lat) {
      verdict(RuntimeUpdateState::Unknown, "lerobot-pelmor runtime release tags could not be compared.");
    } else if (*cur >= *lat) {
      verdict(RuntimeUpdateState::UpToDate, "Your lerobot-pelmor runtime is on the latest released tag.");
    } else {
      verdict(RuntimeUpdateState::UpdateAvailable,
              fmt::format("A newer lerobot-pelmor runtime release tag is available: {}.", *s.latestTag));
    }
  }
  return s;
}

}  // namespace pelmor::setup
