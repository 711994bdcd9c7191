#include "base/private_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/sys_call.hpp"

namespace pelmor {

namespace fs = std::filesystem;

fs::path private_temp_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && fs::path(x).is_absolute()) {
    return fs::path(x) / "pelmor-studio";
  }
  return fs::path("/tmp") / fmt::format("pelmor-studio-{}", ::geteuid());
}

namespace {

std::expected<void, std::string> check_ours(int fd, const fs::path& dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} is not owned by this user", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace

std::expected<UniqueFd, std::string> open_private_dir() {
  const fs::path dir = private_temp_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  UniqueFd fd(retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(fmt::format("{} is not a private folder", dir.string()));
    return std::unexpected(os_error_text(errno));
  }
  if (auto ok = check_ours(fd.get(), dir); !ok) return std::unexpected(ok.error());
  return fd;
}

std::expected<fs::path, std::string> ensure_private_temp_dir() {
  auto fd = open_private_dir();
  if (!fd) return std::unexpected(fd.error());
  return private_temp_dir();
}

}  // namespace pelmor
