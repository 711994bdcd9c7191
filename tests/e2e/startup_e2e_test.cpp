// The real program against update services that accept the connection and then never answer: the
// start-up router still shows its first page within a few seconds, the checks going on behind it, and
// a close ends the program at once, whatever the checks still wait for.
#include <gtest/gtest.h>

#include "e2e/e2e_program.hpp"
#include "support/files.hpp"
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

}  // namespace
}  // namespace pelmor::test
