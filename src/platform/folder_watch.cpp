/*
 * Wraps one non-blocking inotify descriptor and turns its byte stream into notices. A watch number
 * returned by add() comes back in each notice for that folder, which is how a caller tells folders
 * apart. drain() reads until the queue is empty and calls back on the caller's thread.
 */
#include "platform/folder_watch.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <sys/inotify.h>

#include "base/fs_util.hpp"
#include "base/sys_call.hpp"

namespace pelmor {

bool FolderNotice::lost() const { return (what & IN_Q_OVERFLOW) != 0; }

bool FolderNotice::gone() const { return (what & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0; }

std::optional<std::size_t> user_watch_limit() {
  auto text = read_file("/proc/sys/fs/inotify/max_user_watches", 64);
  if (!text) return std::nullopt;
  std::size_t limit = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, limit);
  // Parsing stops at the first non-digit, so a trailing newline is accepted: "65536\n" gives
  // 65536.
  if (ec != std::errc() || at == text->data()) return std::nullopt;
  return limit;
}

std::expected<FolderWatch, int> FolderWatch::open() {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return FolderWatch(std::move(fd));
}

std::expected<int, int> FolderWatch::add(const std::filesystem::path& folder, bool follow) {
  // IN_ATTRIB: a link count or mode changed (a folder renamed over one that is watched tells it so).
  std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
  if (!follow) mask |= IN_DONT_FOLLOW;
  const int wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), mask);
  if (wd < 0) return std::unexpected(errno);
  // inotify keeps one watch per inode, so adding the same folder again, even by another path,
  // returns the same number.
  return wd;
}

void FolderWatch::remove(int watch) { ::inotify_rm_watch(m_fd.get(), watch); }

bool FolderWatch::drain(const std::function<void(const FolderNotice&)>& each) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return ::read(m_fd.get(), buffer, sizeof buffer); });
    // EAGAIN is the normal end: the queue is empty.
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      FolderNotice notice;
      notice.watch = event.wd;
      notice.what = event.mask;
      // The kernel pads names with null bytes, so the length is cut at the first one. The view
      // points into the local buffer and is valid only during the callback.
      notice.name = event.len ? std::string_view(name, ::strnlen(name, event.len)) : std::string_view();
      each(notice);
      // Steps by the padded length: "a.txt" with len 16 moves on 16 + 16 = 32 bytes.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

}  // namespace pelmor
