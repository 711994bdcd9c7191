#include "modules/remote_control/services/local_datasets.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <sys/stat.h>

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

std::optional<std::uint64_t> birth_time_ms(const fs::path& f) {
  struct statx sx {};
  if (::statx(AT_FDCWD, f.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
  if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec < 0) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
  if (secs > UINT64_MAX / 1000) return std::nullopt;
  const std::uint64_t ms = secs * 1000;
  const std::uint64_t frac = sx.stx_btime.tv_nsec / 1'000'000;
  if (ms > UINT64_MAX - frac) return std::nullopt;
  return ms + frac;
}

// nullopt when unreadable or larger than MAX_INFO_BYTES.
std::optional<std::string> read_small(const fs::path& f) {
  const UniqueFd fd(retry_on_eintr([&] { return ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  auto out = read_all(fd.get(), MAX_INFO_BYTES);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

Json encode(const LocalDataset& d) { return records::encode(d); }

Result<std::vector<LocalDataset>> list_local_replay_datasets() {
  auto home = directory::get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  const fs::path root = *home / "pelmor-studio";
  std::error_code ec;
  if (!fs::is_directory(root, ec) || ec) return std::vector<LocalDataset>{};
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(fmt::format("Failed to read local Pelmor Studio datasets: {}", os_error_text(ec)));
  std::vector<LocalDataset> out;
  for (fs::directory_iterator end; it != end;) {
    const fs::directory_entry entry = *it;
    std::error_code sec;
    const bool dir = entry.is_directory(sec) && !entry.is_symlink(sec);
    if (sec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(sec)));
    it.increment(ec);
    if (ec) return std::unexpected(fmt::format("Failed to inspect a local dataset: {}", os_error_text(ec)));
    if (!dir) continue;
    const std::string listed = lossy_utf8(entry.path().filename().string());
    const std::string name = trim(listed);
    if (name.empty()) continue;
    const fs::path info = entry.path() / "meta" / "info.json";
    struct stat st {};
    if (::lstat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > MAX_INFO_BYTES) {
      continue;
    }
    auto text = read_small(info);
    if (!text || text->size() > MAX_INFO_BYTES) continue;
    auto v = records::parse_text<nlohmann::json>(*text);
    if (!v) continue;
    LocalDataset d;
    d.name = name;
    d.repo_id = "pelmor-studio/" + name;
    d.path = lossy_utf8(entry.path().string());
    d.created_at_ms = birth_time_ms(info);
    d.total_episodes = count_of(*v, "total_episodes");
    d.total_frames = count_of(*v, "total_frames");
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LocalDataset& a, const LocalDataset& b) { return lower_key(a.name) < lower_key(b.name); });
  return out;
}

}  // namespace pelmor::remote
