// pelmor-run-guard: the parent of one run, so that nothing of the run outlives the program.
//
//   pelmor-run-guard <program path> <argv0> [arguments...]
//
// Descriptor 3 is the read end of a pipe whose write end only the program holds: its end of file
// means the program has died, however it died (kill -9 included). Descriptor 4, when open, is the
// start report: the errno of a command that could not be started is written there; a started
// command closes it by its exec. Descriptor 5, when open, holds the start: the command starts once
// a byte comes there, and never when the pipe closes first (the program gave up the start, or
// died); the guard then exits with 127. All three are optional (a guard run by hand watches no
// program).
//
// The guard marks itself a child subreaper, so every orphaned descendant of the run becomes its
// child whatever session, group or environment it moved to. It runs the command in its own process
// group (the one the program signals) with the same streams and environment, passes on the
// termination signals sent to it alone, and:
// - when the command ends, kills what is left of the tree, reaps it and ends the way the command
//   did (the same exit code, or the same signal raised on itself), so the program sees the run's
//   own status;
// - when the program's pipe closes, asks the tree to end (SIGTERM), kills what is left after a
//   short grace and exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include "base/sys_call.hpp"
#include "platform/child_start.hpp"
#include "platform/proc_table.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int APP_FD = 3;
constexpr int REPORT_FD = 4;
constexpr int HOLD_FD = 5;
// A tree asked to end because the program died gets this long before it is killed.
constexpr milliseconds TERM_GRACE{800};
// Bounds the reaping of a tree that cannot be killed (a member of another user): the guard then
// leaves it rather than hang.
constexpr milliseconds KILL_LIMIT{3000};
constexpr int FORWARDED[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Every process whose parent links lead to us (all of them, as a subreaper: none escapes upward).
std::vector<pid_t> descendants() {
  const auto procs = pelmor::snapshot_processes();
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::set<std::uint32_t> tree{self};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, st] : procs) {
      if (!tree.contains(pid) && tree.contains(st.ppid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  std::vector<pid_t> out;
  for (auto pid : tree) {
    auto it = procs.find(pid);
    if (pid != self && it != procs.end() && !it->second.is_zombie()) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

class Guard {
 public:
  Guard(int signal_fd, pid_t command) : m_signal_fd(signal_fd), m_command(command) {}

  // Reaps every child that has ended; true when none is left.
  bool reap_ended() {
    for (;;) {
      int status = 0;
      const pid_t pid = pelmor::retry_on_eintr([&] { return ::waitpid(-1, &status, WNOHANG); });
      if (pid > 0) {
        if (pid == m_command) m_status = status;
        continue;
      }
      return pid < 0 && errno == ECHILD;
    }
  }

  std::optional<int> command_status() const { return m_status; }

  // Waits for a signal until `deadline`; false at the deadline. A forwarded signal is passed on.
  bool wait_signal(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{m_signal_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
    drain_signals();
    return true;
  }

  // Reads the pending signals: SIGCHLD is left to reap_ended(), the others go to the command.
  void drain_signals() {
    signalfd_siginfo info{};
    while (::read(m_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig != SIGCHLD && !m_status) ::kill(m_command, sig);
    }
  }

  // Asks every member to end, waits up to the grace for the tree to go, then kills the rest.
  void end_tree_gently() {
    // A member frozen by a tree kill that the program did not live to finish is woken to end.
    for (pid_t p : descendants()) {
      ::kill(p, SIGTERM);
      ::kill(p, SIGCONT);
    }
    const auto deadline = Clock::now() + TERM_GRACE;
    while (!reap_ended() && wait_signal(deadline)) {
    }
    kill_tree();
  }

  // Freezes the tree (re-reading it until no new member shows up), kills it and reaps it.
  void kill_tree() {
    const auto limit = Clock::now() + KILL_LIMIT;
    while (!reap_ended() && Clock::now() < limit) {
      std::set<pid_t> frozen;
      for (int round = 0; round < 64; ++round) {
        bool fresh = false;
        for (pid_t p : descendants()) {
          if (frozen.insert(p).second) {
            ::kill(p, SIGSTOP);
            fresh = true;
          }
        }
        if (!fresh) break;
      }
      for (pid_t p : frozen) ::kill(p, SIGKILL);
      (void)wait_signal(std::min(limit, Clock::now() + milliseconds(100)));
    }
  }

 private:
  int m_signal_fd;
  pid_t m_command;
  std::optional<int> m_status;
};

// Ends the guard the way the command ended.
[[noreturn]] void exit_like(std::optional<int> status) {
  if (!status) _exit(1);
  if (WIFEXITED(*status)) _exit(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) {
    const int sig = WTERMSIG(*status);
    // The command's core (if any) is written already; the guard's own would be noise.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    _exit(128 + sig);
  }
  _exit(1);
}

void report_errno(int report, int err) {
  if (report < 0) return;
  (void)pelmor::retry_on_eintr([&] { return ::write(report, &err, sizeof err); });
}

// What the command's side of the start needs, made before it starts.
struct CommandStart {
  char** argv;
  const sigset_t* mask;
  int report;
  pid_t guard;
};

// Runs between the start and the exec, in our memory (see child_start.hpp): a sanitized guard pays
// for a fork several times what the rest of a run's start costs.
PELMOR_CHILD_CODE int start_command(void* arg) {
  const auto* start = static_cast<const CommandStart*>(arg);
  // The command ends with the guard should the guard itself be killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != start->guard) _exit(127);
  ::sigprocmask(SIG_SETMASK, start->mask, nullptr);
  ::execv(start->argv[1], start->argv + 2);
  const int err = errno;
  if (start->report >= 0) {
    while (::write(start->report, &err, sizeof err) < 0 && errno == EINTR) {
    }
  }
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: pelmor-run-guard <program path> <argv0> [arguments...]\n", stderr);
    return 125;
  }
  const int report = fd_open(REPORT_FD) ? REPORT_FD : -1;
  if (report >= 0) ::fcntl(report, F_SETFD, FD_CLOEXEC);
  const int app = fd_open(APP_FD) ? APP_FD : -1;
  if (app >= 0) ::fcntl(app, F_SETFD, FD_CLOEXEC);
  const int hold = fd_open(HOLD_FD) ? HOLD_FD : -1;
  if (hold >= 0) ::fcntl(hold, F_SETFD, FD_CLOEXEC);

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report_errno(report, errno);
    return 127;
  }
  sigset_t watched, original;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  for (int sig : FORWARDED) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, &original);
  const int signal_fd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    report_errno(report, errno);
    return 127;
  }

  if (hold >= 0) {
    char go = 0;
    if (pelmor::retry_on_eintr([&] { return ::read(hold, &go, 1); }) != 1) return 127;
    ::close(hold);
  }
  CommandStart start{argv, &original, report, ::getpid()};
  const auto started = pelmor::start_child_sharing_memory(&start_command, &start);
  if (!started) {
    report_errno(report, started.error());
    return 127;
  }
  const pid_t command = *started;
  if (report >= 0) ::close(report);

  Guard g(signal_fd, command);
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {app, POLLIN, 0}};
  for (;;) {
    if (pelmor::retry_on_eintr([&] { return ::poll(fds, app >= 0 ? 2 : 1, -1); }) < 0) break;
    if (app >= 0 && fds[1].revents != 0) {
      char byte = 0;
      const ssize_t got = pelmor::retry_on_eintr([&] { return ::read(app, &byte, 1); });
      if (got <= 0 && !(got < 0 && errno == EAGAIN)) {
        g.end_tree_gently();
        exit_like(g.command_status());
      }
    }
    if (fds[0].revents != 0) {
      g.drain_signals();
      (void)g.reap_ended();
      if (g.command_status()) {
        g.kill_tree();
        exit_like(g.command_status());
      }
    }
  }
  g.kill_tree();
  exit_like(g.command_status());
}
