#include "modules/remote_control/services/remote_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "modules/remote_control/services/remote_text.hpp"

namespace pelmor::remote {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::expected<void, std::string> check_ours(int fd, const fs::path& dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} is not owned by this user", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// The folder opened as a descriptor after the checks.
std::expected<int, std::string> open_private_dir() {
  const fs::path dir = private_temp_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(fmt::format("{} is not a private folder", dir.string()));
    return std::unexpected(os_error_text(errno));
  }
  if (auto ok = check_ours(fd, dir); !ok) {
    ::close(fd);
    return std::unexpected(ok.error());
  }
  return fd;
}

}  // namespace

fs::path private_temp_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x && fs::path(x).is_absolute()) {
    return fs::path(x) / "pelmor-studio";
  }
  return fs::path("/tmp") / fmt::format("pelmor-studio-{}", ::geteuid());
}

std::expected<fs::path, std::string> ensure_private_temp_dir() {
  auto fd = open_private_dir();
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return private_temp_dir();
}

fs::path keyboard_state_path(std::string_view nickname) {
  return private_temp_dir() / fmt::format("tandrell-keyboard-{}.json", sanitize_key_state_name(nickname));
}

fs::path rollout_stop_file_path(std::string_view nickname) {
  return private_temp_dir() / fmt::format("pelmor-studio-rollout-{}.stop", sanitize_rollout_name(nickname));
}

std::string encode_keyboard_state(const std::vector<std::string>& keys) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out.push_back(',');
    out += Json(keys[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out.push_back(']');
  return out;
}

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  if (path.parent_path() != private_temp_dir()) return std::unexpected(std::string("not a private file"));
  auto dir = open_private_dir();
  if (!dir) return std::unexpected(dir.error());
  Fd dfd(*dir);
  Fd f(::openat(dfd.fd, path.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

std::optional<std::string> read_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd f(fd);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

void remove_private_file(const fs::path& path) { (void)::unlink(path.c_str()); }

std::expected<void, std::string> write_keyboard_state(std::string_view nickname, const std::vector<std::string>& keys) {
  const fs::path path = keyboard_state_path(nickname);
  auto ok = write_private_file(path, encode_keyboard_state(keys));
  if (!ok) return std::unexpected(fmt::format("Failed to update keyboard state at {}: {}", path.string(), ok.error()));
  return {};
}

}  // namespace pelmor::remote
