#pragma once
// The runner of the setup's outside tools (uv, git, the runtime's post-install program): "$ <label>"
// to the progress log, every non-blank output line of both streams to the progress log while the
// tool runs, the last 20 lines kept for the failure text, "<label> completed" on success.
// Blocks the calling thread (a setup worker): the platform's run_command with its lines, the ends
// of that run (its limit, a cancel, the program's close, a tool that left its streams held) told in
// setup's words.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor::setup {

inline constexpr std::size_t OUTPUT_TAIL_LINES = 20;

struct SetupState;

// The setup tools of one application: those running now, so a closing program can end them instead
// of waiting for a package install that may take most of an hour, and the cancel of the setup
// operation that runs now (one at a time, under the operation lock). Any thread.
class SetupTools {
 public:
  // The page's cancel sets it; downloads, tool runs and the steps between them end early once it is set.
  std::shared_ptr<std::atomic<bool>> cancel_flag();
  // A fresh, unset flag for an operation that starts now.
  void reset_cancel();
  void request_cancel();
  bool cancel_requested();

  // Ends every tool still running (its process tree) and refuses those asked to start later, each
  // run answering "{label} was cancelled: the program is closing". For a program that is closing;
  // there is no way back. Apart from the operation's cancel above, which ends one operation only.
  // The program's close (helpers_closing) counts as both: a run then ends as every helper does.
  void end_all();
  bool ended();

  // A run's child joins the running set (false: the tools have ended, end it too) and leaves it.
  bool add(std::uint32_t pid);
  void remove(std::uint32_t pid);

 private:
  std::mutex m_mutex;
  std::set<std::uint32_t> m_pids;
  bool m_ended = false;
  std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
};

// The runner's text for a tool ended by the cancel.
inline constexpr std::string_view TOOL_CANCELLED_CAUSE = "cancelled";
// A setup tool may take long (package installs of 40 minutes and more), but never forever.
inline constexpr std::chrono::hours TOOL_TIME_LIMIT{3};
// The "--version" probes.
inline constexpr std::chrono::seconds PROBE_TIME_LIMIT{60};
// uv answers "--version" at once; one that hangs must not hold up every start for long.
inline constexpr std::chrono::seconds UV_PROBE_TIME_LIMIT{5};

// The last lines of one run.
struct OutputTail {
  std::mutex mutex;
  std::vector<std::string> lines;
  void push(std::string line);
  std::vector<std::string> copy();
};

// Where a run's own lines and its output lines go (any of the run's threads).
using LogLineFn = std::function<void(std::string)>;

// `options` is run with stdin on /dev/null and both streams piped, its lines going to the desktop
// record; the setup's cancel ends it. "Failed to run {}: {}", "Failed while waiting for {}: {}",
// "{} failed: {}", "{} failed with status: {}".
Result<void> run_logged_command(SetupState& state, SpawnOptions options, std::string_view label,
                                std::chrono::milliseconds limit = TOOL_TIME_LIMIT);

// The same run with its lines going to `log`; a failed start reads "<start_failure> {}: {}"
// ("Failed to run" for the desktop setup, "Failed to start" for the kiosk update). Of each output line
// (stdout before stderr on one wake-up) one "\r" before its end and then all trailing Unicode white
// space are dropped, empty lines skipped; each goes to `log` and then to the tail. The first line that
// is not valid UTF-8 ends the recording of its stream (the rest is still drained, so the tool never
// dies of a closed pipe).
Result<void> run_reported_command(SetupTools& tools, SpawnOptions options, std::string_view label, const LogLineFn& log,
                                  std::string_view start_failure, std::chrono::milliseconds limit = TOOL_TIME_LIMIT,
                                  const std::shared_ptr<std::atomic<bool>>& cancel = nullptr);

// "{} executable not found at: {}" when nothing is at `tool`; else run with the setup Python environment.
Result<void> run_setup_tool(SetupState& state, const std::filesystem::path& tool, std::vector<std::string> args,
                            const std::filesystem::path& cwd, std::string_view label);

// git in `cwd` with the options of every setup git (git_query_options): that repository alone, never
// a prompt.
Result<void> run_git_step(SetupState& state, std::vector<std::string> args, const std::filesystem::path& cwd,
                          std::string_view label);

// PYTHONIOENCODING=utf-8, PYTHONUTF8=1, PATH without "...\git\usr\bin" entries.
Environment setup_python_environment(const Environment& inherited);
// The PATH filter alone (":"-separated here).
std::string filter_setup_path(std::string_view path);

// The program runs "--version" and exits 0 (setup Python environment applied).
bool probe_executable(const std::filesystem::path& program);

}  // namespace pelmor::setup
