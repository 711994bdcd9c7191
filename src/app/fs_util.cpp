/*
 * Creates a folder with its missing parents, and turns raw bytes into well-formed UTF-8. The first
 * tries the folder itself and climbs to the parent only on ENOENT. The second walks the bytes
 * once, copying whole sequences and replacing the rest.
 */
#include "app/fs_util.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace pelmor {

namespace {
bool is_dir(const std::filesystem::path& p) {
  struct stat st{};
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
      // Another process may have made the folder between the two mkdir calls; that counts as
      // success.
      if (err == EEXIST && is_dir(dir)) return {};
    }
  }
  return {err, std::system_category()};
}

}  // namespace pelmor

namespace pelmor {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      // The narrowed bounds hold for the second byte alone and rule out overlong forms, surrogates
      // and values above U+10FFFF. The byte that breaks a sequence is not consumed: E2 82 41 gives
      // one U+FFFD, then 'A'.
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (need > 0 && got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i = j;
  }
  return out;
}

}  // namespace pelmor
