#include "modules/setup/services/command_runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/setup_state.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;

namespace {

// After the child has gone, a grandchild that inherited the pipes may keep them open; the readers
// are given this long to reach the end before the run carries on without them.
constexpr std::chrono::seconds READER_GRACE{10};

// Leaves the running set when the run ends, however it ends.
class RunningTool {
 public:
  RunningTool(SetupTools& tools, std::uint32_t pid) : m_tools(tools), m_pid(pid) {}
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
  ~RunningTool() { m_tools.remove(m_pid); }

 private:
  SetupTools& m_tools;
  std::uint32_t m_pid;
};

// Force-ends a child that overran or lost its readers, and reaps it. A tree already gone is no
// failure here.
ExitStatus end_child(const ChildProcess& child) { return end_helper(child, std::chrono::milliseconds(0)); }

std::string closing_text(std::string_view label) {
  return fmt::format("{} was cancelled: the program is closing", label);
}

}  // namespace

std::shared_ptr<std::atomic<bool>> SetupTools::cancel_flag() {
  std::lock_guard lock(m_mutex);
  return m_cancel;
}

void SetupTools::reset_cancel() {
  auto fresh = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(m_mutex);
  m_cancel = std::move(fresh);
}

void SetupTools::request_cancel() { cancel_flag()->store(true); }

// The program's close cancels the operation as the page's Cancel does.
bool SetupTools::cancel_requested() { return cancel_flag()->load() || helpers_closing(); }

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
  if (lines.size() > OUTPUT_TAIL_LINES) lines.erase(lines.begin());
}

std::vector<std::string> OutputTail::copy() {
  std::lock_guard lock(mutex);
  return lines;
}

namespace {

// One stream's reading state: an invalid UTF-8 line stops recording that stream only, which is still
// drained so the child never blocks on a full pipe.
struct StreamLines {
  UniqueFd fd;
  std::string pending;
  bool recording = true;

  void take_line(std::string_view raw, OutputTail& tail, const LogLineFn& log) {
    if (!recording) return;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!is_valid_utf8(raw)) {
      recording = false;
      return;
    }
    std::string line = trim_end(raw);
    if (line.empty()) return;
    log(line);
    tail.push(std::move(line));
  }

  // False once the stream has ended or failed.
  bool read_some(OutputTail& tail, const LogLineFn& log) {
    char buf[8192];
    const ssize_t got = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return false;
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take_line(std::string_view(pending).substr(start, nl - start), tail, log);
    }
    pending.erase(0, start);
    // A line without an end that grows without bound is not kept whole.
    if (pending.size() > (1u << 20)) {
      take_line(pending, tail, log);
      pending.clear();
    }
    return true;
  }
};

}  // namespace

void read_setup_output_lines(std::vector<UniqueFd> fds, OutputTail& tail, const std::atomic<bool>& give_up,
                             const LogLineFn& log) {
  std::vector<StreamLines> streams;
  streams.reserve(fds.size());
  for (auto& fd : fds) streams.push_back(StreamLines{.fd = std::move(fd), .pending = {}, .recording = true});
  std::vector<bool> open(streams.size(), true);
  auto any_open = [&] { return std::find(open.begin(), open.end(), true) != open.end(); };
  while (!give_up.load() && any_open()) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> which;
    for (std::size_t k = 0; k < streams.size(); ++k) {
      if (!open[k]) continue;
      polls.push_back(pollfd{streams[k].fd.get(), POLLIN, 0});
      which.push_back(k);
    }
    const int r = retry_on_eintr([&] { return ::poll(polls.data(), polls.size(), 200); });
    if (r < 0) break;
    if (r == 0) continue;
    // Streams are served in the order given on every wake-up, so lines the child wrote to the first
    // stream before the second reach the tail first.
    for (std::size_t n = 0; n < polls.size(); ++n) {
      if (polls[n].revents == 0) continue;
      if (!streams[which[n]].read_some(tail, log)) open[which[n]] = false;
    }
  }
  if (give_up.load()) return;
  for (auto& st : streams) {
    if (!st.pending.empty()) st.take_line(st.pending, tail, log);
  }
}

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
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  // Whatever the tool starts, in its group or a session of its own, ends with it and with us.
  options.guard_tree = true;
  if (tools.ended()) return std::unexpected(closing_text(label));
  auto child = spawn_process(options);
  if (!child) return std::unexpected(fmt::format("{} {}: {}", start_failure, label, child.error()));
  const bool live = tools.add(child->pid());
  const RunningTool registered(tools, child->pid());
  if (!live) end_child(*child);

  OutputTail tail;
  std::atomic<bool> give_up{false};
  std::thread out_reader;
  try {
    std::vector<UniqueFd> fds;
    fds.push_back(child->take_stdout());
    fds.push_back(child->take_stderr());
    out_reader = std::thread([fds = std::move(fds), &tail, &give_up, &log]() mutable {
      read_setup_output_lines(std::move(fds), tail, give_up, log);
    });
  } catch (const std::exception& e) {
    give_up = true;
    end_child(*child);
    return std::unexpected(fmt::format("{} {}: {}", start_failure, label, e.what()));
  }

  // Waited in slices so a cancel ends the tool within a moment.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<ExitStatus> status;
  bool cancelled = false, closing = false;
  while (!status) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    status = child->wait_for(std::min(left, std::chrono::milliseconds(200)));
    // The program's close ends the tool as every helper's: the short grace, then its tree.
    if (!status && helpers_closing()) {
      closing = true;
      break;
    }
    if (!status && cancel && cancel->load()) {
      cancelled = true;
      break;
    }
  }
  if (closing) {
    (void)end_helper(*child, HELPER_QUIT_GRACE);
    give_up = true;
    out_reader.join();
    log(closing_text(label));
    return std::unexpected(closing_text(label));
  }
  if (cancelled) {
    end_child(*child);
    give_up = true;
    out_reader.join();
    return std::unexpected(fmt::format("Failed while waiting for {}: {}", label, TOOL_CANCELLED_CAUSE));
  }
  if (!status) {
    status = end_child(*child);
    give_up = true;
    out_reader.join();
    return std::unexpected(fmt::format("Failed while waiting for {}: timed out after {} s", label,
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  // Readers end when the pipes close; a grandchild holding them gets a bounded grace.
  std::thread guard([&give_up, done = std::chrono::steady_clock::now() + READER_GRACE] {
    while (!give_up.load() && std::chrono::steady_clock::now() < done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    give_up = true;
  });
  out_reader.join();
  give_up = true;
  guard.join();

  if (status->success()) {
    log(fmt::format("{} completed", label));
    return {};
  }
  if (tools.ended()) {
    log(closing_text(label));
    return std::unexpected(closing_text(label));
  }
  auto lines = tail.copy();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  if (!joined.empty()) return std::unexpected(fmt::format("{} failed: {}", label, joined));
  return std::unexpected(fmt::format("{} failed with status: {}", label, exit_status_text(*status)));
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
  if (!fs::exists(fs::status(tool, ec)) && !fs::exists(fs::symlink_status(tool, ec))) {
    return std::unexpected(fmt::format("{} executable not found at: {}", label, lossy_path_text(tool)));
  }
  SpawnOptions o;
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
  auto r = run_command(o, std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_TIME_LIMIT));
  return r && r->status.success();
}

}  // namespace pelmor::setup
