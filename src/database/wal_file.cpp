#include "database/wal_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "base/sys_call.hpp"
#include "base/unique_fd.hpp"

namespace pelmor::db {

namespace fs = std::filesystem;

bool is_shared_filesystem(std::int64_t statfs_type) {
  constexpr std::array<std::uint32_t, 16> SHARED = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x564C,      // NCP
      0x73757245,  // Coda
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x00C36400,  // Ceph
      0x01021997,  // 9P
      0x65735546,  // FUSE (sshfs and the like)
      0x7461636F,  // OCFS2
      0x01161970,  // GFS2
      0x0BD00BD0,  // Lustre
      0x47504653,  // GPFS
      0x20030528,  // OrangeFS
  };
  const auto type = static_cast<std::uint32_t>(statfs_type);
  for (auto t : SHARED)
    if (t == type) return true;
  return false;
}

bool folder_suits_wal(const fs::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  return !is_shared_filesystem(static_cast<std::int64_t>(st.f_type));
}

namespace {

// The tail of the "maj:min:ino" by which /proc/locks names a file. Only the inode is compared: the
// device there is the file system's own, which on btrfs subvolumes and overlays is not the one
// stat() reports, and a stray match only skips a check.
std::optional<std::string> lock_key(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return fmt::format(":{} ", st.st_ino);
}

std::uint32_t load_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t load_le32(const unsigned char* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// SQLite's running checksum over pairs of 32-bit words, in the byte order the log's magic names.
struct Checksum {
  std::uint32_t s1 = 0, s2 = 0;
  void add(const unsigned char* data, std::size_t bytes, bool big_endian) {
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
      const auto a = big_endian ? load_be32(data + i) : load_le32(data + i);
      const auto b = big_endian ? load_be32(data + i + 4) : load_le32(data + i + 4);
      s1 += a + s2;
      s2 += b + s1;
    }
  }
  bool matches(const unsigned char* stored) const { return load_be32(stored) == s1 && load_be32(stored + 4) == s2; }
};

constexpr std::size_t HEADER_BYTES = 32;
constexpr std::size_t FRAME_HEADER_BYTES = 24;
constexpr std::uint32_t WAL_VERSION = 3007000;

bool read_exactly(int fd, unsigned char* out, std::size_t n, off_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = retry_on_eintr([&] { return ::pread(fd, out + done, n - done, at + static_cast<off_t>(done)); });
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// The log's verdict while nobody writes it.
std::optional<std::string> judge_log(const fs::path& wal) {
  UniqueFd fd(::open(wal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::size_t>(st.st_size) < HEADER_BYTES) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::array<unsigned char, HEADER_BYTES> header{};
  if (!read_exactly(fd.get(), header.data(), header.size(), 0)) return std::nullopt;
  const std::uint32_t magic = load_be32(header.data());
  const std::uint32_t page = load_be32(header.data() + 8);
  const bool big_endian = (magic & 1) != 0;
  Checksum running;
  running.add(header.data(), 24, big_endian);
  const bool page_ok = page >= 512 && page <= 65536 && (page & (page - 1)) == 0;
  if ((magic & ~1u) != 0x377f0682 || load_be32(header.data() + 4) != WAL_VERSION || !page_ok ||
      !running.matches(header.data() + 24)) {
    // A header alone holds nothing; with frames after it, SQLite would read none of them.
    if (size >= HEADER_BYTES + FRAME_HEADER_BYTES + 512) return std::string("its header is damaged");
    return std::nullopt;
  }
  const std::size_t frame_bytes = FRAME_HEADER_BYTES + page;
  const std::size_t frames = (size - HEADER_BYTES) / frame_bytes;
  std::vector<unsigned char> frame(frame_bytes);
  std::optional<std::size_t> broken;  // the first frame SQLite would stop at
  std::size_t commits_after = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    if (!read_exactly(fd.get(), frame.data(), frame_bytes, static_cast<off_t>(HEADER_BYTES + i * frame_bytes))) break;
    const bool same_log = std::memcmp(frame.data() + 8, header.data() + 16, 8) == 0;
    const bool commit = load_be32(frame.data() + 4) != 0;
    if (broken) {
      commits_after += same_log && commit;
      continue;
    }
    Checksum next = running;
    next.add(frame.data(), 8, big_endian);
    next.add(frame.data() + FRAME_HEADER_BYTES, page, big_endian);
    if (load_be32(frame.data()) == 0 || !same_log || !next.matches(frame.data() + 16)) {
      broken = i;
      continue;
    }
    running = next;
  }
  if (broken && commits_after >= 2)
    return fmt::format("frame {} is damaged and {} commits after it would be lost", *broken + 1, commits_after);
  return std::nullopt;
}

}  // namespace

bool database_in_use(const fs::path& file) {
  std::vector<std::string> keys;
  for (const char* suffix : {"", "-shm"}) {
    if (auto k = lock_key(file.string() + suffix)) keys.push_back(*k);
  }
  if (keys.empty()) return false;
  std::ifstream locks("/proc/locks");
  if (!locks) return true;
  std::string line;
  while (std::getline(locks, line)) {
    line += ' ';
    for (const auto& k : keys)
      if (line.find(k) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> wal_damage(const fs::path& file) {
  const fs::path wal = file.string() + "-wal";
  std::error_code ec;
  if (!fs::exists(wal, ec) || database_in_use(file)) return std::nullopt;
  auto verdict = judge_log(wal);
  // Someone opened it while it was read: a live log is not judged.
  if (verdict && database_in_use(file)) return std::nullopt;
  return verdict;
}

}  // namespace pelmor::db
