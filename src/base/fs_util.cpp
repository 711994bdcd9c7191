#include "base/fs_util.hpp"

#include <cerrno>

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

}  // namespace pelmor
