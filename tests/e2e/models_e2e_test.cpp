// A model download through the real program under Xvfb: the models page starts it against a fake
// runtime Python (the real download script over a fake hub client that serves a local folder),
// its progress moves on the page, the model is listed when it completes, and the robot
// workspace's rollout tab offers it. Offline, the failure is told in plain words, and told again for
// a retry.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "models/model_fixtures.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* REPO_INPUT = "input[placeholder=\"Enter Hugging Face repo URL or repo ID (org/model)\"]";

class ModelsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    // An installed runtime with its AI extras: the page shows its list, not the installer.
    write_file(home.app_data() / "setup" / "lerobot_pelmor_installed", "");
    write_file(home.app_data() / "setup" / "lerobot_pelmor_desktop_extras_installed", "");
    runtime.add_file("org/act", "config.json", 64);
    runtime.add_file("org/act", "model.safetensors", 1'500'000);
    // About three seconds of download, so the page sees it move.
    runtime.set_mode("ok", 0, 0.03);
  }

  WindowStart app;
  const TempHome& home = app.home();
  FakeRuntime runtime{home.app_data()};
};

TEST_F(ModelsEndToEnd, DownloadShowsProgressThenTheModelIsListedAndOfferedForRollout) {
  Program program(app);
  ASSERT_TRUE(program.started());

  const std::string at_models =
      "return location.pathname.startsWith('/desktop/models') && document.body.innerText.includes('No AI models "
      "found.');";
  ASSERT_TRUE(program.open("/desktop/models/", at_models, 20s));

  // A robot to offer the model to later.
  const Json owned = program.page(
      "const t = await window.__PELMOR_IPC__.invoke('upsert_robot_template', {robotType: 'tandrell', robotName: "
      "'Tandrell'});"
      "return await window.__PELMOR_IPC__.invoke('add_owned_robot', {request: {robot_id: t.id, nickname: "
      "'tandrell-050'}});");
  ASSERT_TRUE(owned.is_object()) << owned.dump();

  // The download, as a user types it.
  program.page("testid('download-model-button')[0].click(); return null;");
  ASSERT_TRUE(program.page_until(std::string("return !!document.querySelector('") + REPO_INPUT + "');"));
  program.page(std::string("const input = document.querySelector('") + REPO_INPUT +
               "');"
               "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, "
               "'https://huggingface.co/org/act');"
               "input.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  program.page("button('Download').click(); return null;");

  // Every percent the dialog showed on the way, until it reports the end.
  ASSERT_TRUE(program.page_until(
      "const p = testid('download-percent')[0]; if (p) (window.__seen = window.__seen || []).push(text(p));"
      "return document.body.innerText.includes('Download complete: org/act');",
      90s))
      << program.last_page_text.dump();
  const Json seen = program.page("return window.__seen ?? [];");
  bool moved = false;
  for (const auto& p : seen) moved = moved || (p != "0%" && p != "100%");
  EXPECT_TRUE(moved) << "no progress between 0% and 100% was shown: " << seen.dump();
  EXPECT_EQ(read_file(home.home() / ".cache/huggingface/lerobot/ai_models/act/model.safetensors").size(), 1'500'000u);

  // Listed on the models page once the download completed.
  program.page("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return null;");
  ASSERT_TRUE(program.page_until("return testid('model-card').some((c) => text(c.querySelector('p')) === 'act');"))
      << program.last_page_text.dump();
  const Json status = program.command("get_ai_model_download_status");
  EXPECT_EQ(status.value("/ok/status"_json_pointer, Json()), "completed") << status.dump();

  // Offered in the robot's rollout tab.
  program.request({{"op", "load"},
                   {"window", "main"},
                   {"url", program.origin() + "/desktop/robot/?id=" + owned.value("id", std::string())}});
  ASSERT_TRUE(program.page_until("return !!button('Rollout');", 20s)) << program.last_page_text.dump();
  program.page("button('Rollout').click(); return null;");
  ASSERT_TRUE(
      program.page_until("return document.body.innerText.includes('Rollout Models') && "
                         "[...document.querySelectorAll('p')].some((p) => text(p) === 'act');"))
      << program.last_page_text.dump();

  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

// Offline, the hub's own error: the failure notice says so in a plain sentence, not with the
// exception's line. Closed by the user and the download tried again at once, the retry's failure is
// told again, though the closed notice may still be sliding away.
TEST_F(ModelsEndToEnd, AnOfflineFailureIsToldPlainlyAndAQuickRetryIsToldAgain) {
  runtime.set_mode("offline");
  Program program(app);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.open("/desktop/settings/", "return location.pathname.startsWith('/desktop/settings');", 20s));
  const std::string told = "org/act: Hugging Face could not be reached. Check the internet connection, then try again.";
  const std::string notices = "testid('end-notice').filter((n) => text(n).startsWith(" + Json(told).dump() + "))";
  const std::string start = "window.__PELMOR_IPC__.invoke('download_ai_model_from_huggingface', {repoId: 'org/act'});";
  program.page(start + " return null;");
  ASSERT_TRUE(program.page_until("return " + notices + ".length === 1;", 60s)) << program.last_page_text.dump();
  EXPECT_EQ(program.page("return testid('end-notice').some((n) => text(n).includes('LocalEntryNotFoundError'));"),
            false);

  program.page("const n = " + notices +
               "[0]; n.closest('.Toastify__toast').setAttribute('data-closed', ''); n.click(); " + start +
               " return null;");
  ASSERT_TRUE(program.page_until(
      "return document.querySelectorAll('.Toastify__toast[data-closed]').length === 0 && " + notices + ".length === 1;",
      60s))
      << program.last_page_text.dump();
  const Json status = program.command("get_ai_model_download_status");
  EXPECT_EQ(status.value("/ok/status"_json_pointer, Json()), "error") << status.dump();

  program.request({{"op", "close"}, {"window", "main"}});
  EXPECT_TRUE(program.wait_exit(E2E_DEADLINE).has_value());
}

}  // namespace
}  // namespace pelmor::test
