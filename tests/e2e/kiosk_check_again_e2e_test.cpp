// The robot's Setup page after a failed update check, in the real program in kiosk mode on each panel
// under matchbox, pressed as a finger presses (xdotool): with both listings refused, the release
// servers are mended and "Check again" asks them anew and shows the versions, where before the held
// failure was told again; with only the application's listing refused, the runtime's section shows
// the release its listing named and updates to it, while only the application's section asks for the
// check again.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "e2e/kiosk_update_stage.hpp"

namespace pelmor::test {
namespace {

using namespace std::chrono_literals;

// Presses the live button of this label with the pointer, once it is enabled, as a finger would.
::testing::AssertionResult press(Program& program, const WindowStart& app, const std::string& label) {
  const std::string quoted = Json(label).dump();
  if (!program.page_until("const b = button(" + quoted +
                          "); if (!b || b.disabled) return false; b.scrollIntoView({block: 'center'}); return true;"))
    return ::testing::AssertionFailure() << label << " never became pressable: " << program.last_page_text.dump();
  const Json at = program.page("const r = button(" + quoted +
                               ").getBoundingClientRect(); const s = devicePixelRatio;"
                               " return [Math.round((screenX + r.left + r.width / 2) * s), Math.round((screenY + "
                               "r.top + r.height / 2) * s)];");
  if (!at.is_array()) return ::testing::AssertionFailure() << at.dump();
  if (run_tool({"env", "DISPLAY=" + app.display(), "xdotool", "mousemove", "--sync", std::to_string(at[0].get<int>()),
                std::to_string(at[1].get<int>()), "click", "1"}) != 0)
    return ::testing::AssertionFailure() << "xdotool failed";
  return ::testing::AssertionSuccess();
}

TEST(KioskCheckAgainEndToEnd, OnEachPanelCheckAgainAsksTheMendedServersAndShowsTheVersions) {
  if (const std::string missing = missing_panel_tools(true); !missing.empty()) GTEST_SKIP() << missing;
  for (const PanelSize size : KIOSK_PANELS) {
    const std::string tag = size.tag();
    SCOPED_TRACE(tag);
    KioskUpdateStage stage;
    WindowStart& app = stage.app;
    TagServer& server = stage.server;
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    stage.refuse(KioskUpdateStage::APP_TAGS);
    stage.refuse(KioskUpdateStage::RUNTIME_TAGS);
    Program program(app);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(
        program.open("/kiosk/setup/", "return buttons().filter((b) => text(b) === 'Check again').length === 2;", 60s))
        << program.last_page_text.dump();
    save_screen("kiosk-check-again-" + tag + "-failed", app.display());
    EXPECT_EQ(server.hits(KioskUpdateStage::APP_TAGS), 1);
    EXPECT_EQ(server.hits(KioskUpdateStage::RUNTIME_TAGS), 1);

    stage.list_app_releases();
    stage.list_runtime_releases();
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(press(program, app, "Check again"));
    EXPECT_TRUE(program.page_until(
        "return testid('kiosk-status-line').map(text).join('|') === "
        "'Version 1.1.0 is ready to install.|Version 0.2.0 is ready to install.' && !!button('Update kiosk app to "
        "1.1.0');",
        20s))
        << program.last_page_text.dump();
    const auto shown =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    RecordProperty("versions_shown_ms_" + tag, std::to_string(shown.count()));
    std::cout << tag << ": versions shown " << shown.count() << " ms after the press\n";
    save_screen("kiosk-check-again-" + tag + "-versions", app.display());
    EXPECT_EQ(server.hits(KioskUpdateStage::APP_TAGS), 2);
    EXPECT_EQ(server.hits(KioskUpdateStage::RUNTIME_TAGS), 2);
  }
}

// Only the application's listing refuses (a 500) while the runtime's names a newer release: the
// runtime's section says so and offers "Update runtime", as the top bar offers "Update"; pressed, the
// runtime is moved to that release and reads up to date, the application's section still failed.
TEST(KioskCheckAgainEndToEnd, OnEachPanelARefusedAppListingLeavesTheRuntimesReleaseAndItsUpdate) {
  if (const std::string missing = missing_panel_tools(true); !missing.empty()) GTEST_SKIP() << missing;
  for (const PanelSize size : KIOSK_PANELS) {
    const std::string tag = size.tag();
    SCOPED_TRACE(tag);
    KioskUpdateStage stage;
    WindowStart& app = stage.app;
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    stage.refuse(KioskUpdateStage::APP_TAGS);
    stage.list_runtime_releases();
    Program program(app);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.open(
        "/kiosk/setup/",
        "return testid('kiosk-status-line').map(text).join('|') === "
        "'The update check could not be completed.|Version 0.2.0 is ready to install.' && "
        "!!button('Update runtime to 0.2.0') && buttons().filter((b) => text(b) === 'Check again').length === 1;",
        60s))
        << program.last_page_text.dump();
    save_screen("kiosk-app-listing-refused-" + tag, app.display());
    EXPECT_EQ(program.page("return testid('kiosk-status-badge').map(text).join('|');"),
              Json("Check unavailable|Update available"));
    EXPECT_EQ(program.page("return [...testid('kiosk-section-runtime')[0].querySelectorAll('dd')].map(text);"),
              Json::array({"0.1.0", "0.2.0"}));
    EXPECT_EQ(program.page("return testid('kiosk-check-cause').map(text);"),
              Json::array({"The update server refused to list the versions. Wait a few minutes, then press Check "
                           "again."}));
    EXPECT_TRUE(program.page_until(
        "return !!document.querySelector('button[aria-label=\"Update: open kiosk update and repair\"]');"))
        << "the top bar offers no update";

    ASSERT_TRUE(press(program, app, "Update runtime to 0.2.0"));
    EXPECT_TRUE(
        program.page_until("return testid('kiosk-status-line').map(text).join('|') === "
                           "'The update check could not be completed.|Your robot runtime is up to date.' && "
                           "!!button('Refresh runtime');",
                           120s))
        << program.last_page_text.dump();
    save_screen("kiosk-app-listing-refused-" + tag + "-updated", app.display());
    EXPECT_EQ(stage.repos.head(stage.repos.module()), stage.repos.runtime_v2);
  }
}

}  // namespace
}  // namespace pelmor::test
