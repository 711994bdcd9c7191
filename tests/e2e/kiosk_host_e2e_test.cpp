// The kiosk's main road through the real program under Xvfb, full screen under a real window
// manager (matchbox), driven by pointer input the way a finger drives it (xdotool): the robot page
// starts the robot host (a fake in the runtime), shows its log, drives with the latching buttons
// (the keys reach a fake bridge listening on loopback UDP), and stops the host; then the desktop's
// discovery command finds this kiosk on loopback.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "platform/process.hpp"
#include "support/dispatch_harness.hpp"
#include "support/proc_alive.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* FAKE_HOST = R"SH(#!/bin/sh
echo $$ >> "$FAKE_HOST_PIDS"
echo "robot host ready, waiting for commands"
while :; do sleep 0.2; done
)SH";

// A host that says what went wrong on its error output once the test asks (the file $FAKE_HOST_PIDS.say
// appears; it is removed once said), and runs on until killed.
constexpr const char* TELLING_HOST = R"SH(#!/bin/sh
echo $$ >> "$FAKE_HOST_PIDS"
echo "robot host ready, waiting for commands"
while :; do
  if [ -f "$FAKE_HOST_PIDS.say" ]; then
    echo "OSError: [Errno 98] Address already in use: bridge port" >&2
    rm -f "$FAKE_HOST_PIDS.say"
  fi
  sleep 0.1
done
)SH";

// A host that cannot open its arm's port: it says why on its error output and exits 1 at once.
constexpr const char* FAILING_HOST = R"SH(#!/bin/sh
echo $$ >> "$FAKE_HOST_PIDS"
sleep 0.2
echo "serial.serialutil.SerialException: could not open port /dev/robotLeftArm: [Errno 2] No such file or directory" >&2
exit 1
)SH";

// Installed in the page before the touch: when the finger came down on Start, when the first red
// notice and the alert beside the controls appeared, whether a success notice ever showed, and every
// notice's text.
constexpr const char* START_WATCH = R"JS(
const seen = { touched: null, notice: null, alert: null, success: false, notices: [] };
window.__startWatch = seen;
document.addEventListener("pointerdown", () => { if (seen.touched === null) seen.touched = performance.now(); }, true);
const look = () => {
  const now = performance.now();
  if (seen.touched === null) return;
  if (seen.notice === null && document.querySelector(".Toastify__toast--error")) seen.notice = now;
  if (seen.alert === null && testid("run-end-alert").length > 0) seen.alert = now;
  if (document.querySelector(".Toastify__toast--success") || document.body.innerText.includes("Robot stopped successfully")) seen.success = true;
  for (const t of document.querySelectorAll(".Toastify__toast")) if (!seen.notices.includes(text(t))) seen.notices.push(text(t));
};
new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
return true;
)JS";

// uv running the manual-drive bridge: every datagram it gets on its loopback port goes to a file.
constexpr const char* UDP_BRIDGE_FAKE_UV = R"PY(
import os, socket, sys, time
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("uv 0.0.0 (fake)"); sys.exit(0)
port = [a.split("=", 1)[1] for a in args if a.startswith("--udp-port=")]
if "tandrell-manual-drive" not in args or not port:
    sys.exit(3)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(port[0])))
print("bridge listening", flush=True)
end = time.time() + 120
s.settimeout(0.1)
while time.time() < end:
    try:
        data, _ = s.recvfrom(4096)
    except socket.timeout:
        continue
    with open(os.environ["FAKE_BRIDGE_LOG"], "a") as log:
        log.write(data.decode() + "\n")
)PY";

std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class KioskHostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    if (system("command -v matchbox-window-manager >/dev/null && command -v xdotool >/dev/null") != 0) {
      GTEST_SKIP() << "matchbox-window-manager and xdotool are needed";
    }
    fs::create_directories(scripts());
    fs::create_directories(home.app_data() / "bin");
    write_program(home.app_data() / "bin" / "uv", std::string("#!/usr/bin/env python3\n") + UDP_BRIDGE_FAKE_UV);
    write_program(scripts() / "tandrell-host", FAKE_HOST);
    app.kiosk(discovery_port);
    app.set("TANDRELL_PROJECT_ROOT", project().string());
    // A port the system picks: runs side by side would otherwise share the bridge's fixed one.
    app.set("PELMOR_MANUAL_DRIVE_PORT", "0");
    app.set("FAKE_HOST_PIDS", (home.root() / "host.pids").string());
    app.set("FAKE_BRIDGE_LOG", bridge_log().string());
  }
  void TearDown() override {
    std::ifstream in(home.root() / "host.pids");
    for (long pid; in >> pid;)
      if (pid_alive(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  static void write_program(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path project() const { return home.root() / "project"; }
  fs::path scripts() const { return project() / "modules" / "lerobot-pelmor" / ".venv" / "bin"; }
  fs::path bridge_log() const { return home.root() / "bridge.log"; }

  std::vector<std::string> packets() const {
    std::vector<std::string> out;
    std::ifstream in(bridge_log());
    for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l)["pressed_keys"].dump());
    return out;
  }

  // A finger on the button with this visible text: the pointer goes to its centre on the screen (of
  // `display`, or the test's own).
  void touch(Program& program, const std::string& label, const std::string& display = "") {
    ASSERT_TRUE(
        program.page_until("const b = button(" + Json(label).dump() +
                           "); if (!b || b.disabled) return false; b.scrollIntoView({block: 'center'}); return true;"))
        << label << " " << program.last_page_text.dump();
    const Json at =
        program.page("const r = button(" + Json(label).dump() +
                     ").getBoundingClientRect(); return [Math.round(window.screenX + r.left + r.width / 2), "
                     "Math.round(window.screenY + r.top + r.height / 2)];");
    ASSERT_TRUE(at.is_array()) << at.dump();
    std::vector<std::string> argv = {
        "xdotool", "mousemove", "--sync", std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()),
        "click",   "1"};
    if (!display.empty()) argv.insert(argv.begin(), {"env", "DISPLAY=" + display});
    ASSERT_EQ(run_tool(argv), 0);
  }

  // Calibrated arms, so the page shows its controls; then the robot page.
  void open_robot_page_calibrated(Program& program) {
    const Json motor = {{"id", 1}, {"drive_mode", 0}, {"homing_offset", 0}, {"range_min", 0}, {"range_max", 4095}};
    for (const std::string side : {"left", "right"}) {
      const Json args = {
          {"robotType", "tandrell_follower"}, {"nickname", "tandrell_" + side}, {"calibration", {{"shoulder", motor}}}};
      const Json wrote = program.page("return await window.__PELMOR_IPC__.invoke('write_calibration', " + args.dump() +
                                      ").then(() => 'ok', (e) => String(e));");
      ASSERT_EQ(wrote, "ok") << wrote.dump();
    }
    ASSERT_TRUE(program.open("/kiosk/robot/",
                             "return location.pathname.startsWith('/kiosk/robot') && !!button('Start Robot');", 15s));
  }

  // A finger where the control with this test id is now, without scrolling: it must be on the
  // screen and the topmost thing at its centre (nothing, a notice included, covers it).
  void touch_in_place(Program& program, const std::string& display, const std::string& id) {
    ASSERT_TRUE(program.page_until(
        "const b = testid(" + Json(id).dump() +
        ")[0]; if (!b || b.disabled) return false; const r = b.getBoundingClientRect();"
        " const x = r.left + r.width / 2, y = r.top + r.height / 2;"
        " if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;"
        " const hit = document.elementFromPoint(x, y); return !!hit && (hit === b || b.contains(hit));"))
        << id << " is not where a finger can reach it: " << program.last_page_text.dump();
    const Json at =
        program.page("const r = testid(" + Json(id).dump() +
                     ")[0].getBoundingClientRect(); return [Math.round(window.screenX + r.left + r.width / 2), "
                     "Math.round(window.screenY + r.top + r.height / 2)];");
    ASSERT_TRUE(at.is_array()) << at.dump();
    ASSERT_EQ(run_tool({"env", "DISPLAY=" + display, "xdotool", "mousemove", "--sync", std::to_string(at[0].get<int>()),
                        std::to_string(at[1].get<int>()), "click", "1"}),
              0);
  }

  WindowStart app;
  const TempHome& home = app.home();
  std::uint16_t discovery_port = free_udp_port();
};

TEST_F(KioskHostEndToEnd, StartTheHostSeeItsLogDriveAndStopThenTheDesktopFindsTheKiosk) {
  ASSERT_TRUE(app.start_window_manager());
  Program program(app);
  ASSERT_TRUE(program.started());

  // Full screen is applied by the window manager, not just requested.
  Json state;
  for (int i = 0; i < 100; ++i) {
    state = program.request({{"op", "state"}, {"window", "main"}}).value("ok", Json());
    if (state.value("fullscreen", false)) break;
    program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  }
  EXPECT_EQ(state.value("fullscreen", false), true) << state.dump();
  EXPECT_EQ(state.value("decorated", true), false) << state.dump();

  open_robot_page_calibrated(program);
  if (HasFatalFailure()) return;

  touch(program, "Start Robot");
  ASSERT_TRUE(program.page_until("return text(testid('host-status')[0]) === 'Running';"))
      << program.last_page_text.dump();
  touch(program, "Show");
  ASSERT_TRUE(
      program.page_until("return text(testid('robot-log-lines')[0]).includes('[tandrell HOST] robot host ready, "
                         "waiting for commands');"))
      << program.last_page_text.dump();

  touch(program, "Start Manual Control");
  ASSERT_TRUE(program.page_until("return text(testid('manual-drive-status')[0]) === 'Ready';"))
      << program.last_page_text.dump();
  touch(program, "N");
  auto has_packet = [&](const std::string& keys) {
    for (const auto& p : packets())
      if (p == keys) return true;
    return false;
  };
  const auto last_packet = [&] {
    const auto p = packets();
    return p.empty() ? std::string() : p.back();
  };
  // Latched on the page first; then its key goes out.
  ASSERT_TRUE(program.page_until("return testid('drive-n')[0].getAttribute('aria-pressed') === 'true';"));
  for (int i = 0; i < 50 && !has_packet(R"(["w"])"); ++i)
    program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  EXPECT_TRUE(has_packet(R"(["w"])"));
  touch(program, "N");
  ASSERT_TRUE(program.page_until("return testid('drive-n')[0].getAttribute('aria-pressed') === 'false';"));
  for (int i = 0; i < 50 && last_packet() != "[]"; ++i)
    program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  EXPECT_EQ(last_packet(), "[]");

  touch(program, "Stop Robot");
  ASSERT_TRUE(program.page_until("return text(testid('host-status')[0]) === 'Stopped';"))
      << program.last_page_text.dump();
  std::ifstream pids(home.root() / "host.pids");
  long host_pid = 0;
  pids >> host_pid;
  ASSERT_GT(host_pid, 0);
  for (int i = 0; i < 50 && pid_alive(host_pid); ++i)
    program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  EXPECT_FALSE(pid_alive(host_pid)) << "the host outlived its stop";

  // The desktop's discovery command finds this kiosk on loopback.
  HarnessOptions desktop;
  desktop.env = {{"HOME", (home.root() / "desktop-home").string()},
                 {"XDG_DATA_HOME", (home.root() / "desktop-data").string()},
                 {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:" + std::to_string(discovery_port)},
                 {"PELMOR_DISCOVERY_LOCAL_IPV4", "192.168.77.10"}};
  desktop.unset_env = {"TANDRELL_APP_MODE", "TANDRELL_PROJECT_ROOT"};
  auto found = run_dispatch({R"({"id":1,"cmd":"discover_lan_robots","args":{}})"}, desktop);
  const Json answer = found.answer(1);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_EQ(answer["ok"]["hosts"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["ok"]["hosts"][0]["ipAddress"], "127.0.0.1");
}

TEST_F(KioskHostEndToEnd, AHostKilledUnderThePageIsAnErrorWithItsCauseOnScreen) {
  ASSERT_TRUE(app.start_window_manager());
  Program program(app);
  ASSERT_TRUE(program.started());
  open_robot_page_calibrated(program);
  if (HasFatalFailure()) return;

  touch(program, "Start Robot");
  ASSERT_TRUE(program.page_until("return text(testid('host-status')[0]) === 'Running';"))
      << program.last_page_text.dump();
  long host_pid = 0;
  std::ifstream(home.root() / "host.pids") >> host_pid;
  ASSERT_GT(host_pid, 0);

  // The host dies on its own: the page says so in red, with the back end's words, never "stopped".
  ASSERT_EQ(kill(static_cast<pid_t>(host_pid), SIGKILL), 0);
  const auto killed = Program::Clock::now();
  ASSERT_TRUE(
      program.page_until("return text(testid('host-status')[0]) === 'Failed' && "
                         "text(testid('run-end-alert')[0]).includes('Robot process died unexpectedly');",
                         60s))
      << program.last_page_text.dump();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Program::Clock::now() - killed);
  RecordProperty("kill_to_page_ms", static_cast<int>(took.count()));
  std::cout << "kiosk host: kill to the page's error state " << took.count() << " ms\n";
  EXPECT_FALSE(program.page("return document.body.innerText.includes('Robot stopped successfully');"));
}

// A start whose host fails at once, on the small panel under matchbox: a red alert with the host's
// own words that stays after every notice has gone, the status failed, and no success at any time
// (the page's own stop of the failed host included).
TEST_F(KioskHostEndToEnd, AStartThatFailsAtOnceIsARedAlertWithItsCauseAndNeverASuccess) {
  if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is needed";
  ASSERT_TRUE(app.own_screen(800, 480));
  write_program(scripts() / "tandrell-host", FAILING_HOST);
  Program program(app);
  ASSERT_TRUE(program.started());
  open_robot_page_calibrated(program);
  if (HasFatalFailure()) return;
  ASSERT_EQ(program.page(START_WATCH), Json(true));

  touch(program, "Start Robot", app.display());
  const bool shown = program.page_until(
      "const a = testid('run-end-alert')[0]; return !!a && text(a).includes('could not open port /dev/robotLeftArm') "
      "&& text(testid('host-status')[0]) === 'Failed';");
  const std::string page_text = program.last_page_text.dump();
  const Json seen = program.page("return window.__startWatch;");
  ASSERT_TRUE(seen["touched"].is_number()) << seen.dump();
  const auto since_touch = [&](const char* name) {
    return seen[name].is_number() ? static_cast<int>(seen[name].get<double>() - seen["touched"].get<double>()) : -1;
  };
  RecordProperty("touch_to_red_notice_ms", since_touch("notice"));
  RecordProperty("touch_to_alert_ms", since_touch("alert"));
  std::cout << "kiosk failing start: touch to red notice " << since_touch("notice")
            << " ms, to the alert beside the controls " << since_touch("alert")
            << " ms, a success notice: " << seen["success"].dump() << "\n";
  ASSERT_TRUE(shown) << page_text;

  // Settled: the page's own stop is over and every notice has closed; the alert and the status stay.
  ASSERT_TRUE(
      program.page_until("return !!button('Start Robot') && !button('Start Robot').disabled && "
                         "document.querySelectorAll('.Toastify__toast').length === 0;",
                         30s))
      << program.last_page_text.dump();
  EXPECT_TRUE(
      program.page("return text(testid('run-end-alert')[0]).includes('SerialException') && "
                   "text(testid('host-status')[0]) === 'Failed';"))
      << program.page("return document.body.innerText;").dump();
  EXPECT_EQ(program.page("return window.__startWatch.success;"), Json(false));
  // One failure, told once: the page's own stop of the failed host adds no notice of its own.
  EXPECT_EQ(program.page("return window.__startWatch.notices.filter((n) => !n.includes('Robot is starting')).length;"),
            Json(1))
      << program.page("return window.__startWatch.notices;").dump();
}

// On the robot panels themselves (a screen of the test's own, under matchbox): the window fills the
// screen, and with the log open and a notice showing, every touch lands where it is aimed; Stop All
// Motion and the pad's Stop Robot are on the screen without any scrolling.
TEST_F(KioskHostEndToEnd, OnEachPanelSizeEveryTouchLandsAndStopStaysInReach) {
  if (system("command -v Xvfb >/dev/null && command -v xprop >/dev/null") != 0)
    GTEST_SKIP() << "Xvfb and xprop are needed";
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1024, 600}, Size{800, 480}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    std::error_code ec;
    fs::remove(bridge_log(), ec);
    Program program(app);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.page_until("return innerWidth === " + std::to_string(size.width) +
                                   " && innerHeight === " + std::to_string(size.height) + ";"))
        << "the window does not fill the screen";
    open_robot_page_calibrated(program);
    if (HasFatalFailure()) return;

    touch(program, "Start Robot", app.display());
    ASSERT_TRUE(program.page_until("return text(testid('host-status')[0]) === 'Running';"))
        << program.last_page_text.dump();
    touch(program, "Show", app.display());
    touch(program, "Start Manual Control", app.display());
    ASSERT_TRUE(program.page_until("return text(testid('manual-drive-status')[0]) === 'Ready';"))
        << program.last_page_text.dump();
    // A notice shows ("Robot started successfully." or the starting one) while the touches go on.
    ASSERT_TRUE(program.page_until("return document.querySelectorAll('.Toastify__toast').length > 0;"))
        << program.last_page_text.dump();
    program.page("document.querySelector('main').scrollTop = 0; return null;");
    touch_in_place(program, app.display(), "pad-release-all");
    program.page("testid('drive-n')[0].scrollIntoView({block: 'center'}); return null;");
    touch_in_place(program, app.display(), "drive-n");
    const auto last_packet = [&] {
      const auto p = packets();
      return p.empty() ? std::string() : p.back();
    };
    ASSERT_TRUE(program.page_until("return testid('drive-n')[0].getAttribute('aria-pressed') === 'true';"));
    for (int i = 0; i < 50 && last_packet() != R"(["w"])"; ++i)
      program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
    EXPECT_EQ(last_packet(), R"(["w"])");
    // Scrolled back to the log: both stops are still under the finger.
    program.page("document.querySelector('main').scrollTop = 0; return null;");
    touch_in_place(program, app.display(), "pad-release-all");
    ASSERT_TRUE(program.page_until("return testid('drive-n')[0].getAttribute('aria-pressed') === 'false';"));
    for (int i = 0; i < 50 && last_packet() != "[]"; ++i)
      program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
    EXPECT_EQ(last_packet(), "[]");
    touch_in_place(program, app.display(), "pad-stop-robot");
    ASSERT_TRUE(program.page_until("return text(testid('host-status')[0]) === 'Stopped';"))
        << program.last_page_text.dump();
  }
}

// On the small panel under matchbox: the host dies while Home is shown. Home says so in red at once;
// the Robot page opened afterwards shows that end with the host's own line and a failed status,
// never "Stopped" with a green Start.
TEST_F(KioskHostEndToEnd, AHostThatDiesWhileHomeIsShownIsToldOnHomeAndOnTheRobotPageAfter) {
  if (system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is needed";
  ASSERT_TRUE(app.own_screen(800, 480));
  write_program(scripts() / "tandrell-host", TELLING_HOST);
  Program program(app);
  ASSERT_TRUE(program.started());
  open_robot_page_calibrated(program);
  if (HasFatalFailure()) return;
  // When the status first read Running and when the started notice first showed (printed, not checked).
  ASSERT_EQ(program.page(R"JS(
const seen = { running: null, notice: null };
window.__resultWatch = seen;
const look = () => {
  const now = performance.now();
  if (seen.running === null && text(testid('host-status')[0]) === 'Running') seen.running = now;
  for (const t of document.querySelectorAll('.Toastify__toast--success'))
    if (seen.notice === null && text(t).includes('Robot started successfully.')) seen.notice = now;
};
new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
return true;
)JS"),
            Json(true));
  touch(program, "Start Robot", app.display());
  ASSERT_TRUE(program.page_until("return text(testid('host-status')[0]) === 'Running';"))
      << program.last_page_text.dump();
  ASSERT_TRUE(program.page_until("return window.__resultWatch.notice !== null;", 30s)) << program.last_page_text.dump();
  const Json result = program.page("return window.__resultWatch;");
  std::cout << "kiosk host start: from Running to the started notice "
            << static_cast<int>(result["notice"].get<double>() - result["running"].get<double>()) << " ms\n";
  long host_pid = 0;
  std::ifstream(home.root() / "host.pids") >> host_pid;
  ASSERT_GT(host_pid, 0);

  // Home, with every notice of the start gone.
  program.request({{"op", "load"}, {"window", "main"}, {"url", program.origin() + "/kiosk/"}});
  ASSERT_TRUE(
      program.page_until("return location.pathname === '/kiosk/' && "
                         "!!document.querySelector('[data-kiosk-frame]') && "
                         "document.querySelectorAll('.Toastify__toast').length === 0;",
                         30s))
      << program.last_page_text.dump();
  const fs::path say = home.root() / "host.pids.say";
  std::ofstream(say) << "";
  for (int i = 0; i < 100 && fs::exists(say); ++i)
    program.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  ASSERT_FALSE(fs::exists(say)) << "the host never said its line";
  ASSERT_EQ(kill(static_cast<pid_t>(host_pid), SIGKILL), 0);
  ASSERT_TRUE(
      program.page_until("const t = document.querySelector('.Toastify__toast--error'); return !!t && "
                         "text(t).includes('Robot process died unexpectedly (ended by signal 9)');",
                         30s))
      << program.last_page_text.dump();

  // Robot opened afterwards: the end, its cause and a failed status.
  program.request({{"op", "load"}, {"window", "main"}, {"url", program.origin() + "/kiosk/robot/"}});
  const bool shown = program.page_until(
      "const a = testid('run-end-alert')[0]; return location.pathname.startsWith('/kiosk/robot') && !!a && "
      "text(a).includes('Robot process died unexpectedly (ended by signal 9)') && "
      "text(a).includes('OSError: [Errno 98] Address already in use: bridge port') && "
      "text(testid('host-status')[0]) === 'Failed';",
      30s);
  const Json page_text = program.page("return document.body.innerText;");
  std::cout << "kiosk robot page opened after a host death seen from Home: " << page_text.dump() << "\n";
  EXPECT_TRUE(shown) << page_text.dump();
  EXPECT_FALSE(program.page("return text(testid('host-status')[0]) === 'Stopped';"));
}

}  // namespace
}  // namespace pelmor::test
