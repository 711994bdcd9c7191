// System information (address choice on ipconfig samples, battery fallback), the system password
// through a fake sudo, and the SSH-password marker.
#include "modules/settings/services/system_info.hpp"

#include "settings/settings_fixture.hpp"
#include "support/eventually.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::settings;
namespace fs = std::filesystem;

TEST(IpconfigOutput, CandidatesAndChoice) {
  const std::string sample =
      "Windows IP Configuration\r\n\r\nEthernet adapter Ethernet:\r\n"
      "   Autoconfiguration IPv4 Address. . : 169.254.3.4\r\n   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n"
      "Wireless LAN adapter Wi-Fi:\r\n   IPv4 Address. . . . . . . . . . . : 10.0.0.5(Preferred) \r\n"
      "   IPv4 Address. . . . . . . . . . . : 10.0.0.6:x\r\n   IPv4 Address without colon\r\n";
  const auto c = ipconfig_candidates(sample);
  EXPECT_EQ(c, (std::vector<std::string>{"169.254.3.4", "10.0.0.5(Preferred)", "10.0.0.6"}));
  EXPECT_EQ(choose_ip_address(c), "10.0.0.6");
  EXPECT_EQ(choose_ip_address({"8.8.8.8", "169.254.0.1"}), "8.8.8.8");
  EXPECT_EQ(choose_ip_address({}), "Disconnected");
  // The 172 rows stand on both sides of the private range 172.16 to 172.31. The others pin the
  // parsing: exactly four parts, each at most 255, a leading plus accepted, a minus or trailing
  // text refused.
  const std::vector<std::pair<std::string, bool>> priv = {
      {"172.32.0.1", false}, {"172.15.0.1", false}, {"172.16.0.1", true},  {"172.31.255.255", true},
      {"192.168.1.1", true}, {"10.1.2.3", true},    {"+10.1.2.3", true},   {"10.1.2.256", false},
      {"-10.1.2.3", false},  {"10.1.2", false},     {"10.1.2.3.4", false}, {"10.0.0.5 (x)", false}};
  for (const auto& [ip, want] : priv) EXPECT_EQ(is_private_ipv4(ip), want) << ip;
}

class SystemCommands : public SettingsFixture {};

// The system information once the battery reader has answered (a slow start of the reader on a
// busy machine first gives the not-yet answer).
records::SystemInfo settled_info(SystemBatteryCache& battery) {
  // Holds the last answer collected, so the caller still gets one when the wait runs out and the
  // expectation fails.
  records::SystemInfo info;
  EXPECT_TRUE(eventually([&] {
    info = collect_system_info(directory::BaseDir(), battery);
    // An empty error also differs from this text, so a good reading ends the wait just as a final
    // error does.
    return info.battery_data.error != std::optional<std::string>("Battery reader has not answered yet");
  }));
  return info;
}

TEST_F(SystemCommands, MissingBatteryProgramStillAnswers) {
  // The project root names a folder that does not exist, so there is no reader program to start.
  env.set("TANDRELL_PROJECT_ROOT", (home.root() / "nowhere").string());
  testing::internal::CaptureStderr();
  SystemBatteryCache battery;
  const auto info = settled_info(battery);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(info.temperature, "Unknown");
  EXPECT_FALSE(info.ip_address.empty());
  // -1 stands for "no reading" in the numeric fields; the reason is in the error.
  EXPECT_EQ(info.battery_data.voltage, -1.0);
  EXPECT_EQ(info.battery_data.state_of_charge, -1);
  ASSERT_TRUE(info.battery_data.error);
  EXPECT_TRUE(err.starts_with("Failed to read battery data: ")) << err;
}

// A reader that fails says why in its own words: its first error line follows the status.
TEST_F(SystemCommands, AFailingBatteryReaderIsReportedWithItsFirstErrorLine) {
  const fs::path project = home.root() / "project";
  // The reader is looked up at this fixed place under the project root, not on PATH, so fake_tool
  // cannot supply it.
  const fs::path scripts = project / "modules" / "lerobot-pelmor" / ".venv" / "bin";
  fs::create_directories(scripts);
  env.set("TANDRELL_PROJECT_ROOT", project.string());
  // The first script writes a blank line, then an indented message ending in a carriage return,
  // then a traceback; only the trimmed message may follow the status. The second writes nothing,
  // so the text ends at the status without a dangling ". ".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"printf '  \\n  I2C bus 1 not found\\r\\nTraceback (most recent call last):\\n' >&2; exit 1\n",
       "Battery reader failed with status: exit code: 1. I2C bus 1 not found"},
      {"exit 3\n", "Battery reader failed with status: exit code: 3"},
  };
  for (const auto& [body, expected] : cases) {
    write_file(scripts / "tandrell-battery", "#!/bin/sh\n" + body);
    ::chmod((scripts / "tandrell-battery").c_str(), 0755);
    testing::internal::CaptureStderr();
    // A new cache for each script, so the answer of the script before cannot stand in for this
    // one.
    SystemBatteryCache battery;
    const auto info = settled_info(battery);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(info.battery_data.error) << body;
    EXPECT_EQ(*info.battery_data.error, expected);
  }
}

// A reader that hangs holds neither the address nor the caller: the answer comes without its
// reading, and the reading, once the reader gives it, is the next answer's.
TEST_F(SystemCommands, AHangingBatteryReaderDoesNotHoldTheSystemInformation) {
  const fs::path project = home.root() / "project";
  const fs::path scripts = project / "modules" / "lerobot-pelmor" / ".venv" / "bin";
  // The reader loops until this file exists, which lets the test decide when the reading arrives
  // instead of relying on a sleep.
  const fs::path gate = home.root() / "gate";
  fs::create_directories(scripts);
  env.set("TANDRELL_PROJECT_ROOT", project.string());
  write_file(scripts / "tandrell-battery",
             "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                 "' ]; do sleep 0.02; done\n"
                 "echo '{\"voltage\":12.5,\"current_a\":-0.4,\"remaining_capacity_ah\":2,\"max_capacity_ah\":4,"
                 "\"state_of_charge\":55,\"max_error\":1,\"error\":null}'\n");
  ::chmod((scripts / "tandrell-battery").c_str(), 0755);
  testing::internal::CaptureStderr();
  SystemBatteryCache battery;
  // Called once and directly: settled_info would wait past the very answer this test is about.
  const auto first = collect_system_info(directory::BaseDir(), battery);
  // Answered while the reader still waits on its gate.
  EXPECT_FALSE(fs::exists(gate));
  EXPECT_FALSE(first.ip_address.empty());
  ASSERT_TRUE(first.battery_data.error);
  EXPECT_EQ(*first.battery_data.error, "Battery reader has not answered yet");
  // Opens the gate; the waiting script now prints its reading and ends.
  write_file(gate, "");
  std::optional<records::SystemInfo> later;
  // The same cache is passed again, because the reading of the reader started by the first call
  // has to turn up in a later answer.
  EXPECT_TRUE(eventually([&] {
    later = collect_system_info(directory::BaseDir(), battery);
    return later->battery_data.state_of_charge == 55;
  }));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(later->battery_data.error);
}

TEST_F(SystemCommands, PasswordChecksThenChpasswdOnStandardInput) {
  fake_tool("sudo", recorder_body());
  // Three spaces are reported as empty rather than as too short, so the blank check comes before
  // the length check.
  EXPECT_EQ(set_system_password("unknown", "   ").error(), "Password cannot be empty");
  EXPECT_EQ(set_system_password("unknown", "seven77").error(), "Password must be at least 8 characters");
  // The recorder creates the log as soon as it runs, so a missing log proves that sudo was not
  // started for either refusal.
  EXPECT_FALSE(fs::exists(log()));
  // "new pass" is exactly 8 characters, the shortest length accepted, and its inner space must
  // survive.
  auto r = set_system_password("unknown", "new pass");
  ASSERT_TRUE(r) << r.error();
  const std::string rec = read_file(log());
  // The arguments are just -n and chpasswd; the password comes after the --stdin-- mark. Only the
  // end of the input line is compared, which leaves the account name before the colon open.
  EXPECT_TRUE(rec.starts_with("-n\nchpasswd\n--stdin--\n")) << rec;
  EXPECT_TRUE(rec.ends_with(":new pass\n")) << rec;
  fake_tool("sudo", "echo 'sudo: a password is required' >&2; exit 1\n");
  EXPECT_EQ(set_system_password("u", "new pass!").error(), "Failed to set password: sudo: a password is required");
}

TEST_F(SystemCommands, SshPasswordMarker) {
  const fs::path marker = home.home() / ".tandrell_ssh_password_changed";
  EXPECT_EQ(ssh_password_marker_path(), marker);
  EXPECT_FALSE(read_ssh_password_changed_marker());
  // Clearing a marker that does not exist counts as success.
  ASSERT_TRUE(write_ssh_password_changed_marker(false));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(write_ssh_password_changed_marker(true));
  // Setting it twice must leave the content "true", neither failing nor appending.
  ASSERT_TRUE(write_ssh_password_changed_marker(true));
  EXPECT_EQ(read_file(marker), "true");
  EXPECT_TRUE(read_ssh_password_changed_marker());
  ASSERT_TRUE(write_ssh_password_changed_marker(false));
  EXPECT_FALSE(fs::exists(marker));
  // A directory in the marker's place still reads as changed, so being there is what counts, not
  // the content. Clearing then fails, even though the directory is empty, and gives the removal
  // error below.
  fs::create_directory(marker);
  EXPECT_TRUE(read_ssh_password_changed_marker());
  EXPECT_TRUE(write_ssh_password_changed_marker(false).error().starts_with("Failed to remove password status file: "));
}

}  // namespace
}  // namespace pelmor::test
