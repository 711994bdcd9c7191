// The real program as a child of an end-to-end test, started as support/window_start.hpp sets it up
// and driven through support/window_program.hpp, and page scripts that find controls by their visible
// text or test id.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/window_program.hpp"
#include "support/window_start.hpp"

namespace pelmor::test {

using namespace std::chrono_literals;

inline constexpr auto E2E_DEADLINE = WindowProgram::DEADLINE;
inline constexpr const char* E2E_NO_FRONT_END =
    "this build carries no front end (run `cd frontend && npm run build`, then rebuild)";

// Helpers every page script starts with.
inline constexpr const char* PAGE_HELPERS = R"JS(
const text = (e) => (e?.textContent ?? "").trim();
// A control React has taken over: the static page shows its buttons before their handlers are
// attached, and a click on one then is lost.
const live = (el) => !!el && Object.keys(el).some((k) => k.startsWith("__reactProps$"));
const buttons = (root = document) => [...root.querySelectorAll("button")].filter(live);
const button = (label, root = document) => buttons(root).find((b) => text(b) === label);
const testid = (id, root = document) => [...root.querySelectorAll(`[data-testid="${id}"]`)];
)JS";

// A tool of the test (xdotool, a screenshot) to its end: its exit code, -1 when it did not end within the
// deadline (it is then ended) or could not start. An argument vector, never a shell line.
inline int run_tool(std::vector<std::string> argv) {
  SpawnOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  const auto r = run_command(o, std::chrono::milliseconds(E2E_DEADLINE));
  return r && r->status.code ? *r->status.code : -1;
}

// Saves the test's screen (or the X display `display` names, a screen of the test's own) as <name>.png
// when PELMOR_E2E_SHOTS names a folder: a look at the window by hand, never part of a check, so a
// screenshot that fails is not the test's failure.
inline void save_screen(const std::string& name, const std::string& display = "") {
  const char* dir = std::getenv("PELMOR_E2E_SHOTS");
  if (!dir || !*dir) return;
  constexpr const char* SAVE =
      "import sys, gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
      "w = Gdk.get_default_root_window(); "
      "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])";
  const std::string path = std::string(dir) + "/" + name + ".png";
  if (run_tool(display.empty() ? std::vector<std::string>{"/usr/bin/python3", "-c", SAVE, path}
                               : std::vector<std::string>{"env", "DISPLAY=" + display, "/usr/bin/python3", "-c", SAVE,
                                                          path}) != 0) {
    std::fprintf(stderr, "screenshot %s not saved\n", name.c_str());
  }
}

// The kiosk's panels: the small touch screens it ships with and a full-HD monitor.
struct PanelSize {
  int width, height;
  std::string tag() const { return std::to_string(width) + "x" + std::to_string(height); }
};
inline constexpr PanelSize KIOSK_PANELS[] = {{800, 480}, {1024, 600}, {1920, 1080}};

// Why a test on screens of its own with a real window manager cannot run here (no display, or Xvfb,
// matchbox or, for a pointer, xdotool missing), or "" when it can.
inline std::string missing_panel_tools(bool pointer) {
  if (!std::getenv("DISPLAY")) return "no display (the test runs under xvfb-run)";
  const std::string tools = std::string("command -v Xvfb >/dev/null && command -v matchbox-window-manager >/dev/null") +
                            (pointer ? " && command -v xdotool >/dev/null" : "");
  if (std::system(tools.c_str()) != 0)
    return pointer ? "Xvfb, xdotool and matchbox-window-manager are needed"
                   : "Xvfb and matchbox-window-manager are needed";
  return "";
}

// The real program with the front end compiled in, through the shared window-program driver.
class Program : public WindowProgram {
 public:
  // Its stderr goes to app.stderr_path(name).
  explicit Program(const WindowStart& app, const std::string& name = "program")
      : WindowProgram(app.start(PELMOR_E2E_PROGRAM, name)) {}

  using WindowProgram::wait_load;

  // The value of a page function body (it may await); errors come back as {"err": …}.
  Json eval(const std::string& body) { return eval_reply(body); }

  bool wait_load(const std::function<bool(const std::string&)>& uri_ok) {
    return wait_load("main", uri_ok, E2E_DEADLINE);
  }

  // Waits for the start page's first load, then for the start-up router to have taken the window on
  // with no navigation of the page's own pending: a load or a page script made before that may be
  // overtaken or cut off by it. Its origin ("scheme://host"), or "" when none loaded.
  std::string wait_start_origin() {
    std::string start_uri;
    if (!wait_load([&](const std::string& uri) {
          start_uri = uri;
          return !uri.empty();
        }))
      return {};
    const auto scheme_end = start_uri.find("://");
    if (scheme_end == std::string::npos) return {};
    // The placeholder page routes nowhere; the test's own check tells of it.
    if (!placeholder_page()) {
      EXPECT_TRUE(page_until("return location.pathname !== '/' && !document.documentElement.dataset.navigating;"))
          << "the start-up router never settled: " << last_page_text.dump();
    }
    return start_uri.substr(0, start_uri.find('/', scheme_end + 3));
  }

  // The start page's first load, with this build's front end on it, not the placeholder page.
  ::testing::AssertionResult loaded() {
    if (!wait_load([](const std::string& uri) { return !uri.empty(); }))
      return ::testing::AssertionFailure() << "the start page never loaded";
    return front_end();
  }

  // As loaded(), and the start-up router settled (wait_start_origin); origin() is then its origin.
  ::testing::AssertionResult started() {
    m_origin = wait_start_origin();
    if (m_origin.empty()) return ::testing::AssertionFailure() << "the start page never loaded";
    return front_end();
  }

  // The started program's origin ("scheme://host").
  const std::string& origin() const { return m_origin; }

  // Loads `route` of the origin into the main window until `ready` (a page function body) holds
  // within `limit`: a load the start page's own routing overtakes is made again, up to three times.
  ::testing::AssertionResult open(const std::string& route, const std::string& ready, std::chrono::seconds limit) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      request({{"op", "load"}, {"window", "main"}, {"url", m_origin + route}});
      if (page_until(ready, limit)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << route << " never became ready: " << last_page_text.dump();
  }

  // Runs `condition` (a page function body returning true when met) until it holds or the
  // deadline; on failure the page's text is kept in last_page_text.
  bool page_until(const std::string& condition, std::chrono::seconds limit = E2E_DEADLINE) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const Json r = eval(std::string(PAGE_HELPERS) + condition);
      if (r.value("ok", Json()) == Json(true)) return true;
      if (Clock::now() > until) {
        last_page_text = eval("return document.body ? document.body.innerText : null;").value("ok", Json());
        return false;
      }
      // Between polls: a page-side wait, not a sleep of ours.
      eval("await new Promise((r) => setTimeout(r, 100)); return null;");
    }
  }

  Json page(const std::string& body) {
    const Json r = eval(std::string(PAGE_HELPERS) + body);
    EXPECT_TRUE(r.contains("ok")) << r.dump() << " for " << body;
    return r.value("ok", Json());
  }

  // A command through the page's bridge: {"ok": answer} or {"err": text}.
  Json command(const std::string& name) {
    return page("try { return { ok: await window.__PELMOR_IPC__.invoke(" + Json(name).dump() +
                ") }; } catch (e) { return { err: String(e?.message ?? e) }; }");
  }

  // True when the build carries only the placeholder page (no front end compiled in). An end-to-end
  // test then fails (E2E_NO_FRONT_END): passing by skipping would hide a build that lost its pages.
  bool placeholder_page() {
    return eval("return !!document.querySelector('#state[data-shell]');").value("ok", Json()) == Json(true);
  }

  Json last_page_text;

 private:
  ::testing::AssertionResult front_end() {
    if (placeholder_page()) return ::testing::AssertionFailure() << E2E_NO_FRONT_END;
    return ::testing::AssertionSuccess();
  }

  std::string m_origin;
};

}  // namespace pelmor::test
