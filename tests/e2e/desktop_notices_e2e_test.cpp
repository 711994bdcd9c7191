// Three robots' runs end while AI Models is open, in the real program under Xvfb on the desktop's
// screens (1280×800 and 1920×1080, full screen under matchbox): their notices stack in the side bar's
// free middle, no control of the page lies under one, and a click by the pointer (xdotool) on
// "Open cache", "Download Model" and "Refresh" reaches each. A fourth end makes the stack taller than
// its room: with three and with four, each notice is shown whole, none over another, and each can be
// scrolled to. With three ends and with five, the wheel (xdotool) over the stack brings every
// notice's name line into view and back, and a close by the pointer keeps the stack where it was.
// The ends come as the back end delivers its events to the page.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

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

// What the stack looks like (count, squeezed notices, notices that meet, every notice within what the
// stack scrolls over, and a stack that takes the user's scrolling): the browser scenarios' own check,
// read from the front end's test support. It moves nothing.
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
      {"count", count}, {"cut", nlohmann::json::array()}, {"meeting", nlohmann::json::array()}, {"reachable", true}};
}

// The notices are all there and none is still sliding in.
std::string notices_settled(int count) {
  return "const all = [...document.querySelectorAll('.Toastify__toast')]; return all.length === " +
         std::to_string(count) + " && all.every((t) => t.getAnimations().every((a) => a.playState === 'finished'));";
}

TEST(DesktopNoticesEndToEnd, ThreeRobotsEndsLeaveEveryControlOfAIModelsFree) {
  if (const std::string missing = missing_panel_tools(true); !missing.empty()) GTEST_SKIP() << missing;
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

// Where the stack is scrolled, how far it goes, the texts of the notices whose name line (their
// first line) it shows whole, and the stack's box and its top notice's close button on the screen.
constexpr const char* STACK_VIEW = R"JS(
const stack = document.querySelector(".pelmor-desktop-notices");
const room = stack.getBoundingClientRect();
const all = [...stack.querySelectorAll(".Toastify__toast")];
const shown = all.filter((t) => {
  const range = document.createRange();
  range.selectNodeContents(t.querySelector(".pelmor-toast-text"));
  const line = range.getClientRects()[0];
  return !!line && line.top >= room.top - 0.5 && line.bottom <= room.bottom + 0.5;
}).map((t) => text(t.querySelector(".pelmor-toast-text")));
const close = all[0]?.querySelector("button[aria-label=close]")?.getBoundingClientRect();
const at = (x, y) => [Math.round(screenX + x), Math.round(screenY + y)];
return { top: Math.round(stack.scrollTop), end: Math.round(stack.scrollHeight - stack.clientHeight), shown,
  middle: at(room.left + room.width / 2, room.top + room.height / 2),
  bar: [at(room.right - 3, room.top + 12), at(room.right - 3, room.bottom - 4)],
  close: close ? at(close.left + close.width / 2, close.top + close.height / 2) : null };
)JS";

// An end of `kind` for `nickname`, delivered as the back end sends it; the text its notice shows.
std::string deliver_end(Program& program, const std::string& kind, const std::string& word,
                        const std::string& nickname) {
  program.page("window.__PELMOR_IPC__.__deliver(" + Json(kind + "-process-shutdown").dump() +
               ", { exit_code: null, message: " + Json(word + " process died unexpectedly").dump() + ", nickname: " +
               Json(nickname).dump() + ", reason: 'ended by signal 9 (SIGKILL)', signal: 9 }); return null;");
  return nickname + ": " + word + " process failed: " + word +
         " process died unexpectedly (ended by signal 9 (SIGKILL))";
}

// The wheel over the stack's middle, one notch at a time (X button 5 down, 4 up), until the stack
// stops at its end or its top; every name line seen whole on the way. A notch that moves nothing
// fails the row.
std::set<std::string> wheel_through(Program& program, const std::string& display, bool down) {
  Json view = program.page(STACK_VIEW);
  std::set<std::string> seen;
  for (const auto& t : view["shown"]) seen.insert(t.get<std::string>());
  for (int notch = 0; notch < 80; ++notch) {
    const int top = view["top"].get<int>();
    if (down ? top >= view["end"].get<int>() - 1 : top <= 0) break;
    EXPECT_EQ(run_tool({"env", "DISPLAY=" + display, "xdotool", "mousemove", "--sync",
                        std::to_string(view["middle"][0].get<int>()), std::to_string(view["middle"][1].get<int>()),
                        "click", down ? "5" : "4"}),
              0);
    const bool moved = program.page_until(
        "return Math.round(document.querySelector('.pelmor-desktop-notices').scrollTop) !== " + std::to_string(top) +
            ";",
        10s);
    EXPECT_TRUE(moved) << "the wheel did not move the stack from " << top << " of " << view["end"];
    if (!moved) break;
    view = program.page(STACK_VIEW);
    for (const auto& t : view["shown"]) seen.insert(t.get<std::string>());
  }
  return seen;
}

TEST(DesktopNoticesEndToEnd, TheWheelBringsEveryNoticeIntoViewAndACloseKeepsThePlace) {
  if (const std::string missing = missing_panel_tools(true); !missing.empty()) GTEST_SKIP() << missing;
  struct Size {
    int width, height;
  };
  // Each row's ends on top of those left from the row before (one of them closed).
  const std::vector<std::vector<std::array<std::string, 3>>> rows = {
      {{"teleop", "Teleop", "tandrell-workshop-left-001"},
       {"record", "Recording", "tandrell-workshop-left-002"},
       {"replay", "Replay", "tandrell-workshop-left-003"}},
      {{"rollout", "Rollout", "tandrell-workshop-left-009"},
       {"teleop", "Teleop", "tandrell-workshop-left-010"},
       {"record", "Recording", "tandrell-workshop-left-011"}},
  };
  for (const Size size : {Size{1280, 800}, Size{1920, 1080}}) {
    const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height);
    SCOPED_TRACE(tag);
    WindowStart app;
    for (const char* marker : {"lerobot_pelmor_installed", "lerobot_pelmor_desktop_extras_installed"})
      write_file(app.home().app_data() / "setup" / marker, "");
    FakeRuntime runtime{app.home().app_data()};
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    Program program(app);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.open("/desktop/models/",
                             "return location.pathname.startsWith('/desktop/models') && !!button('Refresh') && "
                             "window.innerWidth === " +
                                 std::to_string(size.width) + ";",
                             20s));
    std::set<std::string> texts;
    for (const auto& row : rows) {
      for (const auto& [kind, word, nickname] : row) texts.insert(deliver_end(program, kind, word, nickname));
      const std::string count = std::to_string(texts.size());
      SCOPED_TRACE(count + " ends");
      ASSERT_TRUE(program.page_until(notices_settled(static_cast<int>(texts.size())))) << program.last_page_text.dump();
      EXPECT_EQ(nlohmann::json::parse(program.page(stack_layout_script()).dump()), whole_and_apart(texts.size()));
      save_screen("notices-wheel-" + tag + "-" + count + "-top", app.display());
      // Down to the end and back up: every name line shows whole on the way.
      std::set<std::string> seen = wheel_through(program, app.display(), true);
      save_screen("notices-wheel-" + tag + "-" + count + "-end", app.display());
      seen.merge(wheel_through(program, app.display(), false));
      EXPECT_EQ(seen, texts);
      Json view = program.page(STACK_VIEW);
      EXPECT_EQ(view["top"], 0);
      if (view["end"].get<int>() > 0) {
        // The scroll bar's thumb dragged by the pointer to the bar's foot takes the stack to its end.
        const auto& bar = view["bar"];
        const auto xy = [](const Json& p) {
          return std::vector{std::to_string(p[0].get<int>()), std::to_string(p[1].get<int>())};
        };
        std::vector<std::string> drag{"env", "DISPLAY=" + app.display(), "xdotool", "mousemove", "--sync"};
        for (const auto& step : {xy(bar[0]), std::vector<std::string>{"mousedown", "1", "mousemove", "--sync"},
                                 xy(bar[1]), std::vector<std::string>{"mouseup", "1"}})
          drag.insert(drag.end(), step.begin(), step.end());
        ASSERT_EQ(run_tool(drag), 0);
        EXPECT_TRUE(
            program.page_until("const s = document.querySelector('.pelmor-desktop-notices');"
                               " return s.scrollTop >= s.scrollHeight - s.clientHeight - 1;",
                               10s))
            << "the scroll bar did not take the stack to its end: " << program.page(STACK_VIEW).dump();
        save_screen("notices-bar-" + tag + "-" + count + "-end", app.display());
        wheel_through(program, app.display(), false);
        view = program.page(STACK_VIEW);
      }
      // The top notice closed by the pointer: the stack stays at its top, the next one's name in view.
      ASSERT_TRUE(view["close"].is_array()) << view.dump();
      const std::string closed = view["shown"][0].get<std::string>();
      ASSERT_EQ(run_tool({"env", "DISPLAY=" + app.display(), "xdotool", "mousemove", "--sync",
                          std::to_string(view["close"][0].get<int>()), std::to_string(view["close"][1].get<int>()),
                          "click", "1"}),
                0);
      texts.erase(closed);
      ASSERT_TRUE(program.page_until(notices_settled(static_cast<int>(texts.size())))) << program.last_page_text.dump();
      view = program.page(STACK_VIEW);
      save_screen("notices-closed-" + tag + "-" + count, app.display());
      EXPECT_EQ(view["top"], 0) << view.dump();
      ASSERT_FALSE(view["shown"].empty()) << view.dump();
      EXPECT_NE(view["shown"][0].get<std::string>(), closed);
      EXPECT_TRUE(texts.contains(view["shown"][0].get<std::string>())) << view.dump();
    }
  }
}

}  // namespace
}  // namespace pelmor::test
