// The real program against update services that accept the connection and then never answer: the
// start-up router still shows its first page within a few seconds, the checks going on behind it, and
// a close ends the program at once, whatever the checks still wait for. A close while a rollout finishes
// keeps the window, says so and brings it forward for a second start.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "e2e/e2e_program.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/proc_alive.hpp"
#include "support/silent_service.hpp"
#include "support/spawn.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

// A desktop start whose network checks all go to a service that never answers, through the settings a
// user would change.
class StartupEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    app.write_environment_settings({{"custom_updater_manifest_url", silent.url("/latest.json")}});
    app.set("TANDRELL_UPDATER_URL", silent.url("/latest.json"));
    app.set("TANDRELL_LEROBOT_TAGS_URL", silent.url("/tags"));
  }
  bool have_session_bus() const { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

  SilentService silent;
  WindowStart app;
};

TEST_F(StartupEndToEnd, ServicesThatNeverAnswerDoNotHoldTheFirstPage) {
  Program program(app);
  ASSERT_TRUE(program.loaded());
  // The router has asked; the service holds the requests.
  ASSERT_TRUE(program.page_until("return location.pathname === '/' || location.pathname.startsWith('/desktop');"));
  // No runtime is installed here, so the first page is the setup page.
  // Bounded below the hung requests' own limits (30 s and 60 s): a page inside it did not wait for them.
  EXPECT_TRUE(program.page_until("return location.pathname.startsWith('/desktop/setup');", std::chrono::seconds(20)))
      << program.last_page_text.dump();
  EXPECT_GT(silent.accepted(), 0u);
}

// Closing the window while the checks hang: the program is gone before the requests time out, and a start made right
// after the close has been taken opens a window of its own instead of handing over to the one that is ending.
TEST_F(StartupEndToEnd, ACloseWhileServicesHangEndsAtOnceAndTheNextStartOpens) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus (the test runs under own-display.sh)";
  Program first(app, "first");
  ASSERT_TRUE(first.loaded());
  ASSERT_TRUE(first.page_until("return location.pathname.startsWith('/desktop');"));
  ASSERT_GT(silent.accepted(), 0u);

  first.send({{"op", "close"}});
  // The close is taken (its loop has ended) before the next start: a start that came first would
  // rightly be handed to the window still open.
  ASSERT_TRUE(first.wait_line([](const Json& j) { return j.value("event", "") == "loop-ended"; }, E2E_DEADLINE))
      << "the close was never taken";
  Program second(app, "second");
  // Bounded below the hung requests' own limits, as above.
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << "the closed program lived on";
  EXPECT_TRUE(second.wait_load([](const std::string& uri) { return !uri.empty(); }))
      << "the next start showed no window of its own";
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(0)), std::nullopt) << "the next start handed over and ended";
}

// lerobot's rollout as uv starts it: it writes its pid, ignores its stop file and SIGTERM, and so
// holds a close for the rollout's whole stop window.
constexpr const char* STUBBORN_ROLLOUT_UV = R"PY(
import os, signal, sys, time
if sys.argv[1:2] == ["--version"]:
    print("uv 0.0.0 (fake)"); sys.exit(0)
with open(os.environ["FAKE_UV_PIDS"], "a") as f:
    f.write("%d\n" % os.getpid())
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("Rollout setup complete, starting rollout", flush=True)
deadline = time.time() + 300
while time.time() < deadline:
    time.sleep(0.05)
)PY";

// A close while a rollout finishes its stop: the window stays and says what it waits for, a second
// start brings that window forward and ends, and a SIGINT ends the rollout's tree and the program.
TEST_F(StartupEndToEnd, ACloseWhileARolloutFinishesKeepsTheWindowForASecondStart) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus (the test runs under own-display.sh)";
  const TempHome& home = app.home();
  // An installed runtime and its uv.
  const fs::path project = home.root() / "project";
  fs::create_directories(project / "modules" / "lerobot-pelmor" / ".venv" / "bin");
  fs::create_directories(home.app_data() / "bin");
  write_file(home.app_data() / "bin" / "uv", std::string("#!/usr/bin/env python3\n") + STUBBORN_ROLLOUT_UV);
  fs::permissions(home.app_data() / "bin" / "uv", fs::perms::owner_all);
  const fs::path venv = home.app_data() / "modules" / "lerobot-pelmor" / ".venv" / "bin";
  fs::create_directories(venv);
  write_file(venv / "python", "#!/bin/sh\necho Python 3.12.0\n");
  fs::permissions(venv / "python", fs::perms::owner_all);
  write_file(home.app_data() / "setup" / "lerobot_pelmor_installed", "ok");
  const fs::path pids = home.root() / "fake-uv.pids";
  app.set("TANDRELL_PROJECT_ROOT", project.string());
  app.set("FAKE_UV_PIDS", pids.string());

  Program first(app, "first");
  ASSERT_TRUE(first.loaded());
  const Json started = first.page(
      "return await window.__PELMOR_IPC__.invoke('start_remote_rollout', {config: {nickname: 'arm', remote_ip: "
      "'127.0.0.1', model_path: 'owner/policy', task: 'pick', duration: 3600}});");
  ASSERT_EQ(started, Json("Rollout command started successfully for nickname: arm"));
  long rollout = 0;
  for (const auto until = Program::Clock::now() + E2E_DEADLINE; rollout == 0 && Program::Clock::now() < until;) {
    std::ifstream in(pids);
    in >> rollout;
    if (rollout == 0) first.eval("await new Promise((r) => setTimeout(r, 100)); return null;");
  }
  ASSERT_GT(rollout, 0) << "the rollout never started";

  first.send({{"op", "close"}});
  std::string notice;
  for (const auto until = Program::Clock::now() + E2E_DEADLINE; Program::Clock::now() < until;) {
    const Json dialogs = first.request({{"op", "dialogs"}}).value("ok", Json::array());
    if (!dialogs.empty()) notice = dialogs[0].value("text", "");
    if (notice.starts_with("Finishing the rollout before closing\u2026 ")) break;
  }
  EXPECT_TRUE(notice.starts_with("Finishing the rollout before closing\u2026 ")) << notice;
  EXPECT_TRUE(notice.ends_with(" s")) << notice;
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(0)), std::nullopt) << "the close did not wait for the rollout";

  Program second(app, "second");
  EXPECT_EQ(second.wait_exit(E2E_DEADLINE), std::optional<int>(0)) << "the second start did not hand over";
  const auto lines = second.plain_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Pelmor Studio is already running; its window was brought forward."),
            lines.end());

  first.send_signal(SIGINT);
  EXPECT_TRUE(first.wait_exit(E2E_DEADLINE).has_value()) << "the interrupt did not end the program";
  EXPECT_TRUE(eventually([&] { return !pid_alive(rollout); }, E2E_DEADLINE)) << "the rollout outlived the program";
  if (pid_alive(rollout)) ::kill(static_cast<pid_t>(rollout), SIGKILL);
}

// Options, from a terminal with no display: an unknown one is refused with one line and status 2
// before anything is opened or created; GTK's own get past the check (and then find no display).
TEST(ProgramOptions, UnknownOptionsAreRefusedBeforeAnythingOpens) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole standard error, or its start when `starts` is set
    bool starts = false;
  };
  const std::string help = " (see pelmor-studio --help)\n";
  const std::vector<Case> cases = {
      {{"--versoin"}, 2, "pelmor-studio: unknown option '--versoin'" + help},
      {{"--kiosk", "-x"}, 2, "pelmor-studio: unknown option '-x'" + help},
      {{"--kiosk=yes"}, 2, "pelmor-studio: unknown option '--kiosk=yes'" + help},
      {{"-"}, 2, "pelmor-studio: unknown option '-'" + help},
      {{"--class=pelmor", "--name", "pelmor", "--bogus"}, 2, "pelmor-studio: unknown option '--bogus'" + help},
      // The program takes no arguments: a stray word is refused, also after "--" and beside --kiosk.
      {{"extra-arg"}, 2, "pelmor-studio: unexpected argument 'extra-arg'" + help},
      {{"--kiosk", "extra-arg"}, 2, "pelmor-studio: unexpected argument 'extra-arg'" + help},
      {{"--", "--kiosk"}, 2, "pelmor-studio: unexpected argument '--kiosk'" + help},
      // GTK's options pass; without a display the start ends there.
      {{"--class=pelmor", "--name", "pelmor", "--g-fatal-warnings", "--kiosk"}, 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempHome home;
    std::vector<std::string> argv{PELMOR_E2E_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::vector<std::string> environment{"HOME=" + home.home().string(),
                                               "XDG_DATA_HOME=" + home.data_home().string(),
                                               "XDG_CONFIG_HOME=" + (home.home() / ".config").string(),
                                               "XDG_RUNTIME_DIR=" + home.root().string(), "PATH=/usr/bin:/bin"};
    const fs::path out = home.root() / "out", err = home.root() / "err";
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = spawn_program(argv, environment, -1, o, e);
    ::close(o);
    ::close(e);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code) << read_file(err);
    if (c.starts) {
      EXPECT_EQ(read_file(err).find("unknown option"), std::string::npos) << read_file(err);
      continue;
    }
    EXPECT_EQ(read_file(err), c.err);
    // Refused before the mode line, the database or any folder of the program's.
    EXPECT_EQ(read_file(out), "");
    EXPECT_FALSE(fs::exists(home.app_data()));
  }
}

}  // namespace
}  // namespace pelmor::test
