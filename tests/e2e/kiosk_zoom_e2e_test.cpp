// The robot's screen at 200 % (GDK_SCALE=2) in the real program on each panel under matchbox,
// touched as a finger does (xdotool): with a failed update and a failing battery reader the top bar
// fits every route and Wi-Fi opens; the on-screen keyboard closes by its own button; every route has
// one main landmark; no control or text leaves a box that cannot pan to it, and the keyboard is on the
// screen whole; the two battery readers never run their program side by side; and on the small panel
// a host that never reports ready is still told so after the user went Home and came back, and after
// a full load of the page.
// PELMOR_E2E_SCREENSHOT may name a program that writes the display's picture to the path it is given
// (PELMOR_E2E_SCREENSHOT_DIR, default the test's home): each panel's Robot page is kept so.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"
#include "platform/process.hpp"
#include "support/proc_alive.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Says nothing a start would take as ready, and runs until killed.
constexpr const char* NEVER_READY_HOST = R"SH(#!/bin/sh
echo $$ >> "$FAKE_HOST_PIDS"
echo "loading policy"
while :; do sleep 0.2; done
)SH";

// Fails as a reader without its gauge does; notes each run, and an overlap when another live reader
// holds the lock. A reader ended with its program (a close ends its helpers) leaves the lock behind:
// its holder is gone, so the next program's reader takes it over.
constexpr const char* BATTERY_READER = R"SH(
if ! mkdir "$LOCK" 2>/dev/null; then
  holder=$(cat "$LOCK/pid" 2>/dev/null)
  if [ -z "$holder" ] || kill -0 "$holder" 2>/dev/null; then echo x >> "$OVERLAPS"; fi
fi
echo $$ > "$LOCK/pid"
echo run >> "$RUNS"
sleep 0.4
rm -rf "$LOCK"
echo 'I2C bus 1 not found' >&2
exit 1
)SH";

std::size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class KioskZoomEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = missing_panel_tools(true); !missing.empty()) GTEST_SKIP() << missing;
    fs::create_directories(scripts());
    fs::create_directories(home.app_data() / "bin");
    write_program(home.app_data() / "bin" / "uv", "#!/bin/sh\necho 'uv 0.0.0 (fake)'\n");
    write_program(scripts() / "tandrell-host", NEVER_READY_HOST);
    write_program(scripts() / "tandrell-battery", "#!/bin/sh\nLOCK='" + (home.root() / "battery.lock").string() +
                                                      "' OVERLAPS='" + overlaps().string() + "' RUNS='" +
                                                      runs().string() + "'\n" + BATTERY_READER);
    app.kiosk();
    app.set("TANDRELL_PROJECT_ROOT", project().string());
    app.set("FAKE_HOST_PIDS", (home.root() / "host.pids").string());
    app.set("GDK_SCALE", "2");
  }
  void TearDown() override {
    std::ifstream in(home.root() / "host.pids");
    for (long pid; in >> pid;)
      if (pid_alive(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  static void write_program(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path project() const { return home.root() / "project"; }
  fs::path scripts() const { return project() / "modules" / "lerobot-pelmor" / ".venv" / "bin"; }
  fs::path runs() const { return home.root() / "battery.runs"; }
  fs::path overlaps() const { return home.root() / "battery.overlaps"; }

  // A finger on the element `find` (a page expression) gives: the pointer goes to its centre on the
  // screen, in the screen's pixels (twice the page's at 200 %).
  void touch(Program& program, const std::string& display, const std::string& find) {
    ASSERT_TRUE(program.page_until("const b = " + find +
                                   "; if (!live(b) || b.disabled) return false; const r = b.getBoundingClientRect();"
                                   " if (r.top < 0 || r.bottom > innerHeight) b.scrollIntoView({block: 'center'});"
                                   " return true;"))
        << find << " " << program.last_page_text.dump();
    const Json at = program.page("const r = (" + find +
                                 ").getBoundingClientRect(); const s = devicePixelRatio;"
                                 " return [Math.round((screenX + r.left + r.width / 2) * s),"
                                 " Math.round((screenY + r.top + r.height / 2) * s)];");
    ASSERT_TRUE(at.is_array()) << at.dump();
    ASSERT_EQ(run_tool({"env", "DISPLAY=" + display, "xdotool", "mousemove", "--sync", std::to_string(at[0].get<int>()),
                        std::to_string(at[1].get<int>()), "click", "1"}),
              0);
  }

  void keep_picture(const std::string& display, const std::string& name) {
    const char* tool = std::getenv("PELMOR_E2E_SCREENSHOT");
    if (!tool || !*tool) return;
    const char* dir = std::getenv("PELMOR_E2E_SCREENSHOT_DIR");
    const fs::path path = fs::path(dir && *dir ? dir : home.root().c_str()) / (name + ".png");
    EXPECT_EQ(run_tool({"env", "DISPLAY=" + display, tool, path.string()}), 0) << path;
    std::cout << "picture: " << path.string() << "\n";
  }

  WindowStart app;
  const TempHome& home = app.home();
};

// What overruns the bar or the screen on the page now, and how many main landmarks it has.
constexpr const char* ZOOMED_BAR_FAULTS = R"JS(
const out = [];
const bar = document.querySelector("header");
if (document.documentElement.scrollWidth > innerWidth) out.push(`page ${document.documentElement.scrollWidth - innerWidth} px too wide`);
if (bar.scrollWidth > bar.clientWidth) out.push(`bar ${bar.scrollWidth - bar.clientWidth} px too wide`);
if (document.documentElement.scrollHeight > innerHeight) out.push(`page ${document.documentElement.scrollHeight - innerHeight} px too tall`);
for (const el of bar.querySelectorAll("a[href], button")) {
  const r = el.getBoundingClientRect();
  if (r.width > 0 && (r.left < 0 || r.right > innerWidth + 0.5)) out.push(`${text(el).slice(0, 30)} past the edge`);
}
const mains = document.querySelectorAll("main, [role=main]").length;
if (mains !== 1) out.push(`${mains} main landmarks`);
return out;
)JS";

// Each enabled control and each text that reaches past a box that cannot pan to it (an edge whose
// overflow is hidden, or the start of one that scrolls) or past the side of its card; inside the
// on-screen keyboard, past the screen.
constexpr const char* ZOOMED_CLIP_FAULTS = R"JS(
const out = [];
const own = (el) => Array.from(el.childNodes).filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
const seen = (el) => { const r = el.getBoundingClientRect(); const cs = getComputedStyle(el);
  return r.width > 1 && r.height > 1 && cs.visibility !== "hidden" && cs.clip !== "rect(0px, 0px, 0px, 0px)"; };
const els = new Set([...document.querySelectorAll("button, a[href], input, select, textarea")].filter((el) => !el.disabled));
for (const el of document.querySelectorAll("body *")) if (own(el)) els.add(el);
for (const el of els) {
  if (!seen(el)) continue;
  const r = el.getBoundingClientRect();
  const name = text(el).slice(0, 30) || el.getAttribute("aria-label") || el.tagName;
  const placed = getComputedStyle(el).position === "absolute";
  for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const cs = getComputedStyle(a), box = a.getBoundingClientRect();
    const left = box.left + a.clientLeft, top = box.top + a.clientTop;
    const clips = (o) => o === "hidden" || o === "clip", pans = (o) => o === "auto" || o === "scroll";
    if (clips(cs.overflowX) && (r.left < left - 0.5 || r.right > left + a.clientWidth + 0.5)) out.push(`${name} past a side that cannot pan`);
    if (clips(cs.overflowY) && (r.top < top - 0.5 || r.bottom > top + a.clientHeight + 0.5)) out.push(`${name} past a top or bottom that cannot pan`);
    if (pans(cs.overflowX) && r.left < left - a.scrollLeft - 0.5) out.push(`${name} before a scrolling box`);
    if (pans(cs.overflowY) && r.top < top - a.scrollTop - 0.5) out.push(`${name} above a scrolling box`);
    const framed = parseFloat(cs.borderRightWidth) > 0 && cs.borderRightStyle !== "none" && cs.borderRightColor !== "rgba(0, 0, 0, 0)";
    if (framed && !placed && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) out.push(`${name} past its card's edge`);
  }
  if (el.closest("[data-testid='virtual-keyboard']") && (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)) out.push(`${name} off the screen`);
}
return [...new Set(out)];
)JS";

TEST_F(KioskZoomEndToEnd, OnEachPanelAt200PercentTheTopBarFitsAndEveryTouchLands) {
  for (const PanelSize size : KIOSK_PANELS) {
    const std::string tag = size.tag();
    SCOPED_TRACE(tag);
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    Program program(app);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(
        program.page_until("return devicePixelRatio === 2 && innerWidth === " + std::to_string(size.width / 2) + ";"))
        << "not at 200 %: " << program.page("return [devicePixelRatio, innerWidth, innerHeight];").dump();

    // An update that fails before it changes anything: the project is no checkout.
    program.page("window.__PELMOR_IPC__.invoke('kiosk_setup_update').catch(() => null); return null;");
    const std::string lit =
        "!!document.querySelector('[data-kiosk-frame]') && testid('topbar-update-failed').length === 1 && "
        "testid('battery-cause').length === 1";
    ASSERT_TRUE(program.page_until("return " + lit + ";", 30s)) << program.last_page_text.dump();

    for (const std::string route : {"/kiosk/", "/kiosk/robot/", "/kiosk/settings/", "/kiosk/settings/logs/",
                                    "/kiosk/settings/developer/", "/kiosk/setup/"}) {
      program.request({{"op", "load"}, {"window", "main"}, {"url", program.origin() + route}});
      ASSERT_TRUE(program.page_until("return location.pathname === " + Json(route).dump() + " && " + lit + ";", 30s))
          << route << " " << program.last_page_text.dump();
      const Json faults = program.page(ZOOMED_BAR_FAULTS);
      EXPECT_EQ(faults, Json::array()) << route;
      EXPECT_EQ(program.page(ZOOMED_CLIP_FAULTS), Json::array()) << route;
      if (route == "/kiosk/robot/") keep_picture(app.display(), "kiosk-200-" + tag + "-robot");
      if (route == "/kiosk/setup/") {
        // Nothing had moved, so nothing was put back.
        EXPECT_TRUE(program.page_until("return testid('kiosk-error').length === 1;")) << program.last_page_text.dump();
        EXPECT_EQ(program.page("return testid('kiosk-rolled-back').length;"), Json(0));
      }
    }

    // The keyboard over a settings field closes by its own button; then Wi-Fi opens by a touch.
    program.request({{"op", "load"}, {"window", "main"}, {"url", program.origin() + "/kiosk/settings/"}});
    ASSERT_TRUE(program.page_until("return location.pathname === '/kiosk/settings/' && " + lit + ";", 30s));
    touch(program, app.display(), "document.querySelector('input[placeholder=\"Enter WiFi network name\"]')");
    ASSERT_TRUE(program.page_until("return testid('virtual-keyboard').length === 1;")) << program.last_page_text.dump();
    keep_picture(app.display(), "kiosk-200-" + tag + "-keyboard");
    EXPECT_EQ(program.page(ZOOMED_CLIP_FAULTS), Json::array()) << "the keyboard";
    const Json close = program.page(
        "const r = document.querySelector('[aria-label=\"Close keyboard\"]').getBoundingClientRect();"
        " return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;");
    EXPECT_EQ(close, Json(true)) << "the keyboard's close button is off the screen";
    touch(program, app.display(), "document.querySelector('[aria-label=\"Close keyboard\"]')");
    EXPECT_TRUE(program.page_until("return testid('virtual-keyboard').length === 0;")) << program.last_page_text.dump();
    touch(program, app.display(), "document.querySelector('[aria-label$=\"WiFi Settings\"]')");
    EXPECT_TRUE(program.page_until("return !!document.querySelector('[role=dialog]');"))
        << program.last_page_text.dump();

    if (size.width == 800) {
      // A host that never reports: told after the wait, and still told after Home and back.
      const Json motor = {{"id", 1}, {"drive_mode", 0}, {"homing_offset", 0}, {"range_min", 0}, {"range_max", 4095}};
      for (const std::string side : {"left", "right"}) {
        const Json args = {{"robotType", "tandrell_follower"},
                           {"nickname", "tandrell_" + side},
                           {"calibration", {{"shoulder", motor}}}};
        program.page("return await window.__PELMOR_IPC__.invoke('write_calibration', " + args.dump() + ");");
      }
      program.request({{"op", "load"}, {"window", "main"}, {"url", program.origin() + "/kiosk/robot/"}});
      ASSERT_TRUE(program.page_until("return !!button('Start Robot');", 30s)) << program.last_page_text.dump();
      touch(program, app.display(), "button('Start Robot')");
      ASSERT_TRUE(program.page_until("return testid('host-silent-note').length === 1;", 40s))
          << program.last_page_text.dump();
      touch(program, app.display(), "document.querySelector('nav a[href=\"/kiosk/\"]')");
      ASSERT_TRUE(program.page_until("return location.pathname === '/kiosk/';")) << program.last_page_text.dump();
      touch(program, app.display(), "document.querySelector('nav a[href=\"/kiosk/robot/\"]')");
      EXPECT_TRUE(program.page_until(
          "return location.pathname === '/kiosk/robot/' && testid('host-silent-note').length === 1;", 20s))
          << "the word was lost on the way back: " << program.last_page_text.dump();
      EXPECT_EQ(program.page(ZOOMED_BAR_FAULTS), Json::array()) << "with the host running";
      // The host's log shown: a touch before the page took over its button is lost, so it is touched again.
      ASSERT_TRUE(
          program.page_until("if (testid('robot-log-lines').length === 1) return true;"
                             " const b = button('Show'); if (b) b.click(); return false;"))
          << program.last_page_text.dump();
      EXPECT_EQ(program.page(ZOOMED_CLIP_FAULTS), Json::array()) << "the host's log shown";
      // The log scrolls, so it takes focus: the keys can scroll it too.
      EXPECT_EQ(program.page("const l = testid('robot-log-lines')[0]; l.focus(); return document.activeElement === l;"),
                Json(true));
      keep_picture(app.display(), "kiosk-200-" + tag + "-silent-host");
      // A full load (the page's own fallback, a restarted web process) forgets what the page knew: the
      // back end still knows the host never reported.
      program.request({{"op", "load"}, {"window", "main"}, {"url", program.origin() + "/kiosk/robot/"}});
      EXPECT_TRUE(program.page_until("return testid('host-silent-note').length === 1;", 20s))
          << "the word was lost on a full load: " << program.last_page_text.dump();
    }
  }
  std::cout << "battery program runs: " << lines_in(runs()) << ", side by side: " << lines_in(overlaps()) << "\n";
  EXPECT_EQ(lines_in(overlaps()), 0u) << "two battery programs ran at once";
}

}  // namespace
}  // namespace pelmor::test
