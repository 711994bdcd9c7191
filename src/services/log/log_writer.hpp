#pragma once
// The one writer of the program's plain-text log files: "<timestamp> [<tag>] <message>\n" lines,
// UTC timestamps, size-based rotation into numbered copies (<path>.1 newest). Every message is
// written with its secrets masked (base/secret_mask.hpp; a run's output masked as it is read) and its
// controls escaped.
// Every function may be called from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

class AppContext;

inline constexpr std::uint64_t DEFAULT_LOG_MAX_BYTES = 5242880;
inline constexpr std::uint64_t DEFAULT_LOG_MAX_FILES = 5;

// "2025-07-14 09:05:03.042" (UTC, milliseconds truncated), 23 characters.
std::string log_timestamp();
std::string log_timestamp_at(std::chrono::system_clock::time_point when);

// An unsigned decimal: digits with one optional leading '+', at most 64 bits; nullopt otherwise.
std::optional<std::uint64_t> parse_log_setting(std::string_view text);
// TANDRELL_LOG_MAX_BYTES / TANDRELL_LOG_MAX_FILES, read at every call.
std::uint64_t log_max_bytes();
std::uint64_t log_max_files();

// An open log file (O_APPEND); closed when dropped.
class LogFile {
 public:
  explicit LogFile(int fd) : m_fd(fd) {}

  // Appends the bytes with one write (continued only if the system writes part of them);
  // the error is the system's error text.
  Result<void> write(std::string_view bytes);
  int fd() const { return m_fd.get(); }

 private:
  UniqueFd m_fd;
};

// Creates the missing parent folders and opens the file for appending (created when missing). The
// file is the owner's alone (0600) in a folder that is too (0700); older ones are tightened.
// Errors: "Failed to create log directory: {}" / "Failed to open log file: {}".
Result<LogFile> open_log_for_append(const std::filesystem::path& path);

// True when the file exists and is at least log_max_bytes() long.
bool log_needs_rotation(const std::filesystem::path& path);

// <path>.N deleted, <path>.i -> <path>.(i+1) for existing copies, <path> -> <path>.1.
// Does not take the path's lock (see log_path_lock); append_log_line does.
Result<void> rotate_log_file(const std::filesystem::path& path);

// "<path>.<n>"
std::filesystem::path rotated_log_path(const std::filesystem::path& path, std::uint64_t n);

// Whether a writer masks a message's secrets, or takes it masked already: a run's output is masked
// once, as it is read (services/runs/child_io.hpp), and not looked at again.
enum class LogSecrets { Mask, Masked };

// One line, rotating first when needed. Never fails towards the caller: failures go to stderr.
void append_log_line(const std::filesystem::path& path, std::optional<std::string_view> tag, std::string_view message,
                     LogSecrets secrets = LogSecrets::Mask);
// The same, for a caller that answers for the line: the error is "Failed to open log file: {}" or
// "Failed to write to log file: {}" (a failed rotation alone still goes to stderr: the line is written).
Result<void> write_log_line(const std::filesystem::path& path, std::optional<std::string_view> tag,
                            std::string_view message, LogSecrets secrets = LogSecrets::Mask);

// The process-wide lock for one log file (same absolute path text, same lock). append_log_line holds
// it across the rotation test, the rotation and the write, so two threads appending to one file lose
// neither a copy nor a line. Writers that keep a file open and rotate between lines (a run's monitor)
// hold it around their own test + rotate + write.
std::mutex& log_path_lock(const std::filesystem::path& path);

// A log file one writer keeps open between its lines (a run's monitor), written exactly as
// append_log_line writes it: each line under the path's lock, the size test and rotation first, and the
// file opened again when another writer rotated or removed it, so the lines follow the path rather
// than the old copy. Failures go to stderr. One thread at a time per object.
class HeldLogFile {
 public:
  explicit HeldLogFile(std::filesystem::path path, LogSecrets secrets = LogSecrets::Mask)
      : m_path(std::move(path)), m_secrets(secrets) {}

  // The lines in order, as writing them one at a time would, with one look at the path and one write
  // for the batch (more only where the size limit falls inside it: the batch is cut at the line before
  // which the file rotates, as it would have rotated there line by line).
  void write_lines(std::optional<std::string_view> tag, std::span<const std::string> messages);
  void write_lines(std::optional<std::string_view> tag, std::span<const std::string_view> messages);
  const std::filesystem::path& path() const { return m_path; }

 private:
  void reopen();
  // Under the path's lock: rotates or reopens as the path requires; the held file's size, or nullopt
  // when no file is held.
  std::optional<std::uint64_t> follow_path(std::uint64_t max_bytes);
  void write_out(std::string_view bytes);
  template <class Text>
  void write_batch(std::optional<std::string_view> tag, std::span<const Text> messages);

  std::filesystem::path m_path;
  LogSecrets m_secrets;
  std::optional<LogFile> m_file;
  // The held file's identity, to tell when the path names another file.
  std::uint64_t m_dev = 0, m_ino = 0;
  std::uint64_t m_size = 0;  // of the held file, as last looked at
  std::string m_batch;       // kept between batches: fresh memory for each would cost its page faults
  std::string m_escaped;     // a line with control characters, escaped
  std::string m_masked;      // a line that held a secret, masked
};

// <app data folder>/logs (else <project root>/logs), created (0700) on every call.
// Errors: "Failed to resolve log directory: {}" / "Failed to create log dir: {}".
Result<std::filesystem::path> resolve_log_dir(const AppContext& app);

}  // namespace pelmor
