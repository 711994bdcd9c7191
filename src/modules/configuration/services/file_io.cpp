#include "modules/configuration/services/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "services/log/log_folder.hpp"

namespace pelmor::configuration {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string temp_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
}

// The writer's pid in a temporary name ".<name>.tmp-<pid>-<n>", or 0 when the name is not one.
pid_t temp_writer(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return 0;
  const auto tag = name.rfind(".tmp-");
  if (tag == std::string_view::npos || tag == 0) return 0;
  const std::string_view rest = name.substr(tag + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  const std::string_view pid_text = rest.substr(0, dash), n_text = rest.substr(dash + 1);
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid_text) || !digits(n_text) || pid_text.size() > 9) return 0;
  pid_t pid = 0;
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  return pid;
}

}  // namespace

void remove_dead_writers_temps(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    const pid_t pid = temp_writer(e->d_name);
    // A live writer (this process included) is still between its link and its rename.
    if (pid <= 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

std::string io_error_text(int err) { return os_error_text(err); }

std::string io_error_text(const std::error_code& ec) { return os_error_text(ec); }

static std::string failed_text(std::string_view step, const fs::path& path, std::string_view cause) {
  return fmt::format("Failed to {} '{}': {}", step, lossy_path_text(path), cause);
}

std::expected<void, std::string> create_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(failed_text("create folder", dir, io_error_text(ec)));
  return {};
}

bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failed_text("read", path, io_error_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed_text("read", path, io_error_text(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(out)) return std::unexpected(failed_text("read", path, "stream did not contain valid UTF-8"));
  return out;
}

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(failed_text("write", path, io_error_text(errno)));
  const std::string leaf = path.filename().string();
  remove_dead_writers_temps(dir_fd.get());

  // An unnamed file disappears by itself when the writer dies before it is linked.
  bool anonymous = true;
  Fd file(::openat(dir_fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  std::string named_temp;
  if (file.get() < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return std::unexpected(failed_text("write", path, io_error_text(errno)));
    anonymous = false;
    named_temp = temp_name(path);
    Fd named(::openat(dir_fd.get(), named_temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (named.get() < 0) return std::unexpected(failed_text("write", path, io_error_text(errno)));
    file.reset(named.release());
  }
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (!named_temp.empty()) ::unlinkat(dir_fd.get(), named_temp.c_str(), 0);
    return std::unexpected(failed_text("write", path, io_error_text(err)));
  };
  if (!write_all(file.get(), bytes)) return fail(errno);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (anonymous) {
    named_temp = temp_name(path);
    const std::string proc = fmt::format("/proc/self/fd/{}", file.get());
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd.get(), named_temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int err = errno;
      named_temp.clear();
      return fail(err);
    }
  }
  if (::renameat(dir_fd.get(), named_temp.c_str(), dir_fd.get(), leaf.c_str()) != 0) return fail(errno);
  named_temp.clear();
  // The rename itself reaches the disk with the folder.
  ::fsync(dir_fd.get());
  return {};
}

}  // namespace pelmor::configuration
