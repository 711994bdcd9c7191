#include "services/runs/uv_probe.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

namespace pelmor::runs {

namespace {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  timespec mtime{};
  timespec ctime{};
};

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  const auto same = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mode == b.mode && same(a.mtime, b.mtime) &&
         same(a.ctime, b.ctime);
}

// What the path names now, through links (the program that would run).
std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_mtim, st.st_ctim};
}

// A handful of paths at most (the local copy, one on PATH); bounded all the same.
constexpr std::size_t MAX_REMEMBERED = 16;

struct Passed {
  std::mutex mutex;
  std::unordered_map<std::string, FileIdentity> files;
};

Passed& passed() {
  static Passed p;
  return p;
}

}  // namespace

bool uv_usable_remembered(const std::filesystem::path& uv, const UvProbe& probe) {
  const auto before = identity_of(uv);
  if (!before) return probe(uv);
  const std::string key = uv.string();
  Passed& p = passed();
  {
    std::lock_guard lock(p.mutex);
    if (auto it = p.files.find(key); it != p.files.end() && it->second == *before) return true;
  }
  const bool ok = probe(uv);
  // Remembered only when the file that passed is the file that was looked at before the probe: one
  // replaced while it ran is probed again next time.
  const auto after = ok ? identity_of(uv) : std::nullopt;
  std::lock_guard lock(p.mutex);
  if (!ok || !after || !(*after == *before)) {
    p.files.erase(key);
    return ok;
  }
  if (p.files.size() >= MAX_REMEMBERED && !p.files.contains(key)) p.files.clear();
  p.files[key] = *after;
  return ok;
}

}  // namespace pelmor::runs
