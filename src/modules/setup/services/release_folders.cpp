#include "modules/setup/services/release_folders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;
using Status = Result<void>;

namespace {

// An installed runtime folder is a link to a release folder beside it (".lerobot-pelmor.r-<id>").
// A new runtime is built in a release folder of its own, at the path its virtual environment and
// scripts record for good, and takes over with one rename of the link once every step passed. A kill
// at any moment leaves the old runtime (or, on a first install, none) and leftovers for the next run.
constexpr std::string_view LEFTOVER_PREFIX = ".lerobot-pelmor.";
constexpr std::string_view RELEASE_PREFIX = ".lerobot-pelmor.r-";
constexpr std::string_view ASIDE_PREFIX = ".lerobot-pelmor.old-";

void sync_folder(const fs::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

bool starts_with(const fs::path& name, std::string_view prefix) { return name.filename().native().starts_with(prefix); }

}  // namespace

std::string unique_suffix() {
  // Process-wide by nature: folder names unique within the process (the pid covers the rest).
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter++);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

fs::path new_release_dir(const SetupPaths& p) {
  return p.modules_root / fmt::format("{}{}", RELEASE_PREFIX, unique_suffix());
}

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
    // A download cut short leaves its temporary (".<archive>.tmp-<pid>-<n>" where the file system has no
    // unnamed files; ".<archive>.part-…" from earlier releases).
    if (name.starts_with(fmt::format(".{}.part-", ARCHIVE_FILE)) ||
        name.starts_with(fmt::format(".{}.tmp-", ARCHIVE_FILE)) ||
        (name.starts_with(".lerobot_pelmor_") && name.find(".tmp-") != std::string::npos)) {
      stale.push_back(e.path());
    }
  }
  for (const auto& path : stale) remove_quietly(path);
}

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

Status check_unpacked_tree(const fs::path& unpacked) {
  std::error_code ec;
  const auto venv = fs::symlink_status(unpacked / ".venv", ec);
  if (fs::exists(venv) && !fs::is_directory(venv)) {
    return std::unexpected(std::string("lerobot-pelmor archive holds a .venv that is not a folder"));
  }
  return {};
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

}  // namespace pelmor::setup
