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
#include "base/result.hpp"
#include "base/sys_call.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

namespace fs = std::filesystem;

bool is_readable_log_name(std::string_view name) { return name.find(".log") != std::string_view::npos; }

bool is_clearable_log_name(std::string_view name) {
  return name.ends_with(".log") || name.find(".log.") != std::string_view::npos;
}

namespace {

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// Lists `dir`, calling `on_file(dir_fd, name, status)` for every regular file (links followed) with a
// valid UTF-8 name; names are looked up relative to the open folder.
template <class F>
Result<void> for_each_log_file(const fs::path& dir, F&& on_file) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::unexpected(fmt::format("Failed to read log dir: {}", os_error_text(errno)));
  const int dfd = ::dirfd(d.get());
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
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (auto r = on_file(dfd, name, st); !r) return r;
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

struct Utf8CheckMemory::Tail {
  struct Line {
    std::optional<std::int64_t> key;
    std::size_t at = 0, size = 0;  // in `text`
  };
  std::string text;         // the lines one after another
  std::vector<Line> lines;  // by key (keyless first), lines of one key in file order
  std::string_view line(std::size_t i) const { return std::string_view(text).substr(lines[i].at, lines[i].size); }
};

struct Utf8CheckMemory::KeptTail {
  std::uint64_t size = 0, count = 0;
  timespec mtime{}, ctime{};
  std::shared_ptr<const Tail> tail;
};

namespace {

constexpr std::size_t CHUNK = std::size_t{64} * 1024;
constexpr std::size_t EDGE_BYTES = 64;
constexpr std::size_t MAX_REMEMBERED_FILES = 8192;
// The tails kept, all files together: 2,000 files of 200 lines of 100 bytes fit.
constexpr std::uint64_t MAX_KEPT_TAIL_BYTES = std::uint64_t{64} * 1024 * 1024;

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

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

std::shared_ptr<const Utf8CheckMemory::Tail> Utf8CheckMemory::tail(const struct stat& st, std::uint64_t count) const {
  std::lock_guard lock(m_mutex);
  auto it = m_tails.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  if (it == m_tails.end()) return nullptr;
  const KeptTail& k = *it->second;
  if (k.count != count || k.size != static_cast<std::uint64_t>(st.st_size) || !same_time(k.mtime, st.st_mtim) ||
      !same_time(k.ctime, st.st_ctim))
    return nullptr;
  return k.tail;
}

void Utf8CheckMemory::keep_tail(const struct stat& st, const timespec& read_at, std::uint64_t count,
                                std::shared_ptr<const Tail> tail) {
  const std::pair<std::uint64_t, std::uint64_t> key{static_cast<std::uint64_t>(st.st_dev),
                                                    static_cast<std::uint64_t>(st.st_ino)};
  std::lock_guard lock(m_mutex);
  auto it = m_tails.find(key);
  if (it != m_tails.end()) {
    m_tail_bytes -= it->second->tail->text.size();
    m_tails.erase(it);
  }
  if (!before(st.st_mtim, read_at) || !before(st.st_ctim, read_at)) return;
  const std::uint64_t bytes = tail->text.size();
  if (bytes > MAX_KEPT_TAIL_BYTES) return;
  if (m_tails.size() >= MAX_REMEMBERED_FILES || m_tail_bytes + bytes > MAX_KEPT_TAIL_BYTES) {
    m_tails.clear();
    m_tail_bytes = 0;
  }
  auto kept = std::make_shared<KeptTail>();
  kept->size = static_cast<std::uint64_t>(st.st_size);
  kept->count = count;
  kept->mtime = st.st_mtim;
  kept->ctime = st.st_ctim;
  kept->tail = std::move(tail);
  m_tails.emplace(key, std::move(kept));
  m_tail_bytes += bytes;
}

Utf8CheckMemory& log_check_memory() {
  static Utf8CheckMemory memory;
  return memory;
}

namespace {

// The bytes of the last `count` lines of the open file `fd` (status `st`), which must be UTF-8
// throughout. Errors: "Failed to read log file: {}".
Result<std::string> read_tail_bytes(int fd, const struct stat& st, std::uint64_t count, Utf8CheckMemory& memory) {
  const auto read_error = [](int e) {
    return std::unexpected(fmt::format("Failed to read log file: {}", os_error_text(e)));
  };
  // The whole file must be UTF-8; what was checked before is not read again.
  if (S_ISDIR(st.st_mode)) return read_error(EISDIR);
  const auto checked = memory.check(fd, st);
  if (!checked) return read_error(checked.error());
  if (!checked->valid) return std::unexpected(fmt::format("Failed to read log file: {}", NOT_UTF8));
  const std::uint64_t length = checked->bytes;
  if (length == 0) return std::string();

  // Back from the end to the line feed before the first kept line: `count` line ends are kept, one
  // of them the end of an unterminated last line.
  auto last = read_at(fd, length - 1, 1);
  if (!last) return read_error(last.error());
  const bool terminated = last->size() == 1 && (*last)[0] == '\n';
  const std::uint64_t feeds_wanted = terminated && count < UINT64_MAX ? count + 1 : count;
  std::uint64_t from = 0;
  std::uint64_t feeds = 0;
  for (std::uint64_t pos = length; pos > 0 && feeds < feeds_wanted;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, pos));
    pos -= n;
    auto chunk = read_at(fd, pos, n);
    if (!chunk) return read_error(chunk.error());
    for (std::size_t i = chunk->size(); i-- > 0;) {
      if ((*chunk)[i] == '\n' && ++feeds == feeds_wanted) {
        from = pos + i + 1;
        break;
      }
    }
  }
  auto tail = read_at(fd, from, static_cast<std::size_t>(length - from));
  if (!tail) return read_error(tail.error());
  return std::move(*tail);
}

// Calls `on_line` for each of at most `count` lines of `rest` (line feed removed, and one carriage
// return before it).
template <class F>
void for_each_tail_line(std::string_view rest, std::uint64_t count, F&& on_line) {
  for (std::uint64_t n = 0; !rest.empty() && n < count; ++n) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace

Result<std::vector<std::string>> read_last_lines(const fs::path& path, std::uint64_t count, Utf8CheckMemory& memory) {
  std::vector<std::string> out;
  if (count == 0 || !entry_exists(path)) return out;
  const UniqueFd f(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!f) return std::unexpected(fmt::format("Failed to open log file: {}", os_error_text(errno)));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0)
    return std::unexpected(fmt::format("Failed to read log file: {}", os_error_text(errno)));
  auto bytes = PELMOR_TRY(read_tail_bytes(f.get(), st, count, memory));
  for_each_tail_line(bytes, count, [&](std::string_view line) { out.emplace_back(line); });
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
  auto r = for_each_log_file(dir, [&](int dfd, std::string_view name, const struct stat&) -> Result<void> {
    if (is_clearable_log_name(name) && ::unlinkat(dfd, std::string(name).c_str(), 0) == 0) ++removed;
    return {};
  });
  PELMOR_TRY_VOID(r);
  return removed;
}

namespace {

// The last `count` lines of the log file `name` in the open folder `dfd`, listed with status `listed`:
// the kept tail when the file is as it was, else read and kept. Null when the file went away since
// it was listed.
Result<std::shared_ptr<const Utf8CheckMemory::Tail>> file_tail(int dfd, std::string_view name,
                                                               const struct stat& listed, std::uint64_t count,
                                                               Utf8CheckMemory& memory) {
  if (auto kept = memory.tail(listed, count)) return kept;
  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &read_at);
  const std::string path_name(name);
  const UniqueFd f(retry_on_eintr([&] { return ::openat(dfd, path_name.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!f) {
    if (errno == ENOENT) return nullptr;
    return std::unexpected(fmt::format("Failed to open log file: {}", os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0)
    return std::unexpected(fmt::format("Failed to read log file: {}", os_error_text(errno)));
  auto bytes = PELMOR_TRY(read_tail_bytes(f.get(), st, count, memory));
  auto tail = std::make_shared<Utf8CheckMemory::Tail>();
  tail->text.reserve(bytes.size());
  for_each_tail_line(bytes, count, [&](std::string_view line) {
    tail->lines.push_back({log_line_sort_key(line), tail->text.size(), line.size()});
    tail->text.append(line);
  });
  std::stable_sort(tail->lines.begin(), tail->lines.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  std::shared_ptr<const Utf8CheckMemory::Tail> done = std::move(tail);
  memory.keep_tail(st, read_at, count, done);
  return done;
}

}  // namespace

Result<std::vector<std::string>> tail_all_logs(const fs::path& dir, std::uint64_t total, std::uint64_t per_file,
                                               Utf8CheckMemory& memory) {
  return tail_logs_and_files(dir, {}, total, per_file, memory);
}

Result<std::vector<std::string>> tail_logs_and_files(const fs::path& dir, const std::vector<fs::path>& also,
                                                     std::uint64_t total, std::uint64_t per_file,
                                                     Utf8CheckMemory& memory) {
  std::vector<std::string> out;
  if (total == 0 || per_file == 0 || (!entry_exists(dir) && also.empty())) return out;
  std::vector<std::shared_ptr<const Utf8CheckMemory::Tail>> tails;
  const auto keep = [&](int dfd, std::string_view name, const struct stat& st) -> Result<void> {
    auto tail = PELMOR_TRY(file_tail(dfd, name, st, per_file, memory));
    if (tail && !tail->lines.empty()) tails.push_back(std::move(tail));
    return {};
  };
  if (entry_exists(dir)) {
    auto r = for_each_log_file(dir, [&](int dfd, std::string_view name, const struct stat& st) -> Result<void> {
      if (!is_readable_log_name(name)) return {};
      return keep(dfd, name, st);
    });
    PELMOR_TRY_VOID(r);
  }
  // Named files outside the folder are read after it, so of one key they count as read last.
  for (const auto& p : also) {
    const UniqueFd parent(
        retry_on_eintr([&] { return ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!parent) continue;
    const std::string name = p.filename().string();
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    PELMOR_TRY_VOID(keep(parent.get(), name, st));
  }

  // Each tail is sorted by key; the newest lines come off their ends, the greatest key first and, of
  // one key, the file read last, so the order is by key, then by reading order.
  struct Cursor {
    std::size_t file, next;  // the tail, and one past its next line
  };
  const auto key_of = [&](const Cursor& c) -> const std::optional<std::int64_t>& {
    return tails[c.file]->lines[c.next - 1].key;
  };
  const auto older = [&](const Cursor& a, const Cursor& b) {
    return key_of(a) != key_of(b) ? key_of(a) < key_of(b) : a.file < b.file;
  };
  std::vector<Cursor> heap;
  heap.reserve(tails.size());
  for (std::size_t i = 0; i < tails.size(); ++i) heap.push_back({i, tails[i]->lines.size()});
  std::make_heap(heap.begin(), heap.end(), older);
  std::vector<std::string_view> newest;
  while (!heap.empty() && newest.size() < total) {
    std::pop_heap(heap.begin(), heap.end(), older);
    Cursor& c = heap.back();
    newest.push_back(tails[c.file]->line(--c.next));
    if (c.next == 0) {
      heap.pop_back();
    } else {
      std::push_heap(heap.begin(), heap.end(), older);
    }
  }
  out.reserve(newest.size());
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) out.emplace_back(*it);
  return out;
}

std::uint64_t clamp_line_count(std::optional<std::uint64_t> requested, std::uint64_t fallback, std::uint64_t max) {
  const std::uint64_t v = requested.value_or(fallback);
  return std::clamp<std::uint64_t>(v, 1, max);
}

}  // namespace pelmor
