/*
 * Chooses the user's private folder, opens it after checking its owner and mode, and clears what
 * dead processes left behind. private_temp_dir only computes the path; open_private_dir creates
 * and checks the folder, and ensure_private_temp_dir does the same for callers that need a path.
 * Socket folders stand apart, a new one directly under /tmp for each successful make_socket_dir.
 * Both sweeps read a pid out of an entry's name and pass over those whose process still exists.
 */
#include "base/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"

namespace pelmor {

namespace fs = std::filesystem;

fs::path private_temp_dir() {
  // An unset, empty or relative XDG_RUNTIME_DIR falls back to /tmp, where the user id keeps users
  // apart: uid 1000 gets "/tmp/pelmor-studio-1000".
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && fs::path(x).is_absolute()) {
    return fs::path(x) / "pelmor-studio";
  }
  return fs::path("/tmp") / fmt::format("pelmor-studio-{}", ::geteuid());
}

namespace {

// Works on the open descriptor, so the folder examined is the one the caller goes on to use, even
// if the name changes meanwhile. A folder of this user with other permissions, such as 0755, is
// set to 0700 rather than refused.
Result<void> check_ours(int fd, const fs::path& dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} is not owned by this user", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace

Result<UniqueFd> open_private_dir() {
  const fs::path dir = private_temp_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  UniqueFd fd(retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    // The last path component is a link or no folder; with O_NOFOLLOW and O_DIRECTORY together a
    // link can give either code.
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(fmt::format("{} is not a private folder", dir.string()));
    return std::unexpected(os_error_text(errno));
  }
  PELMOR_TRY_VOID(check_ours(fd.get(), dir));
  return fd;
}

std::string network_profile_template() { return fmt::format("wlan-profile-{}-XXXXXX.xml", ::getpid()); }

void remove_private_dir_leftovers() {
  const fs::path dir = private_temp_dir();
  const UniqueFd fd(
      retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  // Opens without creating: when there is no folder, there is nothing to sweep.
  if (!fd || !check_ours(fd.get(), dir)) return;
  remove_dead_writers_temps(fd.get());
  // Network profiles: "wlan-profile-<pid>-XXXXXX.xml".
  const int list_fd = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  // fdopendir takes the descriptor over only on success, so after a failure it is closed by hand.
  if (!listing) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    constexpr std::string_view PREFIX = "wlan-profile-";
    if (!name.starts_with(PREFIX) || !name.ends_with(".xml")) continue;
    const std::string_view rest = name.substr(PREFIX.size());
    pid_t pid = 0;
    // "wlan-profile-412-aB3xYz.xml" gives 412 with `end` on the dash. The test for the end of the
    // text comes before *end, which must not be read there.
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
    // Only ESRCH proves the process gone; EPERM means it lives under another user.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& n : stale) ::unlinkat(fd.get(), n.c_str(), 0);
}

namespace {

constexpr std::string_view SOCKET_DIR_PREFIX = "pelmor-socket-";
constexpr const char* SOCKET_DIR_PARENT = "/tmp";

// The pid in "<prefix><pid>-XXXXXX"; 0 when the name is not of that form.
pid_t socket_dir_pid(std::string_view name) {
  if (!name.starts_with(SOCKET_DIR_PREFIX)) return 0;
  const std::string_view rest = name.substr(SOCKET_DIR_PREFIX.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') return 0;
  return pid;
}

// Empties one dead process's socket folder (sockets only) and removes it; anything else is left.
void remove_socket_dir(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // A failed fstat, another owner and a failed fdopendir all end as a null listing, with `fd`
  // still to be closed here.
  DIR* listing = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() ? ::fdopendir(fd) : nullptr;
  if (!listing) {
    ::close(fd);
    return;
  }
  std::vector<std::string> sockets;
  while (const dirent* e = ::readdir(listing)) {
    struct stat entry {};
    // The listing owns `fd`, and it stays open until closedir.
    if (::fstatat(fd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(entry.st_mode))
      sockets.emplace_back(e->d_name);
  }
  // Must come before closedir, which closes `fd`. If anything but sockets remains, the
  // AT_REMOVEDIR below fails and the folder stays.
  for (const auto& s : sockets) ::unlinkat(fd, s.c_str(), 0);
  ::closedir(listing);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

Result<fs::path> make_socket_dir() {
  // mkdtemp overwrites the X's in this string with the name it chose and creates the folder with
  // mode 0700.
  std::string path = fmt::format("{}/{}{}-XXXXXX", SOCKET_DIR_PARENT, SOCKET_DIR_PREFIX, ::getpid());
  if (::mkdtemp(path.data()) == nullptr)
    return std::unexpected(fmt::format("{}: {}", SOCKET_DIR_PARENT, os_error_text(errno)));
  return fs::path(path);
}

void remove_dead_socket_dirs() {
  const UniqueFd parent(retry_on_eintr([] { return ::open(SOCKET_DIR_PARENT, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!parent) return;
  const int list_fd = ::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> dead;
  while (const dirent* e = ::readdir(listing)) {
    const pid_t pid = socket_dir_pid(e->d_name);
    if (pid == 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // /tmp is shared, so folders of other users are passed over.
    if (::fstatat(parent.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid())
      dead.emplace_back(e->d_name);
  }
  ::closedir(listing);
  for (const auto& n : dead) remove_socket_dir(parent.get(), n.c_str());
}

// The descriptor is dropped after the checks; only the path goes back.
Result<fs::path> ensure_private_temp_dir() {
  auto fd = open_private_dir();
  PELMOR_TRY_VOID(fd);
  return private_temp_dir();
}

}  // namespace pelmor
