// The kiosk's own update through the real program in kiosk mode under Xvfb, with
// matchbox-window-manager as the robot screen's window manager: the top bar offers the update, the
// setup page starts it against local bare repositories with release tags, a fake sudo and a loopback
// release-tags listing, and follows its progress to the end.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "e2e/kiosk_update_stage.hpp"
#include "support/files.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto UPDATE_DEADLINE = 120s;

class KioskUpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    ASSERT_TRUE(app.start_window_manager());
    stage.list_app_releases();
    stage.list_runtime_releases();
    // The top bar's application update check reads its address from these settings: the loopback
    // server, which has no manifest (no application update to offer).
    app.write_environment_settings({{"custom_updater_manifest_url", stage.server.url("/latest.json")}});
    app.set("FAKE_SETUP_WAIT_FILE", gate().string());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- sudo calls ---\n" << read_file(repos.sudo_log()) << "\n";
    }
  }

  fs::path gate() const { return app.root() / "release-setup"; }

  KioskUpdateStage stage;
  WindowStart& app = stage.app;
  KioskRepos& repos = stage.repos;
};

TEST_F(KioskUpdateEndToEnd, TheTopBarLeadsToTheUpdateAndThePageFollowsItToTheEnd) {
  Program program(app);
  ASSERT_TRUE(program.started());

  // The robot screen's home page; the update check finds both parts behind their listings.
  ASSERT_TRUE(
      program.page_until("return location.pathname.startsWith('/kiosk') && "
                         "!!document.querySelector('button[aria-label=\"Update: open kiosk update and repair\"]');"))
      << program.last_page_text.dump();
  program.page(
      "document.querySelector('button[aria-label=\"Update: open kiosk update and repair\"]').click(); return null;");
  ASSERT_TRUE(program.page_until(
      "return location.pathname.startsWith('/kiosk/setup') && !!button('Update kiosk app to 1.1.0') && "
      "testid('kiosk-status-line').map(text).join('|') === "
      "'Version 1.1.0 is ready to install.|Version 0.2.0 is ready to install.';"))
      << program.last_page_text.dump();
  EXPECT_EQ(program.page("return testid('kiosk-section-app')[0].querySelectorAll('dd')[0].textContent;"),
            Json("1.0.0"));

  // Started as a user starts it; the setup script waits at the gate, so the running state is seen.
  program.page("button('Update kiosk app to 1.1.0').click(); return null;");
  ASSERT_TRUE(program.page_until(
      "return buttons().some((b) => /^Updating kiosk app… ~(3[5-9]|[4-8][0-9]|9[0-4])%$/.test(text(b)) && b.disabled) "
      "&& "
      "text(document.body).includes('Streaming') && "
      "text(testid('kiosk-command-logs')[0]).includes('kiosk setup --skip-system --no-clean --use-https "
      "--skip-submodules');",
      UPDATE_DEADLINE))
      << program.last_page_text.dump();
  const Json second = program.command("kiosk_setup_repair");
  EXPECT_EQ(second, (Json{{"err", "A kiosk update is already running."}})) << second.dump();

  write_file(gate(), "go");
  ASSERT_TRUE(
      program.page_until("return !!button('Reinstall kiosk app') && !!button('Refresh runtime') && "
                         "testid('kiosk-status-line').map(text).join('|') === "
                         "'Your kiosk app is up to date.|Your robot runtime is up to date.' && "
                         "text(testid('kiosk-command-logs')[0]).includes('kiosk setup completed') && "
                         "!text(document.body).includes('Streaming');",
                         UPDATE_DEADLINE))
      << program.last_page_text.dump();
  EXPECT_EQ(program.page("return testid('kiosk-error').length ? text(testid('kiosk-error')[0]) : null;"), Json());

  const Json p = program.command("kiosk_update_progress");
  EXPECT_EQ(p.value("/ok/status"_json_pointer, Json()), Json("success")) << p.dump();
  EXPECT_EQ(p.value("/ok/percent"_json_pointer, Json()), Json(100));
  EXPECT_EQ(repos.head(repos.checkout()), repos.app_v2);
  EXPECT_EQ(repos.head(repos.module()), repos.runtime_v2);
  EXPECT_EQ(read_file(repos.sudo_log()),
            repos.checkout().string() +
                "|/dev/null|-n python3 setup/kiosk/setup.py --skip-system --no-clean --use-https --skip-submodules\n");
}

// The window killed (kill -9, and SIGTERM) while the setup script runs, then started again: the
// Setup page says the last update did not finish and what was put back, both checkouts are on their
// old releases, and neither section is called up to date.
TEST_F(KioskUpdateEndToEnd, AnUpdateCutShortByAKillIsToldAfterTheRestartAndNothingIsUpToDate) {
  const std::string told =
      "The last update did not finish. The kiosk app was put back on kiosk/1.0.0 and the robot runtime on "
      "pelmor/0.1.0, the versions they had before it.";
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "kill -9" : "SIGTERM");
    {
      Program program(app);
      ASSERT_TRUE(program.started());
      program.page("location.assign('/kiosk/setup/'); return null;");
      ASSERT_TRUE(program.page_until("return !!button('Update kiosk app to 1.1.0');")) << program.last_page_text.dump();
      program.page("button('Update kiosk app to 1.1.0').click(); return null;");
      ASSERT_TRUE(program.page_until(
          "return text(testid('kiosk-command-logs')[0]).includes('kiosk setup --skip-system');", UPDATE_DEADLINE))
          << program.last_page_text.dump();
      EXPECT_EQ(repos.head(repos.checkout()), repos.app_v2);
      program.send_signal(sig);
      EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
    }
    Program program(app, sig == SIGKILL ? "after-kill" : "after-term");
    ASSERT_TRUE(program.started());
    program.page("location.assign('/kiosk/setup/'); return null;");
    ASSERT_TRUE(program.page_until(
        "return testid('kiosk-status-line').map(text).join('|') === "
        "'The update did not finish. Version 1.1.0 is still available: press the button to try again.|"
        "Version 0.2.0 is ready to install.';"))
        << program.last_page_text.dump();
    if (sig == SIGKILL) {
      EXPECT_EQ(program.page("return text(testid('kiosk-error')[0].querySelectorAll('p')[1]);"), Json(told));
    }
    EXPECT_EQ(program.page("return testid('kiosk-status-badge').map(text).join('|');"),
              Json("Update failed|Update available"));
    EXPECT_EQ(program.page("return text(document.body).includes('Up to date');"), Json(false));
    EXPECT_EQ(repos.head(repos.checkout()), repos.app_v1);
    EXPECT_EQ(repos.head(repos.module()), repos.runtime_v1);
  }
}

}  // namespace
}  // namespace pelmor::test
