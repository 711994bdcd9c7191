// The first minutes on a new machine through the real program under Xvfb: with a fresh HOME the
// start-up router sends the window to the setup page, the page's install runs against a loopback
// release server and a fake uv, the page says the desktop is ready, and a robot command then finds
// the runtime it installed. The page is driven through the automation line protocol.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "setup/release_fakes.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Program::Clock;

// The install runs a download, an unpack and several fake uv calls: more than one page wait.
constexpr auto INSTALL_DEADLINE = 120s;
constexpr const char* RELEASE = "0.1.20";

class SetupInstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    server.publish(RELEASE, runtime_archive(RELEASE));
    // The application's own manifest names this very version: no app update to offer.
    server.put(
        "/latest.json",
        Json{{"version", PELMOR_VERSION},
             {"notes", ""},
             {"force", false},
             {"modules",
              {{"lerobot-pelmor",
                {{"tag", std::string("pelmor/") + RELEASE}, {"zip_url", server.url("/rel/" + archive_name())}}}}}}
            .dump());
    write_fake_uv(home.app_data() / "bin" / "uv");
    fs::create_directories(run_dir());
    chmod(run_dir().c_str(), 0700);
    // The desktop update check reads its address from these settings, else the built-in one.
    write_file(home.home() / ".cache/huggingface/lerobot/settings/desktop_environment.json",
               Json{{"environment", "local"}, {"custom_updater_manifest_url", server.url("/latest.json")}}.dump());
  }

  void TearDown() override {
    if (HasFailure()) {
      print_program_stderr(home.root() / "program.stderr");
      std::cerr << "--- fake uv calls ---\n" << e2e_slurp(home.root() / "uv.log") << "\n";
    }
  }

  fs::path run_dir() const { return home.root() / "run"; }
  fs::path runtime() const { return home.app_data() / "modules" / "lerobot-pelmor"; }
  std::string archive_name() const { return std::string("lerobot-pelmor_pelmor-") + RELEASE + ".zip"; }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", home.data_home().string()},
            {"XDG_CACHE_HOME", (home.home() / ".cache").string()},
            {"XDG_CONFIG_HOME", (home.root() / "config").string()},
            {"XDG_RUNTIME_DIR", run_dir().string()},
            {"FAKE_UV_LOG", (home.root() / "uv.log").string()},
            // Every address the setup reads, on the loopback release server.
            {"TANDRELL_LEROBOT_ZIP_URL", server.url("/rel/" + archive_name())},
            {"TANDRELL_LEROBOT_ZIP_SHA256_URL", server.url("/rel/" + archive_name() + ".sha256")},
            {"TANDRELL_LEROBOT_TAGS_URL", server.url("/tags")},
            {"TANDRELL_UPDATER_URL", server.url("/latest.json")},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"},
            {"PELMOR_DISCOVERY_LOCAL_IPV4", "192.168.77.10"},
            {"PELMOR_EXIT_WATCH_DELAY_S", "0"},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  }

  TempHome home;
  ReleaseServer server;
};

TEST_F(SetupInstallEndToEnd, FreshHomeRoutesToSetupInstallsAndRobotCommandsFindTheRuntime) {
  Program program(env(), home.root() / "program.stderr");

  ASSERT_TRUE(program.wait_load([](const std::string& uri) { return !uri.empty(); })) << "the start page never loaded";
  ASSERT_FALSE(program.placeholder_page()) << E2E_NO_FRONT_END;

  // No runtime yet: the router itself sends the window to the setup page, which offers the install.
  ASSERT_TRUE(
      program.page_until("return location.pathname.startsWith('/desktop/setup') && !!button('Install runtime');"))
      << program.last_page_text.dump();
  const Json before = program.command("get_lerobot_pelmor_dir");
  EXPECT_NE(before.value("err", std::string()).find("Project root not found"), std::string::npos) << before.dump();
  EXPECT_EQ(server.hits("/rel/" + archive_name()), 0);

  // The install, as a user starts it; the page follows it to the end.
  program.page("button('Install runtime').click(); return null;");
  ASSERT_TRUE(
      program.page_until("return testid('ready-banner').length === 1 && "
                         "text(testid('ready-banner')[0]).includes('Your desktop is ready');",
                         INSTALL_DEADLINE))
      << program.last_page_text.dump();
  EXPECT_EQ(program.page("return testid('status-pill').map(text);"), (Json{"Up to date", "Up to date"}));
  EXPECT_EQ(program.page(
                "return document.querySelector('[role=alert]') ? text(document.querySelector('[role=alert]')) : null;"),
            Json());
  EXPECT_EQ(server.hits("/rel/" + archive_name()), 1);

  // The runtime is where robot commands look for it, and setup reports it complete.
  const Json dir = program.command("get_lerobot_pelmor_dir");
  EXPECT_EQ(dir, (Json{{"ok", runtime().string()}})) << dir.dump();
  const Json check = program.command("setup_check");
  EXPECT_EQ(check.value("/ok/installed"_json_pointer, Json()), Json(true)) << check.dump();
  EXPECT_EQ(check.value("/ok/missing"_json_pointer, Json()), Json::array()) << check.dump();
  EXPECT_EQ(e2e_slurp(runtime() / "RELEASE"), RELEASE);
  EXPECT_TRUE(fs::exists(runtime() / ".venv" / "bin" / "python"));

  // Closing the last window ends the program.
  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

}  // namespace
}  // namespace pelmor::test
