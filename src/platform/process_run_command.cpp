// The helper runner: a tool run to its end, both streams drained together, cut short through one check.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/sys_call.hpp"
#include "platform/process.hpp"

namespace pelmor {

namespace {

using Clock = std::chrono::steady_clock;

// Set once for good: the program is closing.
std::atomic<bool> g_closing{false};

// Short waits, so a close or a cancel is heard within a moment.
constexpr std::chrono::milliseconds SLICE{100};

bool cancelled(const CommandRun& run) {
  return run.cancel.stop_requested() || (run.cancel_flag && run.cancel_flag->load());
}

// A close, a cancel or the limit ends the tool's tree; the error says which.
std::optional<std::string> cut_short(const ChildProcess& child, const CommandRun& run, Clock::time_point deadline) {
  if (g_closing.load()) {
    (void)end_helper(child, HELPER_QUIT_GRACE);
    return std::string(COMMAND_CLOSING_ERROR);
  }
  if (cancelled(run)) {
    (void)end_helper(child, run.end_grace);
    return std::string(COMMAND_CANCELLED_ERROR);
  }
  if (run.timeout && Clock::now() >= deadline) {
    (void)end_helper(child, run.end_grace);
    return command_timeout_error(*run.timeout);
  }
  return std::nullopt;
}

// The next wait: a slice, or less when the limit comes sooner.
int wait_ms(const CommandRun& run, Clock::time_point deadline) {
  if (!run.timeout) return static_cast<int>(SLICE.count());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, SLICE.count()));
}

// One stream of the tool: its pipe and what it gave, as bytes or as lines.
struct ToolStream {
  CommandStream which;
  UniqueFd fd;
  std::string bytes;  // all of it, or (lines) the start of a line not yet ended

  void take(std::string_view chunk, const CommandLineFn& on_line) {
    bytes.append(chunk);
    if (!on_line) return;
    std::size_t start = 0;
    for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line's end may come in the read after its start had room: it is cut as if read apart.
      std::string_view line = std::string_view(bytes).substr(start, nl - start);
      for (; line.size() > COMMAND_LINE_CAP; line.remove_prefix(COMMAND_LINE_CAP))
        on_line(which, line.substr(0, COMMAND_LINE_CAP));
      on_line(which, line);
    }
    bytes.erase(0, start);
    for (; bytes.size() > COMMAND_LINE_CAP; bytes.erase(0, COMMAND_LINE_CAP)) {
      on_line(which, std::string_view(bytes).substr(0, COMMAND_LINE_CAP));
    }
  }
  void close(const CommandLineFn& on_line) {
    fd.reset();
    if (on_line && !bytes.empty()) {
      on_line(which, bytes);
      bytes.clear();
    }
  }
};

// Reads what is ready on the open streams, standard output first; false when poll failed.
bool read_ready(ToolStream (&streams)[2], const CommandRun& run, int wait) {
  char chunk[65536];
  pollfd p[2];
  int n = 0, which[2];
  for (int i = 0; i < 2; ++i) {
    if (streams[i].fd) {
      p[n] = {streams[i].fd.get(), POLLIN, 0};
      which[n++] = i;
    }
  }
  const int r = ::poll(p, static_cast<nfds_t>(n), wait);
  if (r < 0) return errno == EINTR;  // the wait is measured again from the deadline
  for (int k = 0; k < n; ++k) {
    if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ToolStream& s = streams[which[k]];
    // No lock is held here (the analyser mistakes the poll loop for one).
    const ssize_t got = retry_on_eintr([&] {
      return ::read(s.fd.get(), chunk, sizeof chunk);  // NOLINT(clang-analyzer-unix.BlockInCriticalSection)
    });
    if (got > 0) {
      s.take(std::string_view(chunk, static_cast<std::size_t>(got)), run.on_line);
    } else if (got == 0 || errno != EAGAIN) {
      s.close(run.on_line);
    }
  }
  return true;
}

// Reads both streams to their end, or until the run is cut short (its error). Streams the ended
// tool left held are read for the run's grace, then what holds them is ended with its tree.
Result<void> drain_streams(const ChildProcess& child, ToolStream (&streams)[2], const CommandRun& run,
                           Clock::time_point deadline) {
  std::optional<Clock::time_point> held_until;
  while (streams[0].fd || streams[1].fd) {
    if (auto cut = cut_short(child, run, deadline)) return std::unexpected(std::move(*cut));
    if (!held_until && child.has_exited()) held_until = Clock::now() + run.streams_grace;
    if (held_until && Clock::now() >= *held_until) {
      (void)end_helper(child, std::chrono::milliseconds(0));
      for (auto& s : streams) s.close(run.on_line);
      break;
    }
    if (!read_ready(streams, run, wait_ms(run, deadline))) {
      const int e = errno;
      (void)end_helper(child, std::chrono::milliseconds(0));
      return std::unexpected(os_error_text(e));
    }
  }
  return {};
}

}  // namespace

std::string command_timeout_error(std::chrono::milliseconds limit) {
  return fmt::format("Timed out after {} ms", limit.count());
}

void end_helpers_for_exit() { g_closing.store(true); }

bool helpers_closing() { return g_closing.load(); }

ExitStatus end_helper(const ChildProcess& child, std::chrono::milliseconds grace) {
  if (grace.count() > 0 && !child.has_exited()) {
    ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
    (void)child.wait_for(grace);
  }
  // Also after an end in time: what it started in its group and ignored the end goes with it.
  (void)kill_process_tree(child.pid());
  return child.wait();
}

Result<CommandOutput> run_command(const SpawnOptions& options, const CommandRun& run) {
  if (g_closing.load()) return std::unexpected(std::string(COMMAND_CLOSING_ERROR));
  SpawnOptions o = options;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  o.stdin_mode = run.input ? Stdio::Pipe : Stdio::Null;
  auto child = spawn_process(o);
  PELMOR_TRY_VOID(child);
  const auto deadline = run.timeout ? Clock::now() + *run.timeout : Clock::time_point::max();
  if (run.input) {
    UniqueFd in = child->take_stdin();
    // Inputs are short (a secret); a pipe holds them whole, so the write cannot wait on our own
    // reads. A tool that closes its input early fails the write; its exit status tells the rest.
    if (in) (void)write_all(in.get(), *run.input);
  }
  if (run.started) run.started(*child);
  ToolStream streams[2] = {{CommandStream::Stdout, child->take_stdout(), {}},
                           {CommandStream::Stderr, child->take_stderr(), {}}};
  PELMOR_TRY_VOID(drain_streams(*child, streams, run, deadline));
  // Both streams closed: the tool has ended or is about to; one that closed them and lives on is
  // held to the same checks.
  std::optional<ExitStatus> status;
  while (!(status = child->wait_for(std::chrono::milliseconds(wait_ms(run, deadline))))) {
    if (auto cut = cut_short(*child, run, deadline)) return std::unexpected(std::move(*cut));
  }
  CommandOutput out;
  out.status = *status;
  out.stdout_bytes = std::move(streams[0].bytes);
  out.stderr_bytes = std::move(streams[1].bytes);
  return out;
}

Result<CommandOutput> run_command(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout) {
  return run_command(options, CommandRun{.timeout = timeout});
}

}  // namespace pelmor
