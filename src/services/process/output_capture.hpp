#pragma once
// Carries every line a child writes on one stream to up to three sinks: a front-end event, a
// rotating log file and the console. One reader thread per stream (8192-byte reads, split on LF,
// one CR before the LF removed, a line that is not valid UTF-8 dropped whole) and one thread per
// sink, each fed by its own unbounded queue, so a slow sink never slows the reader. The threads
// belong to the application context's thread group; they end at the end of the stream, on the first
// line after the stop flag is set, or when the application shuts down (the reader then stops
// reading at once, even if the child keeps its end open, and the sinks finish what was queued).
//
// Console and event message: "[{prefix}] {line}" (the line alone without a prefix).
// File line: "{log_timestamp} [{prefix}] {line}\n" ("{log_timestamp} {line}\n" without a prefix).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "services/log/log_folder.hpp"
#include "services/process/stop_flag.hpp"

namespace pelmor {

class AppContext;
class ThreadGroup;

// Optional extras beyond the capture request; `on_finished` runs once after the reader and every
// sink have ended (on the last thread to end).
struct CaptureHooks {
  std::function<void()> on_finished;
};

// Returns at once. An empty pipe starts nothing (on_finished then runs at once); so does an
// application that is shutting down (then on_finished never runs).
void pipe_child_stdout(UniqueFd pipe, AppContext& app, const StopFlag& stop_flag,
                       const std::optional<std::string>& prefix, std::optional<std::string> event,
                       std::optional<std::filesystem::path> log_path, bool console_echo, bool stderr_echo,
                       CaptureHooks hooks = {});
void pipe_child_stderr(UniqueFd pipe, AppContext& app, const StopFlag& stop_flag,
                       const std::optional<std::string>& prefix, std::optional<std::string> event,
                       std::optional<std::filesystem::path> log_path, bool console_echo, bool stderr_echo,
                       CaptureHooks hooks = {});

// "[{prefix}] {line}" or the line.
std::string capture_message(const std::optional<std::string>& prefix, std::string_view line);

// The reader alone, for monitors of their own (run monitors, calibration): calls `on_line` with each
// valid UTF-8 line, in order, on one thread of `threads`, then `on_end` once at the end of the
// stream, when the stop flag is found set at a line, or when the group's stop is requested.
// `stop_flag` may be null.
void spawn_line_reader(ThreadGroup& threads, UniqueFd pipe, StopFlag stop_flag,
                       std::function<void(std::string line)> on_line, std::function<void()> on_end = {});

// The line cutter the readers use (exposed for tests and the benchmark): feed bytes, get lines.
class LineSplitter {
 public:
  // Calls `emit(line)` for every complete line in `bytes` (LF removed, then one CR); invalid UTF-8
  // lines are dropped.
  template <class F>
  void feed(std::string_view bytes, F&& emit) {
    while (!bytes.empty()) {
      auto lf = bytes.find('\n');
      if (lf == std::string_view::npos) {
        m_partial.append(bytes);
        return;
      }
      std::string_view piece = bytes.substr(0, lf);
      bytes.remove_prefix(lf + 1);
      if (m_partial.empty()) {
        deliver(piece, emit);
      } else {
        m_partial.append(piece);
        std::string line = std::move(m_partial);
        m_partial.clear();
        deliver(line, emit);
      }
    }
  }
  // At the end of the stream: the last piece without LF (its CR kept), when not empty.
  template <class F>
  void finish(F&& emit) {
    if (m_partial.empty()) return;
    std::string line = std::move(m_partial);
    m_partial.clear();
    if (is_valid_utf8(line)) emit(std::move(line));
  }

 private:
  template <class F>
  static void deliver(std::string_view line, F& emit) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_valid_utf8(line)) emit(std::string(line));
  }
  std::string m_partial;
};

}  // namespace pelmor
