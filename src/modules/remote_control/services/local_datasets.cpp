#include "modules/remote_control/services/local_datasets.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "modules/remote_control/services/remote_text.hpp"

namespace pelmor::remote {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MAX_INFO_BYTES = 1'048'576;

// Lower-cases by code point (the C.UTF-8 locale's table; ASCII when that locale is missing).
std::u32string lower_key(std::string_view utf8) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    i += utf8_char_at(utf8, i, cp);
    if (loc) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp = cp - 'A' + 'a';
    }
    out.push_back(cp);
  }
  return out;
}

std::uint64_t count_of(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::optional<std::uint64_t> birth_time_ms(const struct statx& sx) {
  if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec < 0) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
  if (secs > UINT64_MAX / 1000) return std::nullopt;
  const std::uint64_t ms = secs * 1000;
  const std::uint64_t frac = sx.stx_btime.tv_nsec / 1'000'000;
  if (ms > UINT64_MAX - frac) return std::nullopt;
  return ms + frac;
}

// What tells a file or folder changed: which one it is, its size and its times.
struct Stamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_s = 0, ctime_s = 0;
  std::uint32_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct statx& sx) {
  return Stamp{makedev(sx.stx_dev_major, sx.stx_dev_minor),
               sx.stx_ino,
               sx.stx_size,
               sx.stx_mtime.tv_sec,
               sx.stx_ctime.tv_sec,
               sx.stx_mtime.tv_nsec,
               sx.stx_ctime.tv_nsec};
}

// A stamp taken at `now` (CLOCK_REALTIME_COARSE, read before it) is trusted to show the next change
// only when both times are older than that clock tick: a change later in the same tick could leave
// them as they were.
bool settled(const Stamp& s, const timespec& now) {
  const auto older = [&](std::int64_t sec, std::uint32_t ns) {
    return sec != now.tv_sec ? sec < now.tv_sec : static_cast<long>(ns) < now.tv_nsec;
  };
  return older(s.mtime_s, s.mtime_ns) && older(s.ctime_s, s.ctime_ns);
}

// nullopt when unreadable or larger than MAX_INFO_BYTES.
std::optional<std::string> read_small(const fs::path& f) {
  const UniqueFd fd(retry_on_eintr([&] { return ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  auto out = read_all(fd.get(), MAX_INFO_BYTES);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// One dataset folder as last seen: its name in the listing, its info.json's stamp and what it gave
// (nullopt: not offered).
struct KnownDataset {
  std::string listed;
  bool stamped = false;  // its info.json was found
  Stamp info;
  bool settled = false;
  std::optional<LocalDataset> row;
  std::u32string sort_key;
};

// The last listing of the datasets folder, kept so that an unchanged folder costs one status per
// dataset instead of a read and a parse. Used by one call at a time.
struct DatasetMemory {
  std::mutex mutex;
  fs::path root;
  Stamp root_stamp;
  bool root_settled = false;
  std::vector<KnownDataset> folders;  // the folder's subfolders (no links), in listing order
  std::vector<LocalDataset> sorted;
};

DatasetMemory& dataset_memory() {
  static DatasetMemory memory;
  return memory;
}

// The subfolders of `root` that are not links, in listing order.
Result<std::vector<std::string>> list_folders(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read local Pelmor Studio datasets: {}", os_error_text(ec)));
  std::vector<std::string> out;
  for (fs::directory_iterator end; it != end;) {
    const fs::directory_entry entry = *it;
    std::error_code sec;
    const bool dir = entry.is_directory(sec) && !entry.is_symlink(sec);
    if (sec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(sec)));
    it.increment(ec);
    if (ec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(ec)));
    if (dir) out.push_back(entry.path().filename().string());
  }
  return out;
}

// The dataset in folder `listed` of `root` whose meta/info.json has status `sx`; nullopt when it is not offered.
std::optional<LocalDataset> read_dataset(const fs::path& root, const std::string& listed, const struct statx& sx) {
  const std::string name = trim(lossy_utf8(listed));
  if (name.empty()) return std::nullopt;
  if (!S_ISREG(sx.stx_mode) || sx.stx_size > MAX_INFO_BYTES) return std::nullopt;
  const fs::path folder = root / listed;
  auto text = read_small(folder / "meta" / "info.json");
  if (!text || text->size() > MAX_INFO_BYTES) return std::nullopt;
  auto v = records::parse_text<nlohmann::json>(*text);
  if (!v) return std::nullopt;
  LocalDataset d;
  d.name = name;
  d.repo_id = "pelmor-studio/" + name;
  d.path = lossy_utf8(folder.string());
  d.created_at_ms = birth_time_ms(sx);
  d.total_episodes = count_of(*v, "total_episodes");
  d.total_frames = count_of(*v, "total_frames");
  return d;
}

// Brings `memory` up to the folder `root`; true when what it offers changed.
Result<bool> refresh(DatasetMemory& memory, const fs::path& root, const Stamp& root_stamp, const timespec& now) {
  bool changed = false;
  if (memory.root != root || !memory.root_settled || memory.root_stamp != root_stamp) {
    auto names = list_folders(root);
    PELMOR_TRY_VOID(names);
    std::map<std::string, KnownDataset> old;
    if (memory.root == root) {
      for (auto& k : memory.folders) old.emplace(k.listed, std::move(k));
    }
    memory.folders.clear();
    for (auto& name : *names) {
      auto it = old.find(name);
      memory.folders.push_back(it != old.end() ? std::move(it->second) : KnownDataset{});
      memory.folders.back().listed = std::move(name);
    }
    memory.root = root;
    changed = true;
  }
  memory.root_stamp = root_stamp;
  memory.root_settled = settled(root_stamp, now);

  const UniqueFd dir(retry_on_eintr([&] { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  std::string info;
  for (auto& k : memory.folders) {
    struct statx sx {};
    info.assign(k.listed).append("/meta/info.json");
    const bool found =
        dir && ::statx(dir.get(), info.c_str(), AT_SYMLINK_NOFOLLOW,
                       STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) == 0;
    if (!found) {
      changed = changed || k.row;
      k.stamped = false;
      k.row.reset();
      continue;
    }
    const Stamp stamp = stamp_of(sx);
    if (k.stamped && k.settled && k.info == stamp) continue;
    k.stamped = true;
    k.info = stamp;
    k.settled = settled(stamp, now);
    k.row = read_dataset(root, k.listed, sx);
    k.sort_key = k.row ? lower_key(k.row->name) : std::u32string();
    changed = true;
  }
  return changed;
}

}  // namespace

Json encode(const LocalDataset& d) { return records::encode(d); }

Result<std::vector<LocalDataset>> list_local_replay_datasets() {
  auto home = directory::get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  const fs::path root = *home / "pelmor-studio";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct statx sx {};
  if (::statx(AT_FDCWD, root.c_str(), 0, STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME, &sx) != 0 ||
      !S_ISDIR(sx.stx_mode))
    return std::vector<LocalDataset>{};
  auto& memory = dataset_memory();
  std::lock_guard lock(memory.mutex);
  auto changed = refresh(memory, root, stamp_of(sx), now);
  if (!changed) {
    memory.root.clear();
    memory.folders.clear();
    return std::unexpected(changed.error());
  }
  if (*changed) {
    // Ties keep the listing order.
    std::vector<const KnownDataset*> rows;
    for (const auto& k : memory.folders) {
      if (k.row) rows.push_back(&k);
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const KnownDataset* a, const KnownDataset* b) { return a->sort_key < b->sort_key; });
    memory.sorted.clear();
    for (const auto* k : rows) memory.sorted.push_back(*k->row);
  }
  return memory.sorted;
}

}  // namespace pelmor::remote
