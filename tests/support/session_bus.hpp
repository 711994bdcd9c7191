#pragma once
// A session bus of the test's own that activates no services (the web process would otherwise have it
// start an accessibility bus that outlives the test), listening where the test says: a bus to name in
// DBUS_SESSION_BUS_ADDRESS, or the user bus of a runtime folder ($XDG_RUNTIME_DIR/bus). Ended with
// the test.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/process.hpp"
#include "support/files.hpp"

namespace pelmor::test {

class TestSessionBus {
 public:
  // `listen` is a D-Bus listen address ("unix:path=<file>", "unix:tmpdir=<folder>"); the bus's
  // configuration file goes into `dir`. Throws std::runtime_error when it gives no address in 10 s.
  TestSessionBus(const std::filesystem::path& dir, const std::string& listen) {
    const std::filesystem::path config = dir / "session-bus.conf";
    write_file(config, "<busconfig><type>session</type><listen>" + listen +
                           "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    SpawnOptions o;
    o.program = "/usr/bin/dbus-daemon";
    o.args = {"--nofork", "--nopidfile", "--print-address=1", "--config-file=" + config.string()};
    o.stderr_mode = Stdio::Null;
    auto daemon = spawn_process(o);
    if (!daemon) throw std::runtime_error("dbus-daemon did not start: " + daemon.error());
    m_daemon.emplace(std::move(*daemon));
    const UniqueFd out = m_daemon->take_stdout();
    m_address = first_line(out.get(), std::chrono::seconds(10));
    if (m_address.empty()) throw std::runtime_error("dbus-daemon gave no address");
  }
  ~TestSessionBus() {
    if (m_daemon && !m_daemon->has_exited()) {
      ::kill(static_cast<pid_t>(m_daemon->pid()), SIGTERM);
      (void)m_daemon->wait_for(std::chrono::seconds(10));
    }
  }
  TestSessionBus(const TestSessionBus&) = delete;
  TestSessionBus& operator=(const TestSessionBus&) = delete;

  const std::string& address() const { return m_address; }

 private:
  // The first line of `fd` (without its end), empty when none came within `limit`.
  static std::string first_line(int fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[512];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  std::optional<ChildProcess> m_daemon;
  std::string m_address;
};

}  // namespace pelmor::test
