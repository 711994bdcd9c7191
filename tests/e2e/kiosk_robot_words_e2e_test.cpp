// The robot's screen in the real program in kiosk mode on each panel under matchbox, with a battery
// reader that is missing, then one that fails saying its device was not found, and a process search
// (pgrep) that hangs: the Home tile tells the missing reader as a runtime not installed, then it and
// the top bar say in words that the battery could not be read, and the Robot card says it could not
// tell whether the robot runs instead of calling it stopped. The programs' own words stay off the
// screen.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "e2e/e2e_program.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_fake(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

TEST(KioskRobotWordsEndToEnd, OnEachPanelAFailedBatteryAndAHungHostCheckAreSaidInWords) {
  if (const std::string missing = missing_panel_tools(false); !missing.empty()) GTEST_SKIP() << missing;
  for (const PanelSize size : KIOSK_PANELS) {
    const std::string tag = size.tag();
    SCOPED_TRACE(tag);
    WindowStart app;
    ASSERT_TRUE(app.own_screen(size.width, size.height));
    const fs::path project = app.root() / "project";
    const fs::path scripts = project / "modules" / "lerobot-pelmor" / ".venv" / "bin";
    const fs::path tools = app.root() / "tools";
    fs::create_directories(scripts);
    fs::create_directories(tools);
    write_fake(scripts / "tandrell-host", "#!/bin/sh\nwhile :; do sleep 0.2; done\n");
    // A process search that never answers: the check is cut short at its limit.
    write_fake(tools / "pgrep", "#!/bin/sh\nexec sleep 60\n");
    app.kiosk();
    app.set("TANDRELL_PROJECT_ROOT", project.string());
    const char* path = std::getenv("PATH");
    app.set("PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin"));
    Program program(app);
    ASSERT_TRUE(program.started());

    // No reader to launch: the runtime is not there, and the tile says so.
    ASSERT_TRUE(program.open("/kiosk/",
                             "return testid('tile-battery-not-installed').some((t) => text(t).includes('The robot "
                             "runtime is not installed yet'));",
                             60s))
        << program.last_page_text.dump();
    save_screen("kiosk-words-" + tag + "-no-reader", app.display());

    // A reader that runs and says in its own words that its device was not found: a failed reading.
    write_fake(scripts / "tandrell-battery", "#!/bin/sh\necho 'tandrell-battery: gauge not found' >&2\nexit 1\n");
    const std::string plain = "The battery sensor could not be read.";
    ASSERT_TRUE(program.page_until("return testid('battery-cause').map(text).join('|') === '" + plain +
                                       "' && testid('tile-battery-cause').some((t) => text(t).includes('" + plain +
                                       "')) && testid('tile-battery-not-installed').length === 0;",
                                   60s))
        << program.last_page_text.dump();
    save_screen("kiosk-words-" + tag + "-home", app.display());
    EXPECT_EQ(program.page("return ['exit code', 'gauge not found', 'Battery reader failed', 'not installed'].filter("
                           "(w) => document.body.innerText.includes(w));"),
              Json::array());

    // Both arms calibrated, so the Robot page shows its host's card.
    const Json motor = {{"id", 1}, {"drive_mode", 0}, {"homing_offset", 0}, {"range_min", 0}, {"range_max", 4095}};
    for (const std::string side : {"left", "right"}) {
      const Json args = {
          {"robotType", "tandrell_follower"}, {"nickname", "tandrell_" + side}, {"calibration", {{"shoulder", motor}}}};
      program.page("return await window.__PELMOR_IPC__.invoke('write_calibration', " + args.dump() + ");");
    }
    ASSERT_TRUE(program.open("/kiosk/robot/",
                             "return testid('host-status').map(text).join('|') === 'Not known' && "
                             "testid('host-unknown-note').length === 1;",
                             60s))
        << program.last_page_text.dump();
    save_screen("kiosk-words-" + tag + "-robot", app.display());
    EXPECT_EQ(program.page("return text(testid('host-unknown-note')[0]);"),
              Json("Could not tell whether the robot is running. The page asks again every few seconds."));
    EXPECT_EQ(program.page("return document.body.innerText.includes('pgrep');"), Json(false));
  }
}

}  // namespace
}  // namespace pelmor::test
