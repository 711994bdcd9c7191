// How a child of ours ended: read from the system when it is reaped, kept in its record, and said.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "base/sys_call.hpp"
#include "base/thread_group.hpp"
#include "base/unique_fd.hpp"
#include "platform/child_table.hpp"
#include "platform/proc_table.hpp"

namespace pelmor {

namespace {

ExitStatus status_from_siginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

}  // namespace

ExitStatus reap_child(std::uint32_t pid) {
  siginfo_t info{};
  if (retry_on_eintr([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED); }) == 0)
    return status_from_siginfo(info);
  // ECHILD: someone else reaped it (should not happen); no status to report.
  return ExitStatus{std::nullopt, SIGKILL};
}

std::optional<ExitStatus> reap_child_until_stopped(std::uint32_t pid, const std::stop_token& stop) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd >= 0) {
    const UniqueFd owned(pidfd);
    const StopWake wake(stop);
    if (!wake.wait_readable(pidfd)) return std::nullopt;
    return reap_child(pid);  // readable once the child has ended: returns at once
  }
  // No pidfd (an old kernel): ask without blocking a few times a second.
  for (;;) {
    siginfo_t info{};
    if (retry_on_eintr([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG); }) != 0)
      return ExitStatus{std::nullopt, SIGKILL};
    if (info.si_pid != 0) return status_from_siginfo(info);
    if (!sleep_for(stop, std::chrono::milliseconds(50))) return std::nullopt;
  }
}

std::string signal_name(int signo) {
  if (const char* abbrev = sigabbrev_np(signo)) return fmt::format("SIG{}", abbrev);
  return fmt::format("SIG{}", signo);
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) return fmt::format("exit code: {}", *status.code);
  const int sig = status.signal.value_or(0);
  return fmt::format("signal: {} ({})", sig, signal_name(sig));
}

std::optional<ExitStatus> get_process_exit(std::uint32_t pid) {
  auto rec = find_child_record(pid);
  if (!rec) return std::nullopt;
  if (auto s = rec->status()) return s;
  // Ended but its reaper has not recorded it yet: the status is a moment away.
  auto st = read_proc_stat(pid);
  if (!st || st->is_zombie()) return rec->wait_for(std::chrono::seconds(2));
  return std::nullopt;
}

}  // namespace pelmor
