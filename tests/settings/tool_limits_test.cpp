// Every helper the settings run, hanging: each fake starts a child of its own and never answers (one
// also ignores the polite end, as a tool stuck in the kernel does). At its limit the helper's whole
// tree is ended and the error names the helper and the limit; a Cancel ends a Wi-Fi join the same way.
#include <fstream>
#include <functional>
#include <thread>

#include "modules/settings/services/access_point.hpp"
#include "modules/settings/services/system_info.hpp"
#include "modules/settings/services/wifi_service.hpp"
#include "settings/settings_fixture.hpp"
#include "support/eventually.hpp"
#include "support/proc_alive.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::settings;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The "0.5 seconds" in the expected errors is this value as text, so the two must change together.
constexpr auto LIMIT = 500ms;

// The fake writes its pids to a file, the tests read them back with noted() to see whether both
// processes ended, and TearDown kills what is left.
class HangingHelpers : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    fs::create_directories(scripts());
  }
  fs::path scripts() const { return home.root() / "connection"; }
  fs::path pids() const { return home.root() / "pids"; }
  // A body that notes its own pid and a child's, then waits on the child for ever.
  std::string hang(bool ignore_term = false) const {
    // An ignored TERM is inherited by the sleep, so with the trap neither process goes before a
    // KILL. Both pids are written by one echo, the shell's first and the child's second. The loop
    // keeps the shell waiting even if its child ends.
    return std::string(ignore_term ? "trap '' TERM\n" : "") + "sleep 600 &\necho $$ $! >> '" + pids().string() +
           "'\nwhile :; do wait; done\n";
  }
  // Gives an empty list while the file does not exist yet, which lets callers poll it.
  std::vector<long> noted() const {
    std::vector<long> out;
    std::ifstream in(pids());
    for (long pid; in >> pid;) out.push_back(pid);
    return out;
  }
  // Keeps a failed test from leaving a 600 second sleep behind; pids already gone are skipped.
  void TearDown() override {
    for (long pid : noted())
      if (pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

struct Hang {
  std::string what;
  std::string tool;  // the fake on PATH that hangs
  bool ignores_term;
  // Called inside the loop, once the fake is in place, and given the scripts folder that exists
  // only at run time.
  std::function<std::string(const fs::path& scripts)> call;  // the error text
  std::string error;
};

template <class T>
std::string error_of(const Result<T>& r) {
  // Success becomes a text too, so a call that wrongly succeeds shows up as a plain mismatch with
  // the expected error.
  return r ? std::string("no error") : r.error();
}

TEST_F(HangingHelpers, EachIsEndedWithItsTreeAtItsLimitAndSaysSo) {
  const WifiLimits limits{LIMIT, LIMIT, LIMIT};
  const std::string nmcli = "The Wi-Fi tool (nmcli) did not answer within 0.5 seconds and was stopped.";
  const std::vector<Hang> cases = {
      {"scan", "nmcli", false, [&](const fs::path&) { return error_of(make_nmcli_wifi(limits)->scan()); },
       "Failed to scan WiFi: " + nmcli},
      {"current network", "nmcli", false, [&](const fs::path&) { return error_of(make_nmcli_wifi(limits)->current()); },
       "Failed to get current WiFi: " + nmcli},
      {"join", "nmcli", true,
       [&](const fs::path&) { return error_of(make_nmcli_wifi(limits)->connect("Home", "pw", std::nullopt)); },
       "Failed to connect to WiFi: " + nmcli},
      {"leave", "nmcli", false, [&](const fs::path&) { return error_of(make_nmcli_wifi(limits)->disconnect()); },
       "Failed to disconnect from WiFi: " + nmcli},
      {"access point check", "nmcli", false, [&](const fs::path&) { return error_of(is_access_point_active(LIMIT)); },
       "Failed to check if access point is active: " + nmcli},
      {"access point on", "sudo", false,
       [&](const fs::path& dir) {
         return error_of(set_access_point("AP", "pw 12345", dir, dir, {LIMIT, {}}));
       },
       "The network switch program (set_access_point.py) did not answer within 0.5 seconds and was stopped."},
      {"access point off", "sudo", true,
       [&](const fs::path& dir) {
         return error_of(set_wifi("Home", dir, dir, {LIMIT, {}}));
       },
       "The network switch program (set_wifi.py) did not answer within 0.5 seconds and was stopped."},
      {"system password", "sudo", false,
       [&](const fs::path&) { return error_of(set_system_password("", "long enough 1", LIMIT)); },
       "Failed to set password: The password tool (sudo chpasswd) did not answer within 0.5 seconds and was "
       "stopped."},
  };
  // The fake sudo hangs without looking at its arguments, so the content of these two scripts is
  // never run.
  write_file(scripts() / "set_access_point.py", "echo never\n");
  write_file(scripts() / "set_wifi.py", "echo never\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fakes append to this file; pids kept from the case before would make the count below
    // four instead of two.
    fs::remove(pids());
    // Both names are cleared so that each case has just its own fake in the folder.
    fs::remove(bin() / "nmcli");
    fs::remove(bin() / "sudo");
    fake_tool(c.tool, hang(c.ignores_term));
    testing::internal::CaptureStdout();
    const std::string error = c.call(scripts());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.error);
    const auto left = noted();
    // Stops here if the fake did not note its pids, since the next check reads both entries.
    ASSERT_EQ(left.size(), 2u) << "the fake never started";
    // Polled, because a killed process may take a moment to disappear after the call has returned.
    EXPECT_TRUE(eventually([&] { return !pid_alive(left[0]) && !pid_alive(left[1]); }))
        << "the helper's tree outlived its limit";
  }
}

TEST_F(HangingHelpers, ACancelEndsAJoinAndItsTree) {
  fake_tool("nmcli", hang());
  std::stop_source cancel;
  // The join blocks this thread, so the cancel comes from another. It waits for both pids, which
  // makes the cancel hit a running tool and not one still to be started.
  std::thread canceller([&] {
    if (eventually([&] { return noted().size() == 2; })) cancel.request_stop();
  });
  testing::internal::CaptureStdout();
  const auto r = make_nmcli_wifi()->connect("Home", "pw", std::nullopt, cancel.get_token());
  testing::internal::GetCapturedStdout();
  // The thread uses the stop source and the fixture by reference, so it must end before they go.
  canceller.join();
  EXPECT_EQ(error_of(r), "Failed to connect to WiFi: The Wi-Fi tool (nmcli) was stopped by Cancel.");
  const auto left = noted();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(eventually([&] { return !pid_alive(left[0]) && !pid_alive(left[1]); }));
}

TEST_F(HangingHelpers, TheBatteryReaderIsEndedAtItsLimitAndSaysSo) {
  const fs::path project = home.root() / "project";
  // The reader is run from this path under the project root, so the hanging script is written
  // there and not into the fake tools folder.
  const fs::path reader = project / "modules" / "lerobot-pelmor" / ".venv" / "bin" / "tandrell-battery";
  fs::create_directories(reader.parent_path());
  env.set("TANDRELL_PROJECT_ROOT", project.string());
  write_file(reader, "#!/bin/sh\n" + hang());
  ::chmod(reader.c_str(), 0755);
  SystemBatteryCache cache;
  // Set before the first read, because that read starts the reader.
  cache.reader_limit = LIMIT;
  testing::internal::CaptureStderr();
  // Starts as an error with an empty text, only to have a value before the first poll.
  Result<records::BatteryData> r = std::unexpected(std::string());
  EXPECT_TRUE(eventually([&] {
    // Each call may wait 100 ms, well short of the reader's 500 ms, so early calls can give the
    // not-yet answer; polling goes on until a different error comes. A successful reading would
    // not end the wait.
    r = read_battery_data(directory::BaseDir(), cache, 100ms);
    return !r && r.error() != "Battery reader has not answered yet";
  }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error_of(r), "The battery reader (tandrell-battery) did not answer within 0.5 seconds and was stopped.");
  const auto left = noted();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(eventually([&] { return !pid_alive(left[0]) && !pid_alive(left[1]); }));
}

// The unit changes to minutes only where the example is a whole number of them: 90 s stays "90
// seconds", while 900 s reads "15 minutes". One is singular, and a part of a second is kept as a
// decimal.
TEST(ToolLimitTexts, LimitsReadAsTheOwnerSaysThem) {
  EXPECT_EQ(limit_text(1s), "1 second");
  EXPECT_EQ(limit_text(30s), "30 seconds");
  EXPECT_EQ(limit_text(90s), "90 seconds");
  EXPECT_EQ(limit_text(1500ms), "1.5 seconds");
  EXPECT_EQ(limit_text(std::chrono::minutes(15)), "15 minutes");
}

}  // namespace
}  // namespace pelmor::test
