#pragma once
// An X server of the test's own at a screen size of its choosing (Xvfb, no TCP), and on it, when
// asked, the kiosk's window manager (matchbox, no title bars; start_matchbox_on puts it on any display).
// Each runs in a process group of its own, ended when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "support/eventually.hpp"

namespace pelmor::test {

class ScreenProcess {
 public:
  // `pass_fd` reaches the child as descriptor 9 (Xvfb writes its display number there). Started with
  // posix_spawn, not fork: the test program has threads, and a forked child that sets its environment
  // (malloc) before exec can hang on a lock another thread held at the fork, so the screen never came.
  ScreenProcess(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
                int pass_fd = -1) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      const auto name = kv.substr(0, kv.find('='));
      bool replaced = false;
      for (const auto& [k, v] : env) replaced = replaced || k == name;
      if (!replaced) environment.push_back(kv);
    }
    for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    for (int target = 0; target < 3; ++target)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
    // dup2 onto 9 clears its close-on-exec flag; a descriptor already at 9 is duplicated away first.
    int moved = -1;
    if (pass_fd == 9) {
      moved = fcntl(pass_fd, F_DUPFD_CLOEXEC, 10);
      pass_fd = moved;
    }
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 9);
    std::vector<char*> a, envp;
    for (auto& arg : argv) a.push_back(arg.data());
    a.push_back(nullptr);
    for (auto& kv : environment) envp.push_back(kv.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&m_pid, a[0], &actions, &attr, a.data(), envp.data()) != 0) m_pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (moved >= 0) close(moved);
  }
  ~ScreenProcess() {
    if (m_pid <= 0) return;
    kill(-m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  ScreenProcess(const ScreenProcess&) = delete;
  ScreenProcess& operator=(const ScreenProcess&) = delete;

  bool started() const { return m_pid > 0; }
  // True once the process has ended (it is then reaped).
  bool ended() {
    if (m_pid <= 0) return true;
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
    return m_pid <= 0;
  }

 private:
  pid_t m_pid = -1;
};

inline std::string screen_command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// True once a window manager has taken the screen of `display`.
inline bool window_manager_ready(const std::string& display) {
  return screen_command_output("xprop -display " + display + " -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
             .find("window id") != std::string::npos;
}

// matchbox (the kiosk's window manager, no title bars) on `display`, once it has taken the screen; one
// that ended without taking it is started again within the deadline. Null when it never took it.
inline std::unique_ptr<ScreenProcess> start_matchbox_on(const std::string& display, std::chrono::milliseconds limit) {
  std::unique_ptr<ScreenProcess> manager;
  bool failed = false;
  const bool ready = eventually(
      [&] {
        if (!manager || manager->ended()) {
          manager = std::make_unique<ScreenProcess>(
              std::vector<std::string>{"matchbox-window-manager", "-use_titlebar", "no"},
              std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}});
          failed = !manager->started();
        }
        return failed || window_manager_ready(display);
      },
      limit, std::chrono::milliseconds(50));
  return ready && !failed ? std::move(manager) : nullptr;
}

class OwnDisplay {
 public:
  static constexpr std::chrono::seconds DEADLINE{30};

  // Servers starting side by side may pick the same free number; the one that loses ends, and is
  // started again.
  OwnDisplay(int width, int height) {
    for (int attempt = 0; attempt < 5 && m_name.empty(); ++attempt)
      if (!start(width, height)) break;
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  const std::string& name() const { return m_name; }

  bool window_manager_ready() const { return pelmor::test::window_manager_ready(m_name); }

  // Starts matchbox and waits until it has taken the screen.
  bool start_matchbox() {
    if (m_name.empty()) return false;
    m_manager = start_matchbox_on(m_name, DEADLINE);
    return m_manager != nullptr;
  }

 private:
  // False when the server neither ended nor gave its display within the deadline.
  bool start(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    m_server = std::make_unique<ScreenProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "9", "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                                 // No reset when a program ends: the next one may be connecting.
                                 "-noreset"},
        std::vector<std::pair<std::string, std::string>>{}, fds[1]);
    close(fds[1]);
    // The server writes its display number once it accepts clients; one that ends closes the pipe.
    std::string number;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + DEADLINE;
    while (std::chrono::steady_clock::now() < until && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c[16];
      const ssize_t n = read(fds[0], c, sizeof c);
      if (n <= 0) {
        ended = true;
        break;
      }
      number.append(c, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) m_name = ":" + number.substr(0, number.find('\n'));
    return !m_name.empty() || ended;
  }

  std::unique_ptr<ScreenProcess> m_server;
  std::unique_ptr<ScreenProcess> m_manager;  // declared after: it ends before its server
  std::string m_name;
};

}  // namespace pelmor::test
