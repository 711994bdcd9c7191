#include "services/log/log_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

namespace fs = std::filesystem;

bool is_readable_log_name(std::string_view name) { return name.find(".log") != std::string_view::npos; }

bool is_clearable_log_name(std::string_view name) {
  return name.ends_with(".log") || name.find(".log.") != std::string_view::npos;
}

namespace {

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// Lists `dir`, calling `on_file(path, name)` for every regular file with a valid UTF-8 name.
template <class F>
Result<void> for_each_log_file(const fs::path& dir, F&& on_file) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::unexpected(fmt::format("Failed to read log dir: {}", os_error_text(errno)));
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return std::unexpected(fmt::format("Failed to read log dir entry: {}", os_error_text(errno)));
      return {};
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    fs::path p = dir / std::string(name);
    if (!is_plain_file(p)) continue;
    if (auto r = on_file(p, name); !r) return r;
  }
}

int digit_value(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// Fixed-width decimal field; -1 when any character is not a digit.
int fixed_number(std::string_view s) {
  int v = 0;
  for (char c : s) {
    const int d = digit_value(c);
    if (d < 0) return -1;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

struct Utf8CheckMemory::File {
  std::uint64_t size = 0;
  timespec mtime{}, ctime{};
  std::string head, tail;  // the first and the last bytes checked, to tell growth from a rewrite
  Utf8Checker state;       // after `size` bytes
  bool valid = true;       // no invalid byte in the first `size` bytes
};

namespace {

constexpr std::size_t CHUNK = std::size_t{64} * 1024;
constexpr std::size_t EDGE_BYTES = 64;
constexpr std::size_t MAX_REMEMBERED_FILES = 8192;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Up to `n` bytes at `offset`; fewer only at the end of the file. Errors: errno.
std::expected<std::string, int> read_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        retry_on_eintr([&] { return ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got)); });
    if (r < 0) return std::unexpected(errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::uint64_t Utf8CheckMemory::bytes_checked() const {
  std::lock_guard lock(m_mutex);
  return m_bytes;
}

std::expected<Utf8CheckMemory::Checked, int> Utf8CheckMemory::check(int fd, const struct stat& st) {
  const std::pair<std::uint64_t, std::uint64_t> key{static_cast<std::uint64_t>(st.st_dev),
                                                    static_cast<std::uint64_t>(st.st_ino)};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::shared_ptr<const File> known;
  {
    std::lock_guard lock(m_mutex);
    if (auto it = m_files.find(key); it != m_files.end()) known = it->second;
  }
  if (known && known->size == size && same_time(known->mtime, st.st_mtim) && same_time(known->ctime, st.st_ctim))
    return Checked{known->valid && known->state.complete(), size};

  auto next = std::make_shared<File>();
  next->mtime = st.st_mtim;
  next->ctime = st.st_ctim;
  std::uint64_t from = 0;
  if (known && known->valid && known->size < size) {
    // Grown: what was checked must still be there, else the file was written anew.
    auto head = read_at(fd, 0, known->head.size());
    PELMOR_TRY_VOID(head);
    auto tail = read_at(fd, known->size - known->tail.size(), known->tail.size());
    PELMOR_TRY_VOID(tail);
    if (*head == known->head && *tail == known->tail) {
      from = known->size;
      next->state = known->state;
    }
  }

  std::unique_ptr<unsigned char[]> buf(new unsigned char[CHUNK]);
  std::uint64_t at = from;
  while (at < size && next->valid) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - at));
    const ssize_t n = retry_on_eintr([&] { return ::pread(fd, buf.get(), want, static_cast<off_t>(at)); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;  // cut short since its status was read
    const auto len = static_cast<std::size_t>(n);
    next->valid = next->state.feed(buf.get(), len);
    at += len;
  }
  next->size = at;
  if (at != size) next->mtime = next->ctime = timespec{};  // not what the status said: check again next time
  auto head = read_at(fd, 0, static_cast<std::size_t>(std::min<std::uint64_t>(EDGE_BYTES, at)));
  PELMOR_TRY_VOID(head);
  const auto tail_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(EDGE_BYTES, at));
  auto tail = read_at(fd, at - tail_bytes, tail_bytes);
  PELMOR_TRY_VOID(tail);
  next->head = std::move(*head);
  next->tail = std::move(*tail);
  const Checked out{next->valid && next->state.complete(), at};
  std::lock_guard lock(m_mutex);
  m_bytes += at - from;
  if (m_files.size() >= MAX_REMEMBERED_FILES) m_files.clear();
  m_files[key] = std::move(next);
  return out;
}

Utf8CheckMemory& log_check_memory() {
  static Utf8CheckMemory memory;
  return memory;
}

Result<std::vector<std::string>> read_last_lines(const fs::path& path, std::uint64_t count, Utf8CheckMemory& memory) {
  std::vector<std::string> out;
  if (count == 0 || !entry_exists(path)) return out;
  const UniqueFd f(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!f) return std::unexpected(fmt::format("Failed to open log file: {}", os_error_text(errno)));
  const auto read_error = [](int e) {
    return std::unexpected(fmt::format("Failed to read log file: {}", os_error_text(e)));
  };

  // The whole file must be UTF-8; what was checked before is not read again.
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return read_error(errno);
  if (S_ISDIR(st.st_mode)) return read_error(EISDIR);
  const auto checked = memory.check(f.get(), st);
  if (!checked) return read_error(checked.error());
  if (!checked->valid) return std::unexpected(fmt::format("Failed to read log file: {}", NOT_UTF8));
  const std::uint64_t length = checked->bytes;
  if (length == 0) return out;

  // Back from the end to the line feed before the first kept line: `count` line ends are kept, one
  // of them the end of an unterminated last line.
  auto last = read_at(f.get(), length - 1, 1);
  if (!last) return read_error(last.error());
  const bool terminated = last->size() == 1 && (*last)[0] == '\n';
  const std::uint64_t feeds_wanted = terminated && count < UINT64_MAX ? count + 1 : count;
  std::uint64_t from = 0;
  std::uint64_t feeds = 0;
  for (std::uint64_t pos = length; pos > 0 && feeds < feeds_wanted;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, pos));
    pos -= n;
    auto chunk = read_at(f.get(), pos, n);
    if (!chunk) return read_error(chunk.error());
    for (std::size_t i = chunk->size(); i-- > 0;) {
      if ((*chunk)[i] == '\n' && ++feeds == feeds_wanted) {
        from = pos + i + 1;
        break;
      }
    }
  }

  auto tail = read_at(f.get(), from, static_cast<std::size_t>(length - from));
  if (!tail) return read_error(tail.error());
  std::string_view rest = *tail;
  while (!rest.empty() && out.size() < count) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::int64_t> log_line_sort_key(std::string_view line) {
  if (line.size() < 23 || line[19] != '.') return std::nullopt;
  // The millisecond field must end on a character boundary.
  if (line.size() > 23 && (static_cast<unsigned char>(line[23]) & 0xC0) == 0x80) return std::nullopt;
  const std::string_view dt = line.substr(0, 19);
  if (dt[4] != '-' || dt[7] != '-' || dt[10] != ' ' || dt[13] != ':' || dt[16] != ':') return std::nullopt;
  const int y = fixed_number(dt.substr(0, 4)), mo = fixed_number(dt.substr(5, 2)), d = fixed_number(dt.substr(8, 2));
  const int h = fixed_number(dt.substr(11, 2)), mi = fixed_number(dt.substr(14, 2)), s = fixed_number(dt.substr(17, 2));
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  // Milliseconds: three digits, or a sign and two digits.
  const std::string_view ms = line.substr(20, 3);
  int msv;
  if (ms[0] == '+' || ms[0] == '-') {
    const int v = fixed_number(ms.substr(1));
    if (v < 0) return std::nullopt;
    msv = ms[0] == '-' ? -v : v;
  } else {
    msv = fixed_number(ms);
    if (msv < 0) return std::nullopt;
  }
  const auto days = sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs =
      static_cast<std::int64_t>(days) * 86400 + std::int64_t{h} * 3600 + std::int64_t{mi} * 60 + s;
  return secs * 1000 + msv;
}

Result<std::uint64_t> clear_log_files(const fs::path& dir) {
  if (!entry_exists(dir)) return 0;
  std::uint64_t removed = 0;
  auto r = for_each_log_file(dir, [&](const fs::path& p, std::string_view name) -> Result<void> {
    if (is_clearable_log_name(name) && ::unlink(p.c_str()) == 0) ++removed;
    return {};
  });
  PELMOR_TRY_VOID(r);
  return removed;
}

Result<std::vector<std::string>> tail_all_logs(const fs::path& dir, std::uint64_t total, std::uint64_t per_file,
                                               Utf8CheckMemory& memory) {
  std::vector<std::string> out;
  if (total == 0 || per_file == 0 || !entry_exists(dir)) return out;
  struct Entry {
    std::optional<std::int64_t> key;
    std::uint64_t seq;
    std::string line;
  };
  std::vector<Entry> entries;
  std::uint64_t seq = 0;
  auto r = for_each_log_file(dir, [&](const fs::path& p, std::string_view name) -> Result<void> {
    if (!is_readable_log_name(name)) return {};
    auto lines = read_last_lines(p, per_file, memory);
    PELMOR_TRY_VOID(lines);
    for (auto& l : *lines) {
      auto key = log_line_sort_key(l);
      entries.push_back(Entry{key, seq++, std::move(l)});
    }
    return {};
  });
  PELMOR_TRY_VOID(r);
  // Keyless lines first (nullopt compares lowest), then by key, then by reading order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.seq < b.seq; });
  const std::size_t drop = entries.size() > total ? entries.size() - static_cast<std::size_t>(total) : 0;
  out.reserve(entries.size() - drop);
  for (std::size_t i = drop; i < entries.size(); ++i) out.push_back(std::move(entries[i].line));
  return out;
}

std::uint64_t clamp_line_count(std::optional<std::uint64_t> requested, std::uint64_t fallback, std::uint64_t max) {
  const std::uint64_t v = requested.value_or(fallback);
  return std::clamp<std::uint64_t>(v, 1, max);
}

}  // namespace pelmor
