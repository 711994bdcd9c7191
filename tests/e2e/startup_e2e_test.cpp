// The real program against update services that accept the connection and then never answer: the
// start-up router still shows its first page within a few seconds, the checks going on behind it, and
// a close ends the program at once, whatever the checks still wait for. A close while a rollout finishes
// keeps the window, says so and brings it forward for a second start.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_program.hpp"
#include "support/files.hpp"
#include "support/proc_alive.hpp"
#include "support/silent_service.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

// A desktop start whose network checks all go to `silent`, through the settings a user would change.
Program::Env hung_services(const TempHome& home, const SilentService& silent) {
  const fs::path run = home.root() / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  write_file(home.home() / ".cache/huggingface/lerobot/settings/desktop_environment.json",
             Json{{"environment", "local"}, {"custom_updater_manifest_url", silent.url("/latest.json")}}.dump());
  return {{"HOME", home.home().string()},
          {"XDG_DATA_HOME", home.data_home().string()},
          {"XDG_CACHE_HOME", (home.home() / ".cache").string()},
          {"XDG_CONFIG_HOME", (home.root() / "config").string()},
          {"XDG_RUNTIME_DIR", run.string()},
          {"TANDRELL_UPDATER_URL", silent.url("/latest.json")},
          {"TANDRELL_LEROBOT_TAGS_URL", silent.url("/tags")},
          {"NO_PROXY", "127.0.0.1,localhost"},
          {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"},
          {"PELMOR_DISCOVERY_LOCAL_IPV4", "192.168.77.10"},
          {"NO_AT_BRIDGE", "1"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

TEST(StartupEndToEnd, ServicesThatNeverAnswerDoNotHoldTheFirstPage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
  TempHome home;
  SilentService silent;
  Program program(hung_services(home, silent), home.root() / "program.stderr");
  ASSERT_TRUE(program.wait_load([](const std::string& uri) { return !uri.empty(); })) << "the start page never loaded";
  ASSERT_FALSE(program.placeholder_page()) << E2E_NO_FRONT_END;
  // The router has asked; the service holds the requests.
  ASSERT_TRUE(program.page_until("return location.pathname === '/' || location.pathname.startsWith('/desktop');"));
  // No runtime is installed here, so the first page is the setup page.
  EXPECT_TRUE(program.page_until("return location.pathname.startsWith('/desktop/setup');", std::chrono::seconds(5)))
      << program.last_page_text.dump();
  EXPECT_GT(silent.accepted(), 0u);
  if (HasFailure()) print_program_stderr(home.root() / "program.stderr");
}

// Closing the window while the checks hang: the program is gone within 2 s, and a start made right
// after the close opens a window of its own instead of handing over to the one that is ending.
TEST(StartupEndToEnd, ACloseWhileServicesHangEndsAtOnceAndTheNextStartOpens) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (the test runs under own-display.sh)";
  TempHome home;
  SilentService silent;
  const auto env = hung_services(home, silent);
  Program first(env, home.root() / "first.stderr");
  ASSERT_TRUE(first.wait_load([](const std::string& uri) { return !uri.empty(); })) << "the start page never loaded";
  ASSERT_FALSE(first.placeholder_page()) << E2E_NO_FRONT_END;
  ASSERT_TRUE(first.page_until("return location.pathname.startsWith('/desktop');"));
  ASSERT_GT(silent.accepted(), 0u);

  first.send({{"op", "close"}});
  Program second(env, home.root() / "second.stderr");
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(2)), std::optional<int>(0)) << "the closed program lived on";
  EXPECT_TRUE(second.wait_load([](const std::string& uri) { return !uri.empty(); }))
      << "the next start showed no window of its own";
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(0)), std::nullopt) << "the next start handed over and ended";
  if (HasFailure()) {
    print_program_stderr(home.root() / "first.stderr");
    print_program_stderr(home.root() / "second.stderr");
  }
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
TEST(StartupEndToEnd, ACloseWhileARolloutFinishesKeepsTheWindowForASecondStart) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (the test runs under own-display.sh)";
  TempHome home;
  SilentService silent;
  auto env = hung_services(home, silent);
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
  env.emplace_back("TANDRELL_PROJECT_ROOT", project.string());
  env.emplace_back("FAKE_UV_PIDS", pids.string());

  Program first(env, home.root() / "first.stderr");
  ASSERT_TRUE(first.wait_load([](const std::string& uri) { return !uri.empty(); })) << "the start page never loaded";
  ASSERT_FALSE(first.placeholder_page()) << E2E_NO_FRONT_END;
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

  Program second(env, home.root() / "second.stderr");
  EXPECT_EQ(second.wait_exit(E2E_DEADLINE), std::optional<int>(0)) << "the second start did not hand over";
  const auto lines = second.plain_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Pelmor Studio is already running; its window was brought forward."),
            lines.end());

  first.send_signal(SIGINT);
  EXPECT_TRUE(first.wait_exit(E2E_DEADLINE).has_value()) << "the interrupt did not end the program";
  for (const auto until = Program::Clock::now() + E2E_DEADLINE; pid_alive(rollout) && Program::Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pid_alive(rollout)) << "the rollout outlived the program";
  if (HasFailure()) {
    print_program_stderr(home.root() / "first.stderr");
    print_program_stderr(home.root() / "second.stderr");
  }
  if (pid_alive(rollout)) ::kill(static_cast<pid_t>(rollout), SIGKILL);
}

}  // namespace
}  // namespace pelmor::test
