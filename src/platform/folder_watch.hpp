#pragma once
// Change notices for folders (inotify): a folder's own entries, read without waiting. What a watched
// folder does is queued by the kernel from the moment its watch is set, so a caller that sets the watch
// first and looks second misses nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/unique_fd.hpp"

namespace pelmor {

struct FolderNotice {
  int watch = -1;          // the watch it came from; -1 for a lost queue (overflow)
  std::uint32_t what = 0;  // the IN_* bits
  std::string_view name;   // the entry it names; empty for the folder itself
  bool lost() const;       // the kernel's queue overflowed: changes went untold
  bool gone() const;       // the watch ended (its folder removed, moved, unmounted, or the watch taken off)
};

// The per-user limit of watches (fs.inotify.max_user_watches); none when it cannot be read. Every
// program of the user draws on it.
std::optional<std::size_t> user_watch_limit();

class FolderWatch {
 public:
  // The errno when no notice queue can be had (the per-user limit of instances).
  static std::expected<FolderWatch, int> open();

  // Watches `folder` (not a link to one, unless `follow`) for entries added, removed, renamed, written
  // or changed in their status, and for the folder itself being removed or moved. The errno when it
  // cannot: ENOSPC when the per-user watch limit (max_user_watches) is reached, ENOENT, ENOTDIR.
  std::expected<int, int> add(const std::filesystem::path& folder, bool follow = false);
  // Takes a watch off; its last notice (IN_IGNORED) may still come.
  void remove(int watch);

  // Hands every queued notice to `each`, without waiting; false when the queue could not be read.
  bool drain(const std::function<void(const FolderNotice&)>& each);

 private:
  explicit FolderWatch(UniqueFd fd) : m_fd(std::move(fd)) {}
  UniqueFd m_fd;
};

}  // namespace pelmor
