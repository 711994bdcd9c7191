#include "services/log/log_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/line_batch.hpp"
#include "base/os_error.hpp"
#include "base/secret_mask.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"

namespace pelmor {

namespace fs = std::filesystem;

std::string log_timestamp_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  if (since < system_clock::duration::zero()) return "1970-01-01 00:00:00.000";
  const auto secs = duration_cast<seconds>(since);
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03}", std::string_view(buf, n), millis);
}

std::string log_timestamp() { return log_timestamp_at(std::chrono::system_clock::now()); }

std::optional<std::uint64_t> parse_log_setting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {
std::optional<std::uint64_t> env_setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return parse_log_setting(v);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string quoted(const fs::path& p) { return debug_quote(p.string()); }

// Copy numbers present next to `path` ("<name>.<n>", n in 1..limit, written without leading zeros).
std::vector<std::uint64_t> listed_copies(const fs::path& path, std::uint64_t limit) {
  std::vector<std::uint64_t> found;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = path.filename().string() + ".";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return found;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    if (name.empty() || name.front() == '0' || name.front() == '+') continue;
    auto n = parse_log_setting(name);
    if (n && *n >= 1 && *n <= limit) found.push_back(*n);
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  return found;
}

// Beyond this many copies the folder is listed instead of testing every number.
constexpr std::uint64_t DIRECT_PROBE_LIMIT = 64;
}  // namespace

std::uint64_t log_max_bytes() {
  auto v = env_setting("TANDRELL_LOG_MAX_BYTES");
  return v && *v != 0 ? *v : DEFAULT_LOG_MAX_BYTES;
}

std::uint64_t log_max_files() { return env_setting("TANDRELL_LOG_MAX_FILES").value_or(DEFAULT_LOG_MAX_FILES); }

Result<void> LogFile::write(std::string_view bytes) {
  if (auto ec = write_all(m_fd.get(), bytes)) return std::unexpected(os_error_text(ec));
  return {};
}

namespace {

std::error_code create_private_log_folder(const fs::path& dir) {
  if (auto ec = create_dir_all(dir)) return ec;
  // Logs may quote what a user typed: the folder is the owner's alone, an older one tightened too.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), st.st_mode & 0700);
  return {};
}

}  // namespace

Result<LogFile> open_log_for_append(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto ec = create_private_log_folder(path.parent_path()))
      return std::unexpected(fmt::format("Failed to create log directory: {}", os_error_text(ec)));
  }
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); });
  if (fd < 0) return std::unexpected(fmt::format("Failed to open log file: {}", os_error_text(errno)));
  // A file an older version made readable by others is made the owner's alone as well.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0600);
  return LogFile(fd);
}

bool log_needs_rotation(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) >= log_max_bytes();
}

fs::path rotated_log_path(const fs::path& path, std::uint64_t n) {
  return fs::path(fmt::format("{}.{}", path.string(), n));
}

Result<void> rotate_log_file(const fs::path& path) {
  const std::uint64_t n = log_max_files();
  if (n == 0) return {};

  auto move = [](const fs::path& from, const fs::path& to) -> Result<void> {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(fmt::format("Failed to rotate log file {}: {}", quoted(from), os_error_text(errno)));
    return {};
  };

  const fs::path oldest = rotated_log_path(path, n);
  if (path_exists(oldest) && ::unlink(oldest.c_str()) != 0)
    return std::unexpected(fmt::format("Failed to remove old log file {}: {}", quoted(oldest), os_error_text(errno)));

  if (n <= DIRECT_PROBE_LIMIT) {
    for (std::uint64_t i = n - 1; i >= 1; --i) {
      const fs::path from = rotated_log_path(path, i);
      if (!path_exists(from)) continue;
      if (auto r = move(from, rotated_log_path(path, i + 1)); !r) return r;
    }
  } else {
    // Same moves as probing every number, without walking billions of absent ones.
    for (std::uint64_t i : listed_copies(path, n - 1)) {
      const fs::path from = rotated_log_path(path, i);
      if (!path_exists(from)) continue;
      if (auto r = move(from, rotated_log_path(path, i + 1)); !r) return r;
    }
  }

  if (!path_exists(path)) return {};
  return move(path, rotated_log_path(path, 1));
}

std::mutex& log_path_lock(const fs::path& path) {
  // Process-wide by nature: a file is one file for every writer of this process, whichever
  // application handle the writer belongs to, so its lock must be too.
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  const std::string key = (ec ? path : abs).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

namespace {

enum class LineFailure { Open, Write };

std::expected<void, std::pair<LineFailure, std::string>> write_one_line(const fs::path& path,
                                                                        std::optional<std::string_view> tag,
                                                                        std::string_view message, LogSecrets secrets) {
  std::lock_guard guard(log_path_lock(path));
  if (log_needs_rotation(path)) {
    if (auto r = rotate_log_file(path); !r)
      write_diagnostic_line(fmt::format("Failed to rotate log file {}: {}", path.string(), r.error()));
  }
  auto file = open_log_for_append(path);
  if (!file) return std::unexpected(std::pair{LineFailure::Open, std::move(file).error()});
  const std::string ts = log_timestamp();
  // One call, one line: a line break or a terminal control in the text is written escaped.
  std::string line = ts;
  line += ' ';
  if (tag) {
    line += '[';
    append_escaped_controls(line, *tag);
    line += "] ";
  }
  // A secret in the text (a command line's password, a token in an error) never reaches the file.
  const auto masked = secrets == LogSecrets::Mask ? masked_secrets(message) : std::nullopt;
  append_escaped_controls(line, masked ? std::string_view(*masked) : message);
  line += '\n';
  if (auto w = file->write(line); !w) return std::unexpected(std::pair{LineFailure::Write, std::move(w).error()});
  return {};
}

}  // namespace

void append_log_line(const fs::path& path, std::optional<std::string_view> tag, std::string_view message,
                     LogSecrets secrets) {
  auto r = write_one_line(path, tag, message, secrets);
  if (r) return;
  const char* what = r.error().first == LineFailure::Open ? "open" : "write to";
  write_diagnostic_line(fmt::format("Failed to {} log file {}: {}", what, path.string(), r.error().second));
}

Result<void> write_log_line(const fs::path& path, std::optional<std::string_view> tag, std::string_view message,
                            LogSecrets secrets) {
  auto r = write_one_line(path, tag, message, secrets);
  if (r) return {};
  // The open error already names itself; a write error is the system's text alone.
  if (r.error().first == LineFailure::Open) return std::unexpected(std::move(r.error().second));
  return std::unexpected(fmt::format("Failed to write to log file: {}", r.error().second));
}

void HeldLogFile::reopen() {
  m_file.reset();
  auto f = open_log_for_append(m_path);
  if (!f) {
    write_diagnostic_line(fmt::format("Failed to open log file {}: {}", m_path.string(), f.error()));
    return;
  }
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) {
    write_diagnostic_line(fmt::format("Failed to open log file {}: {}", m_path.string(), os_error_text(errno)));
    return;
  }
  m_dev = static_cast<std::uint64_t>(st.st_dev);
  m_ino = static_cast<std::uint64_t>(st.st_ino);
  m_size = static_cast<std::uint64_t>(st.st_size);
  m_file.emplace(std::move(*f));
}

std::optional<std::uint64_t> HeldLogFile::follow_path(std::uint64_t max_bytes) {
  // One stat of the path tells both whether it still names the held file and how long that file is.
  struct stat named {};
  const bool exists = ::stat(m_path.c_str(), &named) == 0;
  if (exists && static_cast<std::uint64_t>(named.st_size) >= max_bytes) {
    if (auto r = rotate_log_file(m_path); !r)
      write_diagnostic_line(fmt::format("Failed to rotate log file {}: {}", m_path.string(), r.error()));
    reopen();
  } else if (!exists || !m_file || static_cast<std::uint64_t>(named.st_ino) != m_ino ||
             static_cast<std::uint64_t>(named.st_dev) != m_dev) {
    // Removed under us (a new file at the path, as append_log_line would make), or another writer
    // rotated it: follow the path, not the old copy.
    reopen();
  } else {
    m_size = static_cast<std::uint64_t>(named.st_size);
  }
  if (!m_file) return std::nullopt;
  return m_size;
}

void HeldLogFile::write_out(std::string_view bytes) {
  if (auto w = m_file->write(bytes); !w)
    write_diagnostic_line(fmt::format("Failed to write to log file {}: {}", m_path.string(), w.error()));
}

void HeldLogFile::write_lines(std::optional<std::string_view> tag, std::span<const std::string> messages) {
  write_batch(tag, messages);
}

void HeldLogFile::write_lines(std::optional<std::string_view> tag, std::span<const std::string_view> messages) {
  write_batch(tag, messages);
}

template <class Text>
void HeldLogFile::write_batch(std::optional<std::string_view> tag, std::span<const Text> messages) {
  if (messages.empty()) return;
  std::lock_guard guard(log_path_lock(m_path));
  // With rotation off the size changes nothing: a file past it is written on, not looked at again
  // before every line.
  const std::uint64_t max_bytes = log_max_files() == 0 ? std::numeric_limits<std::uint64_t>::max() : log_max_bytes();
  auto size = follow_path(max_bytes);
  // Lines written in one batch share the moment they were written at; each line is the one
  // write_one_line makes.
  std::string head = log_timestamp();
  head += ' ';
  if (tag) {
    head += '[';
    append_escaped_controls(head, *tag);
    head += "] ";
  }
  std::string& batch = m_batch;
  std::size_t total = 0;
  for (const auto& m : messages) total += head.size() + m.size() + 1;
  // Made in place, the room kept from batch to batch.
  const BatchHead<64> lead(head);
  char* at = lead.make_room(batch, total);
  const auto out = [&] {
    write_out(std::string_view(batch.data(), static_cast<std::size_t>(at - batch.data())));
    at = batch.data();
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Line by line the path was looked at before every line; here only where that look could change
    // something: the size limit reached, or no file held. Between its lines, with the lock held, only
    // this object writes the file.
    if (i > 0 && (!size || *size >= max_bytes)) {
      if (at != batch.data()) out();
      size = follow_path(max_bytes);
    }
    if (!size) continue;  // no file to write to: the line is lost, as it was line by line
    std::string_view m(messages[i]);
    // As write_one_line: secrets masked (unless they came masked), then controls escaped.
    if (auto masked = m_secrets == LogSecrets::Mask ? masked_secrets(m) : std::nullopt) {
      m_masked = std::move(*masked);
      total += m_masked.size() - std::min(m_masked.size(), m.size());
      const auto used = static_cast<std::size_t>(at - batch.data());
      at = lead.make_room(batch, total) + used;
      m = m_masked;
    }
    if (!is_plain_log_text(m)) {
      // Escaped, the line may outgrow the room made for it.
      m_escaped.clear();
      append_escaped_controls(m_escaped, m);
      total += m_escaped.size() - m.size();
      const auto used = static_cast<std::size_t>(at - batch.data());
      at = lead.make_room(batch, total) + used;
      m = m_escaped;
    }
    at = lead.put(at, m, "\n");
    *size += head.size() + m.size() + 1;
  }
  if (size && at != batch.data()) out();
  give_back_large_room(batch);
  give_back_large_room(m_escaped);
  give_back_large_room(m_masked);
}

Result<fs::path> resolve_log_dir(const AppContext& app) {
  fs::path base;
  if (auto data = app.app_data_dir()) {
    base = *data;
  } else {
    auto root = directory::get_project_root(app.base_dir());
    if (!root) return std::unexpected(fmt::format("Failed to resolve log directory: {}", root.error()));
    base = *root;
  }
  fs::path dir = base / "logs";
  if (auto ec = create_private_log_folder(dir))
    return std::unexpected(fmt::format("Failed to create log dir: {}", os_error_text(ec)));
  return dir;
}

}  // namespace pelmor
