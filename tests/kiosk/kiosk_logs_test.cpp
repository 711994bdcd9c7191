// The robot's Logs page through pelmor-dispatch: the logs the robot's alerts name (the drive
// bridge's and the untorque utility's, in the project's log folder) are read with the log folder,
// in time order, and paths under the app's folders read as their last names; the files keep them.
#include <fstream>

#include <gtest/gtest.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/log/services/log_paths.hpp"
#include "support/files.hpp"

namespace pelmor::test {
namespace {

TEST(KioskLogPaths, PathsUnderTheAppsFoldersReadAsTheirLastNames) {
  const std::vector<std::string> folders = {"/home/robot/project", "/home/robot/.cache/huggingface/lerobot"};
  struct Case {
    std::string line, shown;
  };
  const std::vector<Case> cases = {
      {"Launching kiosk host command: /home/robot/project/modules/lerobot-pelmor/.venv/bin/tandrell-host",
       "Launching kiosk host command: tandrell-host"},
      {"Using cloud device credentials at /home/robot/.cache/huggingface/lerobot/pairing/prod/"
       "cloud_device_credentials.json (exists=false)",
       "Using cloud device credentials at cloud_device_credentials.json (exists=false)"},
      {"two: '/home/robot/project/a.log' and \"/home/robot/project/logs/b.log\"", "two: 'a.log' and \"b.log\""},
      {"the folder itself: /home/robot/project", "the folder itself: project"},
      // Another folder that starts with the same letters, and paths outside the app's folders, stay.
      {"/home/robot/project-old/x.log and /usr/bin/python3", "/home/robot/project-old/x.log and /usr/bin/python3"},
      {"no path here", "no path here"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_app_paths(c.line, folders), c.shown) << c.line;
}

TEST(KioskLogs, TheLogsTheAlertsNameAreShownWithShortPaths) {
  KioskSandbox box;
  const fs::path project_logs = box.project() / "logs";
  const fs::path app_logs = box.home.app_data() / "logs";
  fs::create_directories(project_logs);
  fs::create_directories(app_logs);
  const std::string host = (box.scripts() / "tandrell-host").string();
  write_file(app_logs / "kiosk-host.log",
             "2026-12-24 10:00:00.000 [kiosk-host] Launching kiosk host command: " + host + "\n");
  write_file(
      project_logs / "manual-drive.log",
      "2026-12-24 10:00:01.000 [manual-drive] [tandrell] MANUAL-ERR OSError: [Errno 98] Address already in use\n");
  write_file(project_logs / "kiosk-torque.log",
             "2026-12-24 10:00:02.000 [kiosk-torque] [tandrell] Untorque utility failed: bus error\n");
  DispatchSession s(box.env());
  const json lines = s.call(1, "get_log_tail_all", json::object())["ok"];
  ASSERT_TRUE(lines.is_array()) << lines.dump();
  std::vector<std::string> ours;
  for (const auto& l : lines)
    if (l.get<std::string>().starts_with("2026-12-24 10:00:0")) ours.push_back(l.get<std::string>());
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "2026-12-24 10:00:00.000 [kiosk-host] Launching kiosk host command: tandrell-host",
                      "2026-12-24 10:00:01.000 [manual-drive] [tandrell] MANUAL-ERR OSError: [Errno 98] Address "
                      "already in use",
                      "2026-12-24 10:00:02.000 [kiosk-torque] [tandrell] Untorque utility failed: bus error",
                  }));
  EXPECT_NE(read_file(app_logs / "kiosk-host.log").find(host), std::string::npos) << "the file keeps the whole path";
  // Clearing the logs clears what the page shows, the named logs with the folder's.
  ASSERT_TRUE(s.call(2, "clear_log_dir", json::object()).contains("ok"));
  EXPECT_FALSE(fs::exists(project_logs / "manual-drive.log"));
  EXPECT_FALSE(fs::exists(project_logs / "kiosk-torque.log"));
}

}  // namespace
}  // namespace pelmor::test
