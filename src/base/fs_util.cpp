#include "base/fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <sys/stat.h>

namespace pelmor {

namespace {
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::error_code create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST && is_dir(dir)) return {};
  if (err == ENOENT) {
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto ec = create_dir_all(parent)) return ec;
      if (::mkdir(dir.c_str(), 0777) == 0) return {};
      err = errno;
      if (err == EEXIST && is_dir(dir)) return {};
    }
  }
  return {err, std::system_category()};
}

std::error_code replace_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  const std::string tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  const auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::error_code(err, std::system_category());
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::system_category());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace pelmor
