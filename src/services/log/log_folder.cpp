#include "services/log/log_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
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
std::expected<void, std::string> for_each_log_file(const fs::path& dir, F&& on_file) {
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

std::expected<std::vector<std::string>, std::string> read_last_lines(const fs::path& path, std::uint64_t count) {
  std::vector<std::string> out;
  if (count == 0 || !entry_exists(path)) return out;
  const UniqueFd f(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!f) return std::unexpected(fmt::format("Failed to open log file: {}", os_error_text(errno)));

  // Pass 1: check the whole file and remember where the last count+1 line feeds are.
  constexpr std::size_t CHUNK = std::size_t{64} * 1024;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[CHUNK]);
  Utf8Checker utf8;
  std::deque<std::uint64_t> feeds;
  std::uint64_t length = 0;
  unsigned char last = '\n';
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(f.get(), buf.get(), CHUNK); });
    if (n < 0) {
      return std::unexpected(fmt::format("Failed to read log file: {}", os_error_text(errno)));
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (!utf8.feed(buf.get(), len)) return std::unexpected(fmt::format("Failed to read log file: {}", NOT_UTF8));
    const unsigned char* p = buf.get();
    const unsigned char* end = p + len;
    while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      const auto* nl = static_cast<const unsigned char*>(hit);
      feeds.push_back(length + static_cast<std::uint64_t>(nl - buf.get()));
      if (feeds.size() > count && feeds.size() - count > 1) feeds.pop_front();
      p = nl + 1;
    }
    last = buf[len - 1];
    length += len;
  }
  if (!utf8.complete()) return std::unexpected(fmt::format("Failed to read log file: {}", NOT_UTF8));
  if (length == 0) return out;

  // Line ends: every line feed, plus the end of an unterminated last line.
  std::vector<std::uint64_t> ends(feeds.begin(), feeds.end());
  if (last != '\n') ends.push_back(length);
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, ends.size()));
  const std::size_t first = ends.size() - take;
  // No line feed was dropped from the front unless more than count lines end before the kept ones.
  const std::uint64_t from = first == 0 ? 0 : ends[first - 1] + 1;

  // Pass 2: read just the tail and split it.
  std::string tail;
  tail.resize(static_cast<std::size_t>(length - from));
  std::size_t got = 0;
  while (got < tail.size()) {
    const ssize_t n = retry_on_eintr(
        [&] { return ::pread(f.get(), tail.data() + got, tail.size() - got, static_cast<off_t>(from + got)); });
    if (n < 0) {
      return std::unexpected(fmt::format("Failed to read log file: {}", os_error_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.resize(got);
  std::string_view rest = tail;
  out.reserve(take);
  while (!rest.empty() && out.size() < take) {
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

std::expected<std::uint64_t, std::string> clear_log_files(const fs::path& dir) {
  if (!entry_exists(dir)) return 0;
  std::uint64_t removed = 0;
  auto r = for_each_log_file(dir, [&](const fs::path& p, std::string_view name) -> std::expected<void, std::string> {
    if (is_clearable_log_name(name) && ::unlink(p.c_str()) == 0) ++removed;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return removed;
}

std::expected<std::vector<std::string>, std::string> tail_all_logs(const fs::path& dir, std::uint64_t total,
                                                                   std::uint64_t per_file) {
  std::vector<std::string> out;
  if (total == 0 || per_file == 0 || !entry_exists(dir)) return out;
  struct Entry {
    std::optional<std::int64_t> key;
    std::uint64_t seq;
    std::string line;
  };
  std::vector<Entry> entries;
  std::uint64_t seq = 0;
  auto r = for_each_log_file(dir, [&](const fs::path& p, std::string_view name) -> std::expected<void, std::string> {
    if (!is_readable_log_name(name)) return {};
    auto lines = read_last_lines(p, per_file);
    if (!lines) return std::unexpected(lines.error());
    for (auto& l : *lines) {
      auto key = log_line_sort_key(l);
      entries.push_back(Entry{key, seq++, std::move(l)});
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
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
