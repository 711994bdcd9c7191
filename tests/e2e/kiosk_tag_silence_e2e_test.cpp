// The robot screen stepped through page by page (Home, Settings, Robot, Logs, then the update page)
// while both release-tags servers accept and never answer: the update page names the servers' silence, and every page's
// check on the way was served by one request per listing. The real program in kiosk mode under Xvfb with matchbox.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "setup/kiosk_repos.hpp"
#include "support/silent_service.hpp"

namespace pelmor::test {
namespace {

using namespace std::chrono_literals;

// The request limit of the check (PELMOR_RELEASE_REQUEST_TIMEOUT_SECONDS).
constexpr int LIMIT_S = 10;

TEST(KioskTagSilenceEndToEnd, EveryPageOnTheWayIsServedByOneRequestPerListing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
  WindowStart app;
  ASSERT_TRUE(app.start_window_manager());
  KioskRepos repos{app.root() / "repos"};
  SilentService silent;
  for (const auto& [k, v] : repos.env())
    if (k != "HOME") app.set(k, v);
  app.kiosk();
  app.set("TANDRELL_KIOSK_APP_TAGS_URL", silent.url("/app-tags"));
  app.set("TANDRELL_KIOSK_LEROBOT_TAGS_URL", silent.url("/runtime-tags"));
  app.set("PELMOR_RELEASE_REQUEST_TIMEOUT_SECONDS", std::to_string(LIMIT_S));

  Program program(app);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.page_until("return location.pathname.startsWith('/kiosk');")) << program.last_page_text.dump();

  // Each page opened as a page of its own (as the robot's slow navigation falls back to), and left
  // once its top bar has asked for the check (it asks a little after the page has settled).
  for (const char* path : {"/kiosk/", "/kiosk/settings/", "/kiosk/robot/", "/kiosk/settings/logs/", "/kiosk/setup/"}) {
    const std::string p = path;
    ASSERT_TRUE(program.page_until(
        "if (location.pathname !== '" + p + "') { if (!window.__road) { window.__road = 1; " + "location.assign('" + p +
        "'); } return false; } " + "return buttons().length > 0 && performance.now() > 2000;"))
        << p << ": " << program.last_page_text.dump();
  }
  const auto arrived = std::chrono::steady_clock::now();
  save_screen("kiosk-tag-silence-checking");

  // Told in plain words; the client's own ("did not answer within N s") goes to the log.
  const std::string silence = "The update server did not answer.";
  // Deadline well past several limits, so a wait that queues behind the other pages' is measured.
  ASSERT_TRUE(program.page_until("return text(document.body).includes('" + silence + "');", 8s * LIMIT_S))
      << program.last_page_text.dump();
  const auto told = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrived);
  RecordProperty("setup_wait_ms", std::to_string(told.count()));
  save_screen("kiosk-tag-silence-told");
  // One request per listing served the top bar of every page and the update page itself.
  EXPECT_EQ(silent.accepted(), 2u);
}

}  // namespace
}  // namespace pelmor::test
