#pragma once
// The lines of a run that its page did not get (it fell behind), kept in a file of their own beside
// the run log: the run log rotates, so under a flood it soon holds none of them. The file is started
// afresh at the run's first hidden line and holds the first of them up to a bound, the room the run
// log's copies take (TANDRELL_LOG_MAX_BYTES × TANDRELL_LOG_MAX_FILES); the rest are counted as
// dropped. With rotation off none is needed: the run log keeps every line itself. One thread at a
// time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/log/log_writer.hpp"

namespace pelmor::runs {

// "<run log's folder>/<run log's stem>-hidden-<nickname>.log", the nickname's bytes other than
// letters, digits, '_' and '-' written as %XX.
std::filesystem::path hidden_output_path(const std::filesystem::path& run_log, std::string_view nickname);

class HiddenOutput {
 public:
  // `tag`: the run log's, so the file reads as the run log does.
  HiddenOutput(std::filesystem::path path, std::string tag) : m_path(std::move(path)), m_tag(std::move(tag)) {}

  // How many of the lines hidden since the last take() are in the file, and where; the others were
  // dropped (past the bound, or lost to a failed write).
  struct Stretch {
    std::uint64_t kept = 0;
    std::uint64_t first_line = 0;  // the file's line number of the first of them (1-based)
    // Why the file takes no more: empty while it is the bound (or nothing stopped it yet), else the
    // error of the open or the write that failed ("No space left on device (os error 28)").
    std::string failure;
  };

  // The lines, kept in order while the bound leaves room for each whole; from the first that does not
  // fit on, every line is dropped.
  void keep(std::span<const std::string_view> lines);
  Stretch take();
  // True when rotation was off at the first hidden line: the run log keeps them all, no file is made.
  bool in_run_log() const { return m_in_run_log; }
  std::uint64_t bound() const { return m_bound; }
  const std::filesystem::path& path() const { return m_path; }

 private:
  void start();
  void write(std::string_view bytes, std::uint64_t lines);

  std::filesystem::path m_path;
  std::string m_tag;
  bool m_started = false;
  bool m_in_run_log = false;
  bool m_full = false;
  std::string m_failure;  // what stopped the file, when a failure did
  std::optional<LogFile> m_file;
  std::uint64_t m_bound = 0;
  std::uint64_t m_size = 0;   // bytes in the file
  std::uint64_t m_lines = 0;  // lines in the file
  // This stretch's lines kept, and the file's line count when it began.
  std::uint64_t m_kept = 0, m_lines_before = 0;
  std::string m_batch, m_escaped;
};

}  // namespace pelmor::runs
