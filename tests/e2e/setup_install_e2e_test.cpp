// The first minutes on a new machine through the real program under Xvfb: with a fresh HOME the
// start-up router sends the window to the setup page, the page's install runs against a loopback
// release server and a fake uv, the page says the desktop is ready, and a robot command then finds
// the runtime it installed. The page is driven through the automation line protocol.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "setup/release_fakes.hpp"
#include "support/files.hpp"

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
    // The desktop update check reads its address from these settings, else the built-in one.
    app.write_environment_settings({{"custom_updater_manifest_url", server.url("/latest.json")}});
    app.set("FAKE_UV_LOG", (home.root() / "uv.log").string());
    // Every address the setup reads, on the loopback release server.
    app.set("TANDRELL_LEROBOT_ZIP_URL", server.url("/rel/" + archive_name()));
    app.set("TANDRELL_LEROBOT_ZIP_SHA256_URL", server.url("/rel/" + archive_name() + ".sha256"));
    app.set("TANDRELL_LEROBOT_TAGS_URL", server.url("/tags"));
    app.set("TANDRELL_UPDATER_URL", server.url("/latest.json"));
    app.set("PELMOR_EXIT_WATCH_DELAY_S", "0");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- fake uv calls ---\n" << read_file(home.root() / "uv.log") << "\n";
    }
  }

  fs::path runtime() const { return home.app_data() / "modules" / "lerobot-pelmor"; }
  std::string archive_name() const { return std::string("lerobot-pelmor_pelmor-") + RELEASE + ".zip"; }

  WindowStart app;
  const TempHome& home = app.home();
  ReleaseServer server;
};

TEST_F(SetupInstallEndToEnd, FreshHomeRoutesToSetupInstallsAndRobotCommandsFindTheRuntime) {
  Program program(app);

  ASSERT_TRUE(program.started());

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
  EXPECT_EQ(read_file(runtime() / "RELEASE"), RELEASE);
  EXPECT_TRUE(fs::exists(runtime() / ".venv" / "bin" / "python"));

  // Closing the last window ends the program.
  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

// An install that fails (an archive that does not match its checksum), then Retry once the release is
// whole again: the failure was scrolled into view, and the page that then says the desktop is ready
// shows its "Enter Studio" where the user is looking, not above the scrolled-down page.
TEST_F(SetupInstallEndToEnd, ARetryThatSucceedsBringsEnterStudioIntoView) {
  const std::string archive_path = "/rel/" + archive_name();
  const std::string whole = runtime_archive(RELEASE);
  server.put(archive_path, whole.substr(0, whole.size() - 30) + std::string(30, 'X'));
  Program program(app);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(
      program.page_until("return location.pathname.startsWith('/desktop/setup') && !!button('Install runtime');"))
      << program.last_page_text.dump();

  program.page("button('Install runtime').click(); return null;");
  ASSERT_TRUE(program.page_until("return testid('setup-failure').length === 1 && !!button('Retry');", INSTALL_DEADLINE))
      << program.last_page_text.dump();
  // The failure is where the user looks: the page has scrolled down to it.
  ASSERT_TRUE(
      program.page_until("const r = testid('setup-failure')[0].getBoundingClientRect(); "
                         "return window.scrollY > 0 && r.top >= 0 && r.bottom <= innerHeight;"))
      << program.page("return [scrollY, innerHeight, document.documentElement.scrollHeight];").dump();
  save_screen("setup-retry-failed");

  server.put(archive_path, whole);
  program.page("button('Retry').click(); return null;");
  ASSERT_TRUE(program.page_until("return testid('ready-banner').length === 1;", INSTALL_DEADLINE))
      << program.last_page_text.dump();
  const std::string in_view =
      "const b = buttons().find((e) => text(e) === 'Enter Studio'); if (!b) return false; "
      "const r = b.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight;";
  EXPECT_TRUE(program.page_until(in_view, 10s))
      << program
             .page(
                 "const b = buttons().find((e) => text(e) === 'Enter Studio'); "
                 "return [scrollY, innerHeight, b ? b.getBoundingClientRect().top : null];")
             .dump();
  save_screen("setup-retry-ready");
}

}  // namespace
}  // namespace pelmor::test
