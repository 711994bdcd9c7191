/*
 * Runs setup's outside tools and turns their output and their ends into log lines and error texts.
 * The tool and git steps build spawn options and go through run_logged_command to
 * run_reported_command, which starts the child, feeds its lines to the log and a bounded tail, and
 * chooses the failure text. SetupTools keeps the running pids, the one-way ended mark and the
 * current cancel flag under one mutex, so another thread can stop a run. reset_cancel has to come
 * before an operation's first run, because a run keeps the flag it was started with.
 */
#include "modules/setup/services/command_runner.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/setup_state.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;

namespace {

std::string closing_text(std::string_view label) {
  return fmt::format("{} was cancelled: the program is closing", label);
}

}  // namespace

// Hands out shared ownership, so a run keeps a valid flag even after reset_cancel has put another
// in its place.
std::shared_ptr<std::atomic<bool>> SetupTools::cancel_flag() {
  std::lock_guard lock(m_mutex);
  return m_cancel;
}

void SetupTools::reset_cancel() {
  // A new flag replaces the old one instead of clearing it: a run still holding the old flag would
  // otherwise lose its cancel.
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(m_mutex);
  m_cancel = std::move(fresh);
}

void SetupTools::request_cancel() { cancel_flag()->store(true); }

// The program's close cancels the operation as the page's Cancel does.
bool SetupTools::cancel_requested() { return cancel_flag()->load() || helpers_closing(); }

// The pid is recorded even when the answer is false, so the caller still owes the matching remove.
bool SetupTools::add(std::uint32_t pid) {
  std::lock_guard lock(m_mutex);
  m_pids.insert(pid);
  return !m_ended && !helpers_closing();
}

void SetupTools::remove(std::uint32_t pid) {
  std::lock_guard lock(m_mutex);
  m_pids.erase(pid);
}

void SetupTools::end_all() {
  std::set<std::uint32_t> pids;
  {
    // Marking and copying under one lock leaves no gap: a pid added earlier is in the copy, and
    // one added later gets false from add and is killed by its own run. The kills come after the
    // lock is released, so they do not hold up add and remove.
    std::lock_guard lock(m_mutex);
    m_ended = true;
    pids = m_pids;
  }
  // The reaper of each child records its end; the run waiting on it then returns.
  for (std::uint32_t pid : pids) (void)kill_process_tree(pid);
}

// The program's close ends the setup tools as it ends every helper.
bool SetupTools::ended() {
  std::lock_guard lock(m_mutex);
  return m_ended || helpers_closing();
}

void OutputTail::push(std::string line) {
  std::lock_guard lock(mutex);
  lines.push_back(std::move(line));
  // The 21st line pushes out the first, so the tail holds the end of the output, not its start.
  if (lines.size() > OUTPUT_TAIL_LINES) lines.erase(lines.begin());
}

std::vector<std::string> OutputTail::copy() {
  std::lock_guard lock(mutex);
  return lines;
}

namespace {

// One stream's lines as setup keeps them: an invalid UTF-8 line stops recording that stream only
// (the run still drains it, so the tool never blocks on a full pipe).
struct StreamLines {
  bool recording = true;

  void take(std::string_view raw, OutputTail& tail, const LogLineFn& log) {
    if (!recording) return;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!is_valid_utf8(raw)) {
      recording = false;
      return;
    }
    std::string line = trim_end(raw);
    if (line.empty()) return;
    // The log gets a copy first; moving the line into the tail before this would leave nothing to
    // log.
    log(line);
    tail.push(std::move(line));
  }
};

// The failure text of a tool that ran to its end and did not succeed.
std::string failure_text(std::string_view label, OutputTail& tail, const ExitStatus& status) {
  // Output takes the place of the exit status: lines "a" and "b" under the label "uv" give "uv
  // failed: a", a line break, then "b". Only a tool that left no lines is described by its status.
  const auto lines = tail.copy();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  if (!joined.empty()) return fmt::format("{} failed: {}", label, joined);
  return fmt::format("{} failed with status: {}", label, exit_status_text(status));
}

// The text of a run the platform's runner ended early, or never started.
std::string cut_short_text(std::string_view label, std::string_view start_failure, std::string_view error, bool started,
                           std::chrono::milliseconds limit) {
  if (!started) return fmt::format("{} {}: {}", start_failure, label, error);
  if (error == COMMAND_CANCELLED_ERROR)
    return fmt::format("Failed while waiting for {}: {}", label, TOOL_CANCELLED_CAUSE);
  // The runner's timeout is known only by its text, rebuilt here from the limit, so the limit
  // passed in must be the one the run had. Whole seconds are shown: the 3 hour default reads
  // "10800 s".
  if (error == command_timeout_error(limit)) {
    return fmt::format("Failed while waiting for {}: timed out after {} s", label,
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return fmt::format("Failed while waiting for {}: {}", label, error);
}

}  // namespace

Result<void> run_logged_command(SetupState& state, SpawnOptions options, std::string_view label,
                                std::chrono::milliseconds limit) {
  return run_reported_command(
      state.tools, std::move(options), label,
      [&state](std::string line) { record_setup_log_line(state.desktop, std::move(line)); }, "Failed to run", limit,
      state.tools.cancel_flag());
}

Result<void> run_reported_command(SetupTools& tools, SpawnOptions options, std::string_view label, const LogLineFn& log,
                                  std::string_view start_failure, std::chrono::milliseconds limit,
                                  const std::shared_ptr<std::atomic<bool>>& cancel) {
  log(fmt::format("$ {}", label));
  // Whatever the tool starts, in its group or a session of its own, ends with it and with us.
  options.guard_tree = true;
  auto closing = [&] {
    log(closing_text(label));
    return std::unexpected(closing_text(label));
  };
  // Spares starting a tool that would be killed at once. An end that falls between this check and
  // the start is caught by add in the started callback.
  if (tools.ended()) return std::unexpected(closing_text(label));
  OutputTail tail;
  // Each stream has its own recording state, so bad bytes on stderr do not silence stdout; the
  // tail is shared, so the failure text mixes both.
  StreamLines lines[2];
  std::optional<std::uint32_t> pid;
  auto r = run_command(options, CommandRun{
                                    .timeout = limit,
                                    .cancel_flag = cancel,
                                    .on_line =
                                        [&](CommandStream stream, std::string_view line) {
                                          lines[stream == CommandStream::Stdout ? 0 : 1].take(line, tail, log);
                                        },
                                    // A tool that starts as the tools end is ended at once.
                                    .started =
                                        [&](const ChildProcess& child) {
                                          // A pid set here is also the sign that the tool did
                                          // start, which later chooses between the start failure
                                          // text and the waiting one.
                                          pid = child.pid();
                                          if (!tools.add(*pid)) (void)kill_process_tree(*pid);
                                        },
                                });
  // Done before any outcome is examined, so every return below leaves the set without this pid. A
  // stale number could later belong to another process, which end_all would then kill.
  if (pid) tools.remove(*pid);
  if (!r && r.error() == COMMAND_CLOSING_ERROR) return closing();
  if (!r) return std::unexpected(cut_short_text(label, start_failure, r.error(), pid.has_value(), limit));
  if (r->status.success()) {
    log(fmt::format("{} completed", label));
    return {};
  }
  // A tool killed by end_all can come back as an ordinary failed exit, so the ended mark decides
  // the text. Success was tested first: a tool that finished its work counts as completed even
  // during a close.
  if (tools.ended()) return closing();
  return std::unexpected(failure_text(label, tail, r->status));
}

std::string filter_setup_path(std::string_view path) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path.find(':', start);
    std::string_view entry =
        path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string folded = ascii_lower(lossy_utf8(entry));
    std::replace(folded.begin(), folded.end(), '/', '\\');
    const std::string_view suffix = "\\git\\usr\\bin";
    const bool drop = folded.size() >= 12 && folded.ends_with(suffix);
    if (!drop) {
      // The flag, not an empty `out`, decides on the separator: ":/bin" starts with an empty
      // entry, and its leading colon must survive.
      if (!first) out += ':';
      out += entry;
      first = false;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

Environment setup_python_environment(const Environment& inherited) {
  Environment env = inherited;
  env["PYTHONIOENCODING"] = "utf-8";
  env["PYTHONUTF8"] = "1";
  auto path = inherited.find("PATH");
  if (path != inherited.end()) env["PATH"] = filter_setup_path(path->second);
  return env;
}

Result<void> run_setup_tool(SetupState& state, const fs::path& tool, std::vector<std::string> args, const fs::path& cwd,
                            std::string_view label) {
  std::error_code ec;
  // The second test looks at the link itself, so a dangling symlink is not reported as missing;
  // the run then fails with its own start error.
  if (!fs::exists(fs::status(tool, ec)) && !fs::exists(fs::symlink_status(tool, ec))) {
    return std::unexpected(fmt::format("{} executable not found at: {}", label, lossy_path_text(tool)));
  }
  SpawnOptions o;
  // By the usual Unix rule a name without a slash is searched for on PATH, so a bare "uv" becomes
  // "./uv" to name the file itself.
  o.program = tool.is_absolute() || tool.string().find('/') != std::string::npos ? tool.string() : "./" + tool.string();
  o.args = std::move(args);
  o.cwd = cwd;
  o.env = setup_python_environment(current_environment());
  return run_logged_command(state, std::move(o), label);
}

Result<void> run_git_step(SetupState& state, std::vector<std::string> args, const fs::path& cwd,
                          std::string_view label) {
  return run_logged_command(state, git_query_options(cwd, std::move(args)), label);
}

bool probe_executable(const fs::path& program) {
  std::error_code ec;
  if (!fs::exists(fs::status(program, ec))) return false;
  SpawnOptions o;
  o.program = program.string();
  o.args = {"--version"};
  o.env = setup_python_environment(current_environment());
  o.guard_tree = true;
  // A failed start, a timeout and a nonzero exit all answer false alike.
  auto r = run_command(o, std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_TIME_LIMIT));
  return r && r->status.success();
}

}  // namespace pelmor::setup
