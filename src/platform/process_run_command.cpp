// The tool runner: a tool run to its end, both streams drained together.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/sys_call.hpp"
#include "platform/process.hpp"

namespace pelmor {

Result<CommandOutput> run_command(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout) {
  SpawnOptions o = options;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  if (o.stdin_mode == Stdio::Pipe) o.stdin_mode = Stdio::Null;
  auto child = spawn_process(o);
  PELMOR_TRY_VOID(child);
  UniqueFd fds[2] = {child->take_stdout(), child->take_stderr()};
  std::string bufs[2];
  const auto deadline =
      timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  char chunk[65536];
  while (fds[0] || fds[1]) {
    pollfd p[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i]) {
        p[n] = {fds[i].get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    int wait_ms = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
    }
    const int r = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;  // the wait is measured again from the deadline
      const int e = errno;
      (void)kill_process_tree(child->pid());
      child->wait();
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
  if (timed_out) {
    (void)kill_process_tree(child->pid());
    child->wait();
    return std::unexpected(fmt::format("Timed out after {} ms", timeout->count()));
  }
  CommandOutput out;
  out.status = child->wait();
  out.stdout_bytes = std::move(bufs[0]);
  out.stderr_bytes = std::move(bufs[1]);
  return out;
}

}  // namespace pelmor
