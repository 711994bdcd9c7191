// Three robots' runs end while AI Models is open, in the real program under Xvfb on the desktop's
// screens (1280×800 and 1920×1080, full screen under matchbox): their notices stack in the side bar's
// free middle, no control of the page lies under one, and a click by the pointer (xdotool) on
// "Open cache", "Download Model" and "Refresh" reaches each. A fourth end makes the stack taller than
// its room: with three and with four, each notice is shown whole, none over another, and the stack
// scrolls to the last. The ends come as the back end delivers its events to the page.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "models/model_fixtures.hpp"
#include "platform/process.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every control of the page outside the notices that a notice covers: the part of a notice the
// stack shows, a scrolled stack clipping the rest.
constexpr const char* COVERED = R"JS(
const room = document.querySelector(".pelmor-desktop-notices").getBoundingClientRect();
const notices = [...document.querySelectorAll(".Toastify__toast")].map((t) => t.getBoundingClientRect()).map((n) => ({
  left: Math.max(n.left, room.left), right: Math.min(n.right, room.right),
  top: Math.max(n.top, room.top), bottom: Math.min(n.bottom, room.bottom) }));
const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
return [...document.querySelectorAll("button, a[href], input, select, textarea, [role=tab]")]
  .filter((el) => !el.closest(".Toastify"))
  .filter((el) => { const r = el.getBoundingClientRect(); return r.width > 0 && notices.some((n) => over(r, n)); })
  .map((el) => text(el).slice(0, 40));
)JS";

// What the stack looks like (count, squeezed notices, notices that meet, the last one in view once
// scrolled): the browser scenarios' own check, read from the front end's test support.
std::string stack_layout_script() {
  const fs::path file =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "frontend/tests/support/noticeStackLayout.js";
  std::ifstream in(file);
  std::string body, line;
  // The leading comment goes: "return" and the expression must share a line.
  while (std::getline(in, line))
    if (!line.starts_with("//")) body += line + "\n";
  EXPECT_FALSE(body.empty()) << file;
  return "return " + body;
}

// Compared by key: the page's answer comes back with its keys in any order.
nlohmann::json whole_and_apart(std::size_t count) {
  return {
      {"count", count}, {"cut", nlohmann::json::array()}, {"meeting", nlohmann::json::array()}, {"lastInView", true}};
}

// The notices are all there and none is still sliding in.
std::string notices_settled(int count) {
  return "const all = [...document.querySelectorAll('.Toastify__toast')]; return all.length === " +
         std::to_string(count) + " && all.every((t) => t.getAnimations().every((a) => a.playState === 'finished'));";
}

TEST(DesktopNoticesEndToEnd, ThreeRobotsEndsLeaveEveryControlOfAIModelsFree) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
  if (system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null && "
             "command -v matchbox-window-manager >/dev/null") != 0)
    GTEST_SKIP() << "Xvfb, xdotool and matchbox-window-manager are needed";
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1280, 800}, Size{1920, 1080}}) {
    const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(tag);
    WindowStart app;
    // An installed runtime with its AI extras: the page shows its model list and its buttons.
    for (const char* marker : {"lerobot_pelmor_installed", "lerobot_pelmor_desktop_extras_installed"})
      write_file(app.home().app_data() / "setup" / marker, "");
    FakeRuntime runtime{app.home().app_data()};
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    Program program(app);
    ASSERT_TRUE(program.started());
    const std::string ready =
        "return location.pathname.startsWith('/desktop/models') && !!button('Open cache') && !!button('Refresh') && "
        "!!button('Download Model') && window.innerWidth === " +
        std::to_string(size.width) + ";";
    ASSERT_TRUE(program.open("/desktop/models/", ready, 20s));

    program.page(R"JS(
for (const [event, nickname, word] of [["teleop-process-shutdown", "tandrell-workshop-left-001", "Teleop"],
    ["record-process-shutdown", "tandrell-workshop-left-002", "Recording"],
    ["replay-process-shutdown", "tandrell-workshop-left-003", "Replay"]])
  window.__PELMOR_IPC__.__deliver(event, { exit_code: null, message: `${word} process died unexpectedly`, nickname,
    reason: "ended by signal 9 (SIGKILL)", signal: 9 });
return null;
)JS");
    ASSERT_TRUE(program.page_until(notices_settled(3))) << program.last_page_text.dump();
    EXPECT_EQ(program.page(COVERED), Json::array());
    const std::string stack_layout = stack_layout_script();
    EXPECT_EQ(nlohmann::json::parse(program.page(stack_layout).dump()), whole_and_apart(3));

    for (const std::string label : {"Open cache", "Download Model", "Refresh"}) {
      program.page(
          "window.__reached = false; button(" + Json(label).dump() +
          ").addEventListener('pointerdown', () => { window.__reached = true; }, { once: true }); return null;");
      const Json at = program.page("const r = button(" + Json(label).dump() +
                                   ").getBoundingClientRect(); return [Math.round(screenX + r.left + r.width / 2), "
                                   "Math.round(screenY + r.top + r.height / 2)];");
      ASSERT_TRUE(at.is_array()) << at.dump();
      ASSERT_EQ(run_tool({"env", "DISPLAY=" + app.display(), "xdotool", "mousemove", "--sync",
                          std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()), "click", "1"}),
                0);
      EXPECT_TRUE(program.page_until("return window.__reached === true;", 10s)) << label << " did not get the click";
      // What the click opened (the download dialog) goes before the next one.
      program.page(
          "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return null;");
    }
    program.page(R"JS(
window.__PELMOR_IPC__.__deliver("rollout-process-shutdown", { exit_code: null, message: "Rollout process died unexpectedly",
  nickname: "tandrell-workshop-left-009", reason: "ended by signal 9 (SIGKILL)", signal: 9 });
return null;
)JS");
    ASSERT_TRUE(program.page_until(notices_settled(4))) << program.last_page_text.dump();
    EXPECT_EQ(nlohmann::json::parse(program.page(stack_layout).dump()), whole_and_apart(4));
    EXPECT_EQ(program.page(COVERED), Json::array());
    if (const char* tool = std::getenv("PELMOR_E2E_SCREENSHOT"); tool && *tool) {
      const char* dir = std::getenv("PELMOR_E2E_SCREENSHOT_DIR");
      const fs::path path = fs::path(dir && *dir ? dir : app.root().c_str()) / ("desktop-notices-" + tag + ".png");
      EXPECT_EQ(run_tool({"env", "DISPLAY=" + app.display(), tool, path.string()}), 0);
      std::cout << "picture: " << path.string() << "\n";
    }
  }
}

}  // namespace
}  // namespace pelmor::test
