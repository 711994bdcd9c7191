#pragma once
// Reading and clearing the log folder: the last lines of one file, the merged tail of all log files
// in timestamp order, and removing the log files with their rotated copies. Any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/result.hpp"
#include "base/text.hpp"

namespace pelmor {

// Names of files that count as log files (exact letter case).
bool is_readable_log_name(std::string_view name);   // contains ".log"
bool is_clearable_log_name(std::string_view name);  // ends with ".log" or contains ".log."

// What earlier reads found of log files' UTF-8, per file (device and inode): the size, times and
// first and last bytes it was checked at, and the checker's state there. A file found as it was is
// not read again; one that only grew (its checked first and last bytes still in place) is checked
// from where the last check ended, a sequence cut at the old end included. Beside it, the last lines
// the merged tail read of each file, kept while the file stays as it was. Any thread.
class Utf8CheckMemory {
 public:
  Utf8CheckMemory() = default;
  Utf8CheckMemory(const Utf8CheckMemory&) = delete;
  Utf8CheckMemory& operator=(const Utf8CheckMemory&) = delete;
  // Bytes fed to the checker so far (what the memory saved shows here).
  std::uint64_t bytes_checked() const;

  struct File;
  struct Checked {
    bool valid = true;        // UTF-8 throughout, ending on a character boundary
    std::uint64_t bytes = 0;  // the file's length as checked
  };
  // The open file `fd` (whose status is `st`) checked up to its size. Errors: the read's errno.
  std::expected<Checked, int> check(int fd, const struct stat& st);

  // A file's last lines as a merged tail read them, in sort-key order (see tail_all_logs).
  struct Tail;
  // The tail kept for the file of status `st` read `count` lines deep, if the file is as it was then.
  std::shared_ptr<const Tail> tail(const struct stat& st, std::uint64_t count) const;
  // Keeps `tail`, read from the file of status `st` (taken after `read_at`, CLOCK_REALTIME_COARSE),
  // unless the file changed within the clock tick of that moment: a later change in the same tick
  // could leave its times as they were. The tails kept are bounded in bytes.
  void keep_tail(const struct stat& st, const timespec& read_at, std::uint64_t count, std::shared_ptr<const Tail> tail);

 private:
  struct KeptTail;
  using FileKey = std::pair<std::uint64_t, std::uint64_t>;
  struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
      return std::hash<std::uint64_t>{}(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
  };
  mutable std::mutex m_mutex;
  std::map<FileKey, std::shared_ptr<const File>> m_files;
  // Looked up once per file of every merged tail: hashed, not searched.
  std::unordered_map<FileKey, std::shared_ptr<const KeptTail>, FileKeyHash> m_tails;
  std::uint64_t m_bytes = 0;
  std::uint64_t m_tail_bytes = 0;
};

// The memory the log commands share.
Utf8CheckMemory& log_check_memory();

// The last `count` lines (line feed removed, and one carriage return before it), oldest first.
// Empty when count is 0 or the file cannot be examined. The whole file must be UTF-8.
// Errors: "Failed to open log file: {}" / "Failed to read log file: {}".
// Only the tail is read back from the end and split into lines; the rest of the file is checked
// through `memory`, so a file read before costs only what was added to it since.
Result<std::vector<std::string>> read_last_lines(const std::filesystem::path& path, std::uint64_t count,
                                                 Utf8CheckMemory& memory = log_check_memory());

// Milliseconds since 1970 (UTC) of a line that starts with a log timestamp, else nullopt.
std::optional<std::int64_t> log_line_sort_key(std::string_view line);

// Number of log files removed; 0 when the folder cannot be examined; failed removals are skipped.
// Errors: "Failed to read log dir: {}" / "Failed to read log dir entry: {}".
Result<std::uint64_t> clear_log_files(const std::filesystem::path& dir);

// The newest `total` lines of all log files in `dir`, oldest first; ties keep listing and file order.
// A file unchanged since an earlier call is not opened again: its last lines come from `memory`, and
// the newest `total` are picked from the files' sorted tails without sorting them all.
Result<std::vector<std::string>> tail_all_logs(const std::filesystem::path& dir, std::uint64_t total,
                                               std::uint64_t per_file, Utf8CheckMemory& memory = log_check_memory());

// The same over `dir` and the files `also` (each read as a file of `dir` is; one that is missing or
// not a plain file is passed over).
Result<std::vector<std::string>> tail_logs_and_files(const std::filesystem::path& dir,
                                                     const std::vector<std::filesystem::path>& also,
                                                     std::uint64_t total, std::uint64_t per_file,
                                                     Utf8CheckMemory& memory = log_check_memory());

inline constexpr std::uint64_t TAIL_ALL_DEFAULT_LINES = 400;
inline constexpr std::uint64_t TAIL_ALL_MAX_LINES = 2000;
inline constexpr std::uint64_t TAIL_PER_FILE_DEFAULT_LINES = 200;
inline constexpr std::uint64_t TAIL_PER_FILE_MAX_LINES = 1000;
inline constexpr std::uint64_t FRONTEND_TAIL_DEFAULT_LINES = 200;
inline constexpr std::uint64_t FRONTEND_TAIL_MAX_LINES = 1000;
inline constexpr std::string_view FRONTEND_LOG_NAME = "frontend.log";

// Absent -> fallback; above max -> max; 0 -> 1.
std::uint64_t clamp_line_count(std::optional<std::uint64_t> requested, std::uint64_t fallback, std::uint64_t max);

}  // namespace pelmor
