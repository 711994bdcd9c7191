#include "modules/remote_control/services/local_datasets.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "platform/folder_watch.hpp"

namespace pelmor::remote {

namespace fs = std::filesystem;

// Named, not anonymous: the listing's kept state holds them.
namespace listing_detail {

// What tells a file or folder changed: which one it is, its size and its times.
struct Stamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_s = 0, ctime_s = 0;
  std::uint32_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// One dataset folder as last seen: its name in the listing, its info.json's stamp and what it gave
// (nullopt: not offered), and the watch that tells it changed.
struct KnownDataset {
  std::string listed;
  bool stamped = false;  // its info.json was found
  Stamp info;
  bool settled = false;
  std::optional<LocalDataset> row;
  std::u32string sort_key;
  int watch = -1;  // on its meta/, or on its own folder while meta/ is missing
  bool watching_meta = false;
  bool quiet = false;  // watched, and nothing told of since it was last looked at
  // Its info.json has other names: a change made through one of those is told by no watch of meta/,
  // so it is looked at on every call.
  bool linked = false;
};

}  // namespace listing_detail

using listing_detail::KnownDataset;
using listing_detail::Stamp;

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

const DatasetList& no_datasets() {
  static const DatasetList none = std::make_shared<const std::vector<LocalDataset>>();
  return none;
}

}  // namespace

// What the last call left. Every watch is set before what it covers is looked at, so a change made
// while they are being set is either seen by that look or told by the watch.
struct DatasetListing::State {
  Options options;
  mutable std::mutex mutex;
  fs::path root;
  Stamp root_stamp;
  bool root_settled = false;
  std::optional<FolderWatch> watch;
  bool no_watch = false;  // no notice queue could be had: the datasets are walked until the folder changes
  int root_watch = -1;
  bool root_unwatched = false;  // the folder's own watch failed: its times tell when to list it again
  bool relist = true;           // the folder's entries are to be listed again
  bool out_of_watches = false;  // a dataset's watch failed for the limit: none tried again until the next listing
  std::size_t watches = 0;
  std::size_t linked = 0;             // datasets whose info.json has other names, as the last look found
  std::vector<KnownDataset> folders;  // the folder's subfolders (no links), in listing order
  std::unordered_map<int, std::size_t> by_watch;
  std::unordered_set<std::string> told;  // entries of the folder a notice named
  bool dataset_told = false;             // a dataset's watch told of a change
  DatasetList sorted = no_datasets();
  // The offered datasets (indices into folders) in the listing's order; sorted again only when a
  // dataset came, went or changed its name, not when one changed its counts.
  std::vector<std::size_t> order;
  bool reorder = true;

  void forget() {
    watch.reset();
    no_watch = false;
    root_watch = -1;
    root_unwatched = false;
    relist = true;
    out_of_watches = false;
    watches = 0;
    linked = 0;
    folders.clear();
    by_watch.clear();
    told.clear();
    dataset_told = false;
    sorted = no_datasets();
    order.clear();
    reorder = true;
  }

  void unwatch(KnownDataset& k) {
    if (k.watch < 0) return;
    if (watch) watch->remove(k.watch);
    by_watch.erase(k.watch);
    k.watch = -1;
    --watches;
  }

  // Watches the dataset's meta/, or its folder while meta/ is missing; unwatched when neither can be had.
  void arm(KnownDataset& k, std::size_t index) {
    if (!watch || out_of_watches) return;
    if (k.watch >= 0 && k.watching_meta) return;
    unwatch(k);
    if (watches + (root_watch >= 0 ? 1 : 0) >= options.watch_budget) {
      out_of_watches = true;
      return;
    }
    const fs::path folder = root / k.listed;
    auto set = watch->add(folder / "meta");
    k.watching_meta = set.has_value();
    if (!set && set.error() == ENOENT) set = watch->add(folder);
    if (!set) {
      if (set.error() == ENOSPC) out_of_watches = true;
      return;
    }
    k.watch = *set;
    by_watch[k.watch] = index;
    ++watches;
  }

  // Takes in what the watches told since the last call; false when it all has to be looked at again.
  bool take_notices() {
    if (!watch) return true;
    bool whole = true;
    const bool read = watch->drain([&](const FolderNotice& n) {
      if (n.lost()) {
        whole = false;
      } else if (n.watch == root_watch) {
        // The folder itself moved or went: the path may name another one now.
        if (n.gone()) whole = false;
        relist = true;
        if (!n.name.empty()) told.emplace(n.name);
      } else if (auto it = by_watch.find(n.watch); it != by_watch.end()) {
        KnownDataset& k = folders[it->second];
        k.quiet = false;
        dataset_told = true;
        if (n.what & IN_IGNORED) {
          by_watch.erase(it);
          k.watch = -1;
          --watches;
        }
      }
    });
    return read && whole;
  }

  Result<void> list_again() {
    auto names = list_folders(root);
    PELMOR_TRY_VOID(names);
    std::unordered_map<std::string, KnownDataset> old;
    for (auto& k : folders) old.emplace(k.listed, std::move(k));
    folders.clear();
    by_watch.clear();
    for (auto& name : *names) {
      auto it = old.find(name);
      if (it == old.end()) {
        folders.emplace_back().listed = std::move(name);
        continue;
      }
      folders.push_back(std::move(it->second));
      old.erase(it);
      KnownDataset& k = folders.back();
      if (told.contains(k.listed)) k.quiet = false;
      if (k.watch >= 0) by_watch[k.watch] = folders.size() - 1;
    }
    for (auto& [name, k] : old) unwatch(k);
    told.clear();
    relist = false;
    out_of_watches = false;
    if (options.after_listing) options.after_listing();
    return {};
  }

  // Brings what is kept up to the folder; true when what it offers changed.
  Result<bool> refresh(const Stamp& stamp, const timespec& now) {
    bool changed = false;
    if (!take_notices()) {
      forget();
      changed = true;
    }
    if (!watch && !no_watch) {
      auto opened = FolderWatch::open();
      if (opened) watch.emplace(std::move(*opened));
      no_watch = !opened;
    }
    if (watch && root_watch < 0 && !root_unwatched) {
      auto set = options.watch_budget > 0 ? watch->add(root, true) : std::unexpected(ENOSPC);
      root_watch = set.value_or(-1);
      root_unwatched = !set;
      relist = true;
    }
    // Without a watch of its own, the folder is listed again when its times say it changed.
    if (root_watch < 0 && (!root_settled || root_stamp != stamp)) relist = true;
    root_stamp = stamp;
    root_settled = settled(stamp, now);
    if (relist) {
      PELMOR_TRY_VOID(list_again());
      reorder = true;
      changed = true;
    }

    // Every dataset watched, none told of and none with other names: nothing to look at.
    if (!changed && !dataset_told && watches == folders.size() && linked == 0) return false;
    dataset_told = false;
    linked = 0;
    const UniqueFd dir(retry_on_eintr([&] { return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    std::string info;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      KnownDataset& k = folders[i];
      if (k.quiet && k.watch >= 0 && !k.linked) continue;
      arm(k, i);
      k.quiet = k.watch >= 0;
      struct statx sx {};
      info.assign(k.listed).append("/meta/info.json");
      const bool found =
          dir && ::statx(dir.get(), info.c_str(), AT_SYMLINK_NOFOLLOW,
                         STATX_TYPE | STATX_INO | STATX_NLINK | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME,
                         &sx) == 0;
      k.linked = found && sx.stx_nlink > 1;
      linked += k.linked ? 1 : 0;
      if (!found) {
        changed = changed || k.row;
        reorder = reorder || k.row;
        k.stamped = false;
        k.row.reset();
        continue;
      }
      const Stamp info_stamp = stamp_of(sx);
      if (k.stamped && k.settled && k.info == info_stamp) continue;
      k.stamped = true;
      k.info = info_stamp;
      k.settled = settled(info_stamp, now);
      const bool offered = k.row.has_value();
      k.row = read_dataset(root, k.listed, sx);
      std::u32string key = k.row ? lower_key(k.row->name) : std::u32string();
      reorder = reorder || offered != k.row.has_value() || key != k.sort_key;
      k.sort_key = std::move(key);
      changed = true;
    }
    return changed;
  }
};

DatasetListing::DatasetListing() : DatasetListing(Options{}) {}
DatasetListing::DatasetListing(Options options) : m_state(std::make_unique<State>()) {
  m_state->options = std::move(options);
}
DatasetListing::~DatasetListing() = default;

std::size_t DatasetListing::watched() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->watches;
}

Result<DatasetList> DatasetListing::list(const fs::path& root) {
  State& m = *m_state;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  std::lock_guard lock(m.mutex);
  struct statx sx {};
  if (::statx(AT_FDCWD, root.c_str(), 0, STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME, &sx) != 0 ||
      !S_ISDIR(sx.stx_mode)) {
    m.forget();
    m.root.clear();
    return no_datasets();
  }
  const Stamp stamp = stamp_of(sx);
  // Another folder at the path (or another path): nothing kept holds for it.
  if (m.root != root || m.root_stamp.dev != stamp.dev || m.root_stamp.ino != stamp.ino) {
    m.forget();
    m.root = root;
  }
  auto changed = m.refresh(stamp, now);
  if (!changed) {
    m.forget();
    m.root.clear();
    return std::unexpected(changed.error());
  }
  if (*changed) {
    if (m.reorder) {
      m.order.clear();
      for (std::size_t i = 0; i < m.folders.size(); ++i) {
        if (m.folders[i].row) m.order.push_back(i);
      }
      // Ties keep the listing order.
      std::stable_sort(m.order.begin(), m.order.end(),
                       [&](std::size_t a, std::size_t b) { return m.folders[a].sort_key < m.folders[b].sort_key; });
      m.reorder = false;
    }
    auto sorted = std::make_shared<std::vector<LocalDataset>>();
    sorted->reserve(m.order.size());
    for (const std::size_t i : m.order) sorted->push_back(*m.folders[i].row);
    m.sorted = std::move(sorted);
  }
  return m.sorted;
}

Json encode(const LocalDataset& d) { return records::encode(d); }

Result<DatasetList> list_local_replay_datasets() {
  auto home = directory::get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  // Half the user's watches at most: the rest stay for the other programs (editors, file managers).
  static DatasetListing listing({.watch_budget = user_watch_limit().value_or(SIZE_MAX) / 2, .after_listing = {}});
  return listing.list(*home / "pelmor-studio");
}

}  // namespace pelmor::remote
