// The access point through the real program in kiosk mode: the robot image sets the connection
// scripts' folder (no kiosk project folder on this machine), the settings page saves the access
// point, and switching it on runs the script, through a fake sudo, from that folder. On the small
// panel under matchbox, touched as a finger does (xdotool): a switch that takes its time is still
// shown running on a Settings page opened again, a second touch is refused, and its end is told.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/e2e_program.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

void write_program(const fs::path& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

class KioskAccessPointEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    ASSERT_FALSE(fs::exists("/home/tandrell/Desktop/Projects/tandrell-desktop"));
    fs::create_directories(scripts());
    fs::create_directories(bin());
    // sudo notes its folder and arguments, then runs "python <script> …" as the shell script it is.
    write_program(bin() / "sudo", "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } >> '" + sudo_log().string() +
                                      "'\nshift\nexec sh \"$@\"\n");
    write_file(scripts() / "set_access_point.py",
               "cat > /dev/null\necho '{\"status\":\"SUCCESS\",\"ip_address\":\"10.42.0.1\"}'\n");
    app.kiosk();
    app.set("TANDRELL_CONNECTION_SCRIPT_DIR", scripts().string());
    const char* path = std::getenv("PATH");
    app.set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  fs::path scripts() const { return app.root() / "image" / "connection"; }
  fs::path bin() const { return app.root() / "tools"; }
  fs::path sudo_log() const { return app.root() / "sudo.log"; }
  fs::path release() const { return app.root() / "release"; }

  // Lines the fake sudo wrote, one per argument.
  std::size_t sudo_starts() const {
    if (!fs::exists(sudo_log())) return 0;
    const std::string log = read_file(sudo_log());
    std::size_t n = 0;
    for (std::size_t at = log.find("\npython\n"); at != std::string::npos; at = log.find("\npython\n", at + 1)) ++n;
    return n;
  }

  // A finger on the Access Point Mode switch of `display`: the pointer goes to its centre on the screen.
  void touch_switch(Program& program, const std::string& display) {
    ASSERT_TRUE(program.page_until(R"JS(
      const t = document.querySelector('[role="switch"][aria-label="Access Point Mode"]');
      if (!live(t)) return false;
      t.scrollIntoView({ block: "center" });
      return true;)JS"))
        << program.last_page_text.dump();
    const Json at = program.page(R"JS(
      const r = document.querySelector('[role="switch"][aria-label="Access Point Mode"]').getBoundingClientRect();
      return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];)JS");
    ASSERT_TRUE(at.is_array()) << at.dump();
    SpawnOptions o;
    o.program = "env";
    o.args = {"DISPLAY=" + display,
              "xdotool",
              "mousemove",
              "--sync",
              std::to_string(at[0].get<int>()),
              std::to_string(at[1].get<int>()),
              "click",
              "1"};
    const auto r = run_command(o, std::chrono::milliseconds(E2E_DEADLINE));
    ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error());
  }

  bool open_settings(Program& program) {
    program.request({{"op", "load"}, {"window", "main"}, {"url", program.origin() + "/kiosk/settings/"}});
    return program.page_until(
        "return location.pathname.startsWith('/kiosk/settings') && "
        "live(document.querySelector('[role=\"switch\"][aria-label=\"Access Point Mode\"]'));");
  }

  WindowStart app;
};

TEST_F(KioskAccessPointEndToEnd, TheScriptRunsFromTheFolderTheImageSets) {
  Program program(app);
  ASSERT_TRUE(program.started());

  program.request({{"op", "load"}, {"window", "main"}, {"url", "pelmor://localhost/kiosk/settings/"}});
  ASSERT_TRUE(
      program.wait_load([](const std::string& u) { return u.starts_with("pelmor://localhost/kiosk/settings/"); }));
  // Saved with the access point off: the values are kept for later and no script runs.
  ASSERT_TRUE(program.page_until(R"JS(
    const save = button("Save Access Point");
    const ssid = document.querySelector('input[placeholder="Enter WiFi network name"]');
    if (!save || save.disabled || !ssid || ssid.value !== "tandrell") return false;
    save.click();
    return true;)JS"))
      << program.last_page_text.dump();
  ASSERT_TRUE(
      program.page_until("return document.body.innerText.includes('Access point configured successfully') && "
                         "document.body.innerText.includes('Saved. Used when Access Point Mode is on.');"))
      << program.last_page_text.dump();
  EXPECT_FALSE(fs::exists(sudo_log()));

  ASSERT_TRUE(program.page_until(R"JS(
    const toggle = document.querySelector('[role="switch"][aria-label="Access Point Mode"]');
    if (!live(toggle) || toggle.disabled) return false;
    toggle.click();
    return true;)JS"))
      << program.last_page_text.dump();
  ASSERT_TRUE(
      program.page_until("return document.body.innerText.includes('Access Point mode activated successfully');"))
      << program.last_page_text.dump();
  EXPECT_EQ(read_file(sudo_log()), scripts().string() + "\npython\n" + (scripts() / "set_access_point.py").string() +
                                       "\n--ssid=tandrell\n--password-stdin\n");
}

TEST_F(KioskAccessPointEndToEnd, ASwitchThatTakesItsTimeIsShownOnReturnRefusesASecondTouchAndTellsItsEnd) {
  if (const std::string missing = missing_panel_tools(true); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(app.own_screen(800, 480));
  // This sudo holds the switch until the test lets it go, as a slow network change does.
  write_program(bin() / "sudo", "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } >> '" + sudo_log().string() +
                                    "'\nwhile [ ! -e '" + release().string() +
                                    "' ]; do sleep 0.05; done\nshift\nexec sh \"$@\"\n");
  Program program(app);
  ASSERT_TRUE(program.started());

  ASSERT_TRUE(open_settings(program)) << program.last_page_text.dump();
  touch_switch(program, app.display());
  ASSERT_TRUE(eventually([&] { return sudo_starts() == 1; })) << "the switch's script never started";

  // Away to Home and back: a page load of its own, which knows of the switch only from the back end.
  program.request({{"op", "load"}, {"window", "main"}, {"url", program.origin() + "/kiosk/"}});
  ASSERT_TRUE(
      program.page_until("return location.pathname === '/kiosk/' && document.body.innerText.includes('Welcome');"))
      << program.last_page_text.dump();
  ASSERT_TRUE(open_settings(program)) << program.last_page_text.dump();
  ASSERT_TRUE(program.page_until(R"JS(
    const s = testid("connection-switch-running")[0];
    const t = document.querySelector('[role="switch"][aria-label="Access Point Mode"]');
    return !!s && text(s).startsWith("Turning Access Point Mode on… since") && !!button("Cancel") &&
      t.getAttribute("aria-disabled") === "true";)JS"))
      << program.last_page_text.dump();

  touch_switch(program, app.display());
  ASSERT_TRUE(
      program.page_until("return [...document.querySelectorAll('.Toastify__toast')].some((t) => text(t).includes('A "
                         "network switch is under "
                         "way (turning Access Point Mode on). Wait until it has finished, then try again.'));"))
      << program.last_page_text.dump();
  EXPECT_EQ(sudo_starts(), 1u) << "a second touch started a second switch";

  write_file(release(), "");
  ASSERT_TRUE(program.page_until(
      "return [...document.querySelectorAll('.Toastify__toast')].some((t) => text(t).includes('Access Point mode "
      "activated successfully')) && testid('connection-switch-running').length === 0;"))
      << program.last_page_text.dump();
  EXPECT_EQ(sudo_starts(), 1u);
}

// Cancel touched while the switch runs, on each panel: the switch is told as cancelled, as a notice
// that is no failure and names no program.
TEST_F(KioskAccessPointEndToEnd, ASwitchCancelledOnEachPanelIsToldAsCancelledNotFailed) {
  if (const std::string missing = missing_panel_tools(true); !missing.empty()) GTEST_SKIP() << missing;
  // This sudo holds the switch until Cancel ends it.
  write_program(bin() / "sudo", "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } >> '" + sudo_log().string() +
                                    "'\nwhile :; do sleep 0.05; done\n");
  for (const PanelSize size : KIOSK_PANELS) {
    const std::string tag = size.tag();
    SCOPED_TRACE(tag);
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    const std::size_t before = sudo_starts();
    Program program(app);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(open_settings(program)) << program.last_page_text.dump();
    touch_switch(program, app.display());
    ASSERT_TRUE(eventually([&] { return sudo_starts() == before + 1; })) << "the switch's script never started";
    ASSERT_TRUE(program.page_until(
        "const b = button('Cancel'); if (!b || b.disabled) return false; b.scrollIntoView({block: 'center'}); "
        "return true;"))
        << program.last_page_text.dump();
    const Json at = program.page(
        "const r = button('Cancel').getBoundingClientRect();"
        " return [Math.round(screenX + r.left + r.width / 2), Math.round(screenY + r.top + r.height / 2)];");
    ASSERT_TRUE(at.is_array()) << at.dump();
    SpawnOptions o;
    o.program = "env";
    o.args = {"DISPLAY=" + app.display(),       "xdotool", "mousemove", "--sync", std::to_string(at[0].get<int>()),
              std::to_string(at[1].get<int>()), "click",   "1"};
    const auto r = run_command(o, std::chrono::milliseconds(E2E_DEADLINE));
    ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error());
    ASSERT_TRUE(program.page_until(
        "return [...document.querySelectorAll('.Toastify__toast')].some((t) => text(t) === 'The switch to Access "
        "Point mode was cancelled.' && t.className.includes('pelmor-toast-info') && t.getBoundingClientRect().top >= "
        "0) && "
        "testid('connection-switch-running').length === 0;"))
        << program.last_page_text.dump();
    save_screen("kiosk-switch-cancelled-" + tag, app.display());
    EXPECT_EQ(program.page("return ['set_access_point.py', 'Failed to set access point mode'].filter((w) => "
                           "document.body.innerText.includes(w));"),
              Json::array());
  }
}

}  // namespace
}  // namespace pelmor::test
