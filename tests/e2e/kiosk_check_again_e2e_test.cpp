// The robot's Setup page after a failed update check, in the real program in kiosk mode on each panel
// under matchbox: the release servers are mended, a finger presses "Check again" (xdotool), and the
// servers are asked anew and the versions shown, where before the held failure was told again.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "setup/kiosk_repos.hpp"

namespace pelmor::test {
namespace {

using namespace std::chrono_literals;

TEST(KioskCheckAgainEndToEnd, OnEachPanelCheckAgainAsksTheMendedServersAndShowsTheVersions) {
  if (const std::string missing = missing_panel_tools(true); !missing.empty()) GTEST_SKIP() << missing;
  for (const PanelSize size : KIOSK_PANELS) {
    const std::string tag = size.tag();
    SCOPED_TRACE(tag);
    WindowStart app;
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    KioskRepos repos{app.root() / "repos"};
    TagServer server;
    for (const char* path : {"/app-tags", "/runtime-tags"}) server.put(path, "[]", 500);
    for (const auto& [k, v] : repos.env())
      if (k != "HOME") app.set(k, v);
    app.kiosk();
    app.set("TANDRELL_KIOSK_APP_TAGS_URL", server.url("/app-tags"));
    app.set("TANDRELL_KIOSK_LEROBOT_TAGS_URL", server.url("/runtime-tags"));
    app.set("TANDRELL_UPDATER_URL", server.url("/latest.json"));
    Program program(app);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(
        program.open("/kiosk/setup/", "return buttons().filter((b) => text(b) === 'Check again').length === 2;", 60s))
        << program.last_page_text.dump();
    save_screen("kiosk-check-again-" + tag + "-failed", app.display());
    EXPECT_EQ(server.hits("/app-tags"), 1);
    EXPECT_EQ(server.hits("/runtime-tags"), 1);

    server.put("/app-tags", tags_listing({{"kiosk/1.1.0", repos.app_v2}, {"kiosk/1.0.0", repos.app_v1}}));
    server.put("/runtime-tags", tags_listing({{"pelmor/0.2.0", repos.runtime_v2}, {"pelmor/0.1.0", repos.runtime_v1}}));
    ASSERT_TRUE(program.page_until(
        "const b = button('Check again'); if (!b || b.disabled) return false; b.scrollIntoView({block: 'center'});"
        " return true;"));
    const Json at = program.page(
        "const r = button('Check again').getBoundingClientRect(); const s = devicePixelRatio;"
        " return [Math.round((screenX + r.left + r.width / 2) * s), Math.round((screenY + r.top + r.height / 2) * "
        "s)];");
    ASSERT_TRUE(at.is_array()) << at.dump();
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tool({"env", "DISPLAY=" + app.display(), "xdotool", "mousemove", "--sync",
                        std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()), "click", "1"}),
              0);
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
    EXPECT_EQ(server.hits("/app-tags"), 2);
    EXPECT_EQ(server.hits("/runtime-tags"), 2);
  }
}

}  // namespace
}  // namespace pelmor::test
