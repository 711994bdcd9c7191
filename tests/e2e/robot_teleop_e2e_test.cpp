// The desktop's main road through the real program under Xvfb: the robot list finds a robot that a
// fake discovery responder on 127.0.0.1 announces, adds it, opens its workspace, starts teleoperation
// (a fake uv in the project's runtime folder plays lerobot), sees the ready line in the page's run
// log and stops it. The page is driven through the automation line protocol: page scripts click the
// same controls a user clicks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "support/proc_alive.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Program::Clock;

constexpr const char* READY_TEXT = "Teleop ready: control loop is running.";

// A robot's discovery service on 127.0.0.1: answers the request datagram with its JSON reply.
class DiscoveryResponder {
 public:
  DiscoveryResponder() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~DiscoveryResponder() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  std::uint16_t port() const { return m_port; }
  int requests() const { return m_requests; }

 private:
  void serve() {
    const std::string reply = Json{
        {"discovery_magic", "ZZLBPSSU_ZMIPKURG_O6"},
        {"robot_type", "tandrell"},
        {"host_running", true},
        {"command_port", 5555},
        {"observation_port",
         5556}}.dump();
    char buf[256];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 20 || std::string_view(buf, 20) != "ZZLBPSSU_ZMIPKURG_O6") continue;
      ++m_requests;
      sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int m_fd = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

// lerobot as the runs start it through uv: the ready line once the "control loop" runs, then waits
// to be stopped. It writes its pid so the test can see it gone.
// A recording ignores every graceful request, so its stop has to force it.
constexpr const char* LEROBOT_FAKE_UV = R"PY(
import os, signal, sys, time
if sys.argv[1:2] == ["--version"]:
    print("uv 0.0.0 (fake)"); sys.exit(0)
with open(os.environ["FAKE_UV_PIDS"], "a") as f:
    f.write("%d\n" % os.getpid())
print("starting " + (sys.argv[3] if len(sys.argv) > 3 else ""), flush=True)
if "lerobot-record" in sys.argv:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    print("Recording episode 0", flush=True)
else:
    print("Teleop ready: control loop is running.", flush=True)
# Told to fail (the file named appears): the robot stops answering, said on stderr, and exit 1.
fail_when = os.environ.get("FAKE_UV_FAIL_WHEN")
deadline = time.time() + 120
while time.time() < deadline:
    if fail_when and os.path.exists(fail_when):
        print("\x1b[31mERROR\x1b[0m ConnectionError: robot at 192.168.77.2 stopped answering on port 5556", file=sys.stderr, flush=True)
        sys.exit(1)
    time.sleep(0.05)
sys.exit(9)
)PY";

// The robot list, there and live.
constexpr const char* AT_ROBOT_LIST = "return location.pathname.startsWith('/desktop/robot') && !!button('Discover');";

class RobotTeleopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    fs::create_directories(project() / "modules" / "lerobot-pelmor" / ".venv" / "bin");
    fs::create_directories(home.app_data() / "bin");
    const fs::path uv = home.app_data() / "bin" / "uv";
    std::ofstream(uv) << "#!/usr/bin/env python3\n" << LEROBOT_FAKE_UV;
    fs::permissions(uv, fs::perms::owner_all);
    // An installed runtime as the setup check sees it: without one the pages refuse to start runs.
    const fs::path venv = home.app_data() / "modules" / "lerobot-pelmor" / ".venv" / "bin";
    fs::create_directories(venv);
    const fs::path python = venv / "python";
    std::ofstream(python) << "#!/bin/sh\necho Python 3.12.0\n";
    fs::permissions(python, fs::perms::owner_all);
    fs::create_directories(home.app_data() / "setup");
    std::ofstream(home.app_data() / "setup" / "lerobot_pelmor_installed") << "ok";
    app.set("TANDRELL_PROJECT_ROOT", project().string());
    app.set("FAKE_UV_PIDS", pids_file().string());
    // Discovery asks the responder only.
    app.set("PELMOR_DISCOVERY_TARGETS", "127.0.0.1:" + std::to_string(responder.port()));
    app.set("PELMOR_EXIT_WATCH_DELAY_S", "0");
    // A recording's stop forces it after half a second instead of 30.
    app.set("PELMOR_RECORD_STOP_WINDOW_MS", "500");
  }

  void TearDown() override {
    for (long pid : uv_pids())
      if (pid_alive(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
  }

  fs::path project() const { return home.root() / "project"; }
  fs::path pids_file() const { return home.root() / "fake-uv.pids"; }

  std::vector<long> uv_pids() const {
    std::vector<long> out;
    std::ifstream in(pids_file());
    for (long pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // A robot added through the same commands the list uses, configured for this machine; then its page.
  void open_added_robot(Program& program, const std::string& nickname) {
    const Json config = {{"remote_ip", "127.0.0.1"},
                         {"remote_port", "22"},
                         {"left_arm_port", ""},
                         {"right_arm_port", ""},
                         {"keyboard", "tandrell_keyboard"},
                         {"fps", 30},
                         {"display_data", false},
                         {"record_rollout_data", true}};
    ASSERT_TRUE(program.open("/desktop/robot/", AT_ROBOT_LIST, 15s));
    const Json id = program.page(R"JS(
        const ipc = window.__PELMOR_IPC__;
        const template_ = await ipc.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' });
        const owned = await ipc.invoke('add_owned_robot', { request: { robot_id: template_.id, nickname: )JS" +
                                 Json(nickname).dump() + R"JS( } });
        await ipc.invoke('write_remote_config', { nickname: )JS" +
                                 Json(nickname).dump() + ", config: " + config.dump() + R"JS( });
        return owned.id;)JS");
    ASSERT_TRUE(id.is_string()) << id.dump();
    program.request({{"op", "load"},
                     {"window", "main"},
                     {"url", program.origin() + "/desktop/robot/?id=" + id.get<std::string>()}});
  }

  WindowStart app;
  const TempHome& home = app.home();
  DiscoveryResponder responder;
};

TEST_F(RobotTeleopEndToEnd, DiscoverAddTeleoperateSeeReadyLineAndStop) {
  Program program(app);
  ASSERT_TRUE(program.started());

  // The robot list, loaded as the desktop opens it.
  ASSERT_TRUE(program.open("/desktop/robot/", AT_ROBOT_LIST, 15s));
  EXPECT_EQ(program.page("return testid('robot-card').length;"), 0);

  // Discovery: the responder's robot, at the address it answered from.
  program.page("button('Discover').click(); return null;");
  ASSERT_TRUE(program.page_until("return testid('discovered-robot').length === 1;")) << program.last_page_text.dump();
  EXPECT_GE(responder.requests(), 1);
  const std::string found = program.page("return text(testid('discovered-robot')[0]);").get<std::string>();
  EXPECT_NE(found.find("127.0.0.1"), std::string::npos) << found;
  EXPECT_NE(found.find("Running"), std::string::npos) << found;

  // Adding it: the registry holds it (read back through the bridge), the list shows its card.
  program.page("button('Add Robot', testid('discovered-robot')[0]).click(); return null;");
  ASSERT_TRUE(program.page_until("return testid('robot-card').length === 1;")) << program.last_page_text.dump();
  const std::string nickname =
      program.page("return text(testid('robot-card')[0].querySelector('h3'));").get<std::string>();
  ASSERT_FALSE(nickname.empty());
  EXPECT_EQ(program.page("return text(testid('robot-address')[0]);"), "127.0.0.1");
  const Json owned = program.page("return await window.__PELMOR_IPC__.invoke('get_owned_robots');");
  ASSERT_TRUE(owned.is_array()) << owned.dump();
  ASSERT_EQ(owned.size(), 1u) << owned.dump();
  EXPECT_EQ(owned[0].value("nickname", Json()), nickname) << owned.dump();
  EXPECT_EQ(owned[0].value("/robot/robot_type"_json_pointer, Json()), "tandrell") << owned.dump();

  // Its workspace, then teleoperation through the fake uv.
  program.page("button('Manage Robot').click(); return null;");
  ASSERT_TRUE(program.page_until("return !!button('Back') && text(testid('control-button')[0]) === 'Start Control';"))
      << program.last_page_text.dump();
  program.page("testid('control-button')[0].click(); return null;");
  const std::string ready_line = "[" + nickname + "] " + READY_TEXT;
  ASSERT_TRUE(program.page_until("return text(testid('robot-logs-teleoperation')[0]).includes(" +
                                 Json(ready_line).dump() + ");"))
      << program.last_page_text.dump();
  ASSERT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Stop Control';"))
      << program.last_page_text.dump();
  const std::vector<long> runs = uv_pids();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(pid_alive(runs[0]));

  // Stopping: the back end's answer in plain words in the notice, the start button back, the run gone.
  program.page("testid('control-button')[0].click(); return null;");
  const std::string stopped = "Remote Teleop stopped on " + nickname + ".";
  EXPECT_TRUE(program.page_until("return document.body.innerText.includes(" + Json(stopped).dump() + ");"))
      << program.last_page_text.dump();
  EXPECT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Start Control';"))
      << program.last_page_text.dump();
  const auto until = Clock::now() + E2E_DEADLINE;
  while (pid_alive(runs[0]) && Clock::now() < until)
    program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  EXPECT_FALSE(pid_alive(runs[0])) << "the teleoperation run outlived its stop";

  // Closing the last window ends the program.
  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

// A recording that ignores the stop request is forced by the back end: the page warns that the
// dataset may be incomplete and never says it was saved.
TEST_F(RobotTeleopEndToEnd, ARecordingForcedToStopIsAWarningNotASave) {
  Program program(app);
  ASSERT_TRUE(program.started());

  // The robot, added through the same commands the list uses.
  open_added_robot(program, "rec-bot");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(program.page_until("return !!button('Record Data');")) << program.last_page_text.dump();
  program.page("button('Record Data').click(); return null;");
  ASSERT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Start Recording';"))
      << program.last_page_text.dump();
  program.page("testid('control-button')[0].click(); return null;");
  ASSERT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Stop Recording';"))
      << program.last_page_text.dump();
  EXPECT_EQ(program.page("return testid('run-status')[0].dataset.state;"), "running");

  program.page("testid('control-button')[0].click(); return null;");
  ASSERT_TRUE(
      program.page_until("return document.body.innerText.includes('The recording did not finish saving in 30 s and "
                         "was ended; the last episode may be incomplete.');"))
      << program.last_page_text.dump();
  EXPECT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Start Recording';"))
      << program.last_page_text.dump();
  EXPECT_EQ(program.page("return document.body.innerText.includes('Recording stopped and saved.');"), false);
  EXPECT_TRUE(
      program.page_until("return text(testid('robot-logs-recording')[0]).includes('Recording stopped before dataset "
                         "finalization completed.');"))
      << program.last_page_text.dump();
  for (long pid : uv_pids()) EXPECT_FALSE(pid_alive(pid)) << "the forced recording outlived its stop";

  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

// A teleoperator calibration still running shows Cancel beside "Calibrating...": Cancel ends the
// calibration's program, says so in a notice that is no error, and gives the button back.
TEST_F(RobotTeleopEndToEnd, ARunningCalibrationIsCancelledFromItsPanel) {
  Program program(app);
  ASSERT_TRUE(program.started());

  open_added_robot(program, "cal-bot");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(program.page_until("return !!document.querySelector('[role=tab]');")) << program.last_page_text.dump();
  program.page(
      "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.trim() === 'Setup').click(); "
      "return null;");
  const std::string section = "buttons().find((b) => text(b).startsWith('Calibration'))";
  ASSERT_TRUE(program.page_until("return !!" + section + ";")) << program.last_page_text.dump();
  program.page(section + ".click(); return null;");
  ASSERT_TRUE(program.page_until("return !!button('Calibrate Teleoperator');")) << program.last_page_text.dump();
  // Two ports typed as a user types them (React reads the input's own setter).
  program.page(R"JS(
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    for (const [placeholder, value] of [['COM5 or /dev/robotLeftArm', '/dev/ttyACM0'], ['COM6 or /dev/robotRightArm', '/dev/ttyACM1']]) {
      const input = document.querySelector(`input[placeholder="${placeholder}"]`);
      set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return null;)JS");
  ASSERT_TRUE(program.page_until("return !button('Calibrate Teleoperator').disabled;"))
      << program.last_page_text.dump();
  program.page("button('Calibrate Teleoperator').click(); return null;");
  ASSERT_TRUE(program.page_until("return document.body.innerText.includes('Calibrating...') && !!button('Cancel');"))
      << program.last_page_text.dump();
  std::vector<long> runs;
  const auto spawned_by = Clock::now() + E2E_DEADLINE;
  while ((runs = uv_pids()).empty() && Clock::now() < spawned_by)
    program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(pid_alive(runs[0]));

  program.page("button('Cancel').click(); return null;");
  EXPECT_TRUE(program.page_until("return document.body.innerText.includes('Teleoperator calibration cancelled.');"))
      << program.last_page_text.dump();
  EXPECT_TRUE(program.page_until("return !!button('Calibrate Teleoperator') && !button('Cancel');"))
      << program.last_page_text.dump();
  EXPECT_EQ(program.page("return document.body.innerText.includes('Calibration error');"), false);
  const auto until = Clock::now() + E2E_DEADLINE;
  while (pid_alive(runs[0]) && Clock::now() < until)
    program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  EXPECT_FALSE(pid_alive(runs[0])) << "the calibration outlived its cancel";

  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

// A teleoperation whose program is killed under the page: the page leaves its running state and
// shows, in red beside the controls, how the run ended, never a success.
TEST_F(RobotTeleopEndToEnd, AKilledTeleoperationIsAnErrorWithItsCauseOnScreen) {
  Program program(app);
  ASSERT_TRUE(program.started());

  open_added_robot(program, "kill-bot");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Start Control';"))
      << program.last_page_text.dump();
  program.page("testid('control-button')[0].click(); return null;");
  ASSERT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Stop Control';"))
      << program.last_page_text.dump();
  const std::vector<long> runs = uv_pids();
  ASSERT_EQ(runs.size(), 1u);

  ASSERT_EQ(kill(static_cast<pid_t>(runs[0]), SIGKILL), 0);
  const auto killed = Clock::now();
  ASSERT_TRUE(
      program.page_until("return text(testid('control-button')[0]) === 'Start Control' && "
                         "text(testid('run-end-alert')[0]).includes('Teleop process');",
                         60s))
      << program.last_page_text.dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  RecordProperty("kill_to_page_ms", static_cast<int>(took.count()));
  std::cout << "teleoperation: kill to the page's error state " << took.count() << " ms\n";
  // Failed, as a page opened after the end reads, until the next start or a dismissal.
  EXPECT_EQ(program.page("return testid('run-status')[0].dataset.state;"), "failed");
  EXPECT_EQ(program.page("return document.body.innerText.includes('Teleop process completed successfully');"), false);

  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

// A teleoperation that fails while the Models page is open: its program writes why on stderr and
// exits 1. Models tells it in a notice that names the robot and gives the cause line; the robot's
// page, opened again, shows the cause beside the Failed state.
TEST_F(RobotTeleopEndToEnd, AFailureWhileModelsIsOpenNamesItsRobotAndItsCause) {
  const fs::path fail_now = home.root() / "fail-now";
  app.set("FAKE_UV_FAIL_WHEN", fail_now.string());
  Program program(app);
  ASSERT_TRUE(program.started());

  open_added_robot(program, "cause-bot");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Start Control';"))
      << program.last_page_text.dump();
  program.page("testid('control-button')[0].click(); return null;");
  ASSERT_TRUE(program.page_until("return text(testid('control-button')[0]) === 'Stop Control';"))
      << program.last_page_text.dump();

  // To Models by the side bar, then the run fails there.
  program.page("button('AI Models').click(); return null;");
  ASSERT_TRUE(program.page_until(
      "return location.pathname.startsWith('/desktop/models') && !document.documentElement.dataset.navigating;"))
      << program.last_page_text.dump();
  std::ofstream(fail_now) << "now";
  const std::string cause = "ConnectionError: robot at 192.168.77.2 stopped answering on port 5556";
  ASSERT_TRUE(
      program.page_until("return testid('end-notice').some((n) => text(n).startsWith('cause-bot: Teleop process "
                         "failed') && text(n).includes(" +
                         Json(cause).dump() + "));"))
      << program.last_page_text.dump();
  EXPECT_EQ(program.page("return document.body.innerText.includes('\u001b');"), false);

  // Back to the robot: Failed, with the cause line beside it.
  program.page("button('Robots').click(); return null;");
  // A click made while the list still settles may be lost: made again until the workspace opens.
  ASSERT_TRUE(
      program.page_until("if (location.search.includes('id=')) return true; "
                         "if (!document.documentElement.dataset.navigating) button('Manage Robot')?.click(); "
                         "return false;"))
      << program.last_page_text.dump();
  ASSERT_TRUE(
      program.page_until("return testid('run-status')[0]?.dataset.state === 'failed' && "
                         "text(testid('run-end-cause')[0]).includes(" +
                         Json(cause).dump() + ");"))
      << program.last_page_text.dump();
  EXPECT_EQ(program.page("return text(testid('run-end-cause')[0]);"), "ERROR " + cause);

  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

}  // namespace
}  // namespace pelmor::test
