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

// A close, a cancel or the limit ends the tool's tree; the error says which.
std::optional<std::string> cut_short(const ChildProcess& child, const CommandRun& run, Clock::time_point deadline) {
  if (g_closing.load()) {
    (void)end_helper(child, HELPER_QUIT_GRACE);
    return std::string(COMMAND_CLOSING_ERROR);
  }
  if (run.cancel.stop_requested()) {
    (void)end_helper(child, run.end_grace);
    return std::string(COMMAND_CANCELLED_ERROR);
  }
  if (run.timeout && Clock::now() >= deadline) {
    (void)end_helper(child, run.end_grace);
    return fmt::format("Timed out after {} ms", run.timeout->count());
  }
  return std::nullopt;
}

// The next wait: a slice, or less when the limit comes sooner.
int wait_ms(const CommandRun& run, Clock::time_point deadline) {
  if (!run.timeout) return static_cast<int>(SLICE.count());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, SLICE.count()));
}

// Reads both streams to their end into `bufs`, or until the run is cut short (its error).
Result<void> drain_streams(const ChildProcess& child, UniqueFd (&fds)[2], std::string (&bufs)[2], const CommandRun& run,
                           Clock::time_point deadline) {
  char chunk[65536];
  while (fds[0] || fds[1]) {
    if (auto cut = cut_short(child, run, deadline)) return std::unexpected(std::move(*cut));
    pollfd p[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]) {
        p[n] = {fds[i].get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    const int r = ::poll(p, static_cast<nfds_t>(n), wait_ms(run, deadline));
    if (r < 0) {
      if (errno == EINTR) continue;  // the wait is measured again from the deadline
      const int e = errno;
      (void)end_helper(child, std::chrono::milliseconds(0));
      return std::unexpected(os_error_text(e));
    }
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      // No lock is held here (the analyser mistakes the poll loop for one).
      const ssize_t got = retry_on_eintr([&] {
        return ::read(fds[i].get(), chunk, sizeof chunk);  // NOLINT(clang-analyzer-unix.BlockInCriticalSection)
      });
      if (got > 0) {
        bufs[i].append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EAGAIN) {
        fds[i].reset();
      }
    }
  }
  return {};
}

}  // namespace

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
  UniqueFd fds[2] = {child->take_stdout(), child->take_stderr()};
  std::string bufs[2];
  PELMOR_TRY_VOID(drain_streams(*child, fds, bufs, run, deadline));
  // Both streams closed: the tool has ended or is about to; one that closed them and lives on is
  // held to the same checks.
  std::optional<ExitStatus> status;
  while (!(status = child->wait_for(std::chrono::milliseconds(wait_ms(run, deadline))))) {
    if (auto cut = cut_short(*child, run, deadline)) return std::unexpected(std::move(*cut));
  }
  CommandOutput out;
  out.status = *status;
  out.stdout_bytes = std::move(bufs[0]);
  out.stderr_bytes = std::move(bufs[1]);
  return out;
}

Result<CommandOutput> run_command(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout) {
  return run_command(options, CommandRun{.timeout = timeout});
}

}  // namespace pelmor
