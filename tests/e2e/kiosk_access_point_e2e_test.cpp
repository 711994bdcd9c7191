// The access point through the real program in kiosk mode: the robot image sets the connection
// scripts' folder (no kiosk project folder on this machine), the settings page saves the access
// point, and switching it on runs the script, through a fake sudo, from that folder.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/e2e_program.hpp"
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

  WindowStart app;
};

TEST_F(KioskAccessPointEndToEnd, TheScriptRunsFromTheFolderTheImageSets) {
  Program program(app);
  ASSERT_FALSE(program.wait_start_origin().empty()) << "the start page never loaded";
  ASSERT_FALSE(program.placeholder_page()) << E2E_NO_FRONT_END;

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

}  // namespace
}  // namespace pelmor::test
