/*
 * Pins down how a robot's config, remote config and calibration files are created, parsed, refused
 * and dated, down to exact texts and error messages. Each test runs on its own fixture; the
 * functions under test take names rather than paths, and the tests look at the resulting files
 * under the cache folder directly. Several tests plant a text, read it through the service, then
 * compare both the result and what is left on disk. The kinds differ on a bad text: config and
 * calibration reads fail and leave it alone, while a remote config is set aside and replaced by
 * defaults.
 */
#include <utime.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "modules/configuration/services/calibration_files.hpp"
#include "modules/configuration/services/calibration_status.hpp"
#include "modules/configuration/services/config_files.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::configuration {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

std::size_t line_count(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// Compared byte for byte, so member order, two-space indent and the absent final line feed all
// count.
const std::string DEFAULT_REMOTE_TEXT =
    "{\n  \"remote_ip\": \"\",\n  \"remote_port\": \"22\",\n  \"left_arm_port\": \"COM3\",\n"
    "  \"right_arm_port\": \"COM8\",\n  \"keyboard\": \"keyboard\",\n  \"fps\": 30,\n  \"display_data\": false,\n"
    "  \"record_rollout_data\": true\n}";

class RobotFiles : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so home has to stay above cache, whose path is
  // built from it.
  test::TempHome home;
  fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
};

TEST_F(RobotFiles, MissingFilesAreCreatedWithDefaults) {
  // The blanks around the name are dropped: the file appears under bot, and the later read of
  // "bot" finds it.
  auto config = read_config_file(" bot ");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, records::default_config());
  const std::string config_text = read_file(cache / "bot" / "config.json");
  EXPECT_EQ(line_count(config_text), 22u);
  EXPECT_EQ(config_text.back(), '}');
  EXPECT_NE(config_text.find("\"port\": \"COM18\""), std::string::npos);
  EXPECT_EQ(read_config_file("bot").value(), *config);

  auto remote = read_remote_config_file("bot");
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(*remote, records::default_remote_config());
  EXPECT_EQ(read_file(cache / "bot" / "remote_config.json"), DEFAULT_REMOTE_TEXT);

  auto calibration = read_calibration_file("tandrell", "bot");
  ASSERT_TRUE(calibration) << calibration.error();
  EXPECT_TRUE(calibration->motors.empty());
  EXPECT_EQ(read_file(cache / "calibration" / "robots" / "tandrell" / "bot.json"), "{}");
}

TEST_F(RobotFiles, PathChecks) {
  struct Case {
    std::string nickname, error;
  };
  const std::vector<Case> cases = {
      {"  ", "nickname cannot be empty"},
      {"..", "Invalid nickname: relative path segment is not allowed"},
      {"a\\b", "Invalid nickname: path separators and null bytes are not allowed"},
      {"a:b", "Invalid nickname: ':' is not allowed in path segments"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_config_file(c.nickname).error(), c.error);
    EXPECT_EQ(read_remote_config_file(c.nickname).error(), c.error);
    EXPECT_EQ(write_remote_config_file(c.nickname, {}).error(), c.error);
  }
  // None of the refused names may leave a folder behind; this has to run before the write at the
  // end of the test, which creates the cache.
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(read_calibration_file(" ", "bot").error(), "robot_type cannot be empty");
  EXPECT_EQ(read_calibration_file("..", "bot").error(), "Invalid robot_type: relative path segment is not allowed");
  // The nickname is checked by the nickname rules before it makes the file name; the texts name the file.
  EXPECT_EQ(read_calibration_file("t", "a/b").error(),
            "Invalid filename: path separators and null bytes are not allowed");
  EXPECT_EQ(read_calibration_file("t", "a:b").error(), "Invalid filename: ':' is not allowed in path segments");
  EXPECT_EQ(read_calibration_file("t", "..").error(), "Invalid filename: relative path segment is not allowed");
  EXPECT_EQ(read_calibration_file("t", "a\nb").error(), "Invalid filename: control characters are not allowed");
  EXPECT_EQ(read_calibration_file("t", " ").error(), "filename cannot be empty");
  // Only the whole file name is trimmed.
  ASSERT_TRUE(write_calibration_file("t", "bot ", {}));
  // The name becomes "bot .json", where the blank is no longer at an end and so survives trimming.
  EXPECT_TRUE(fs::exists(cache / "calibration" / "robots" / "t" / "bot .json"));
}

TEST_F(RobotFiles, ConfigTextCases) {
  const fs::path file = cache / "bot" / "config.json";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string error_part;
  };
  // Unknown members and trailing white space pass, while a missing member, a fraction such as 30.0
  // for a whole number, or text after the object fails.
  const std::vector<Case> cases = {
      {"trailing line feed",
       R"({"leader_arms":{},"follower_arms":{},"cameras":{}})"
       "\n",
       true, ""},
      {"extra key", R"({"leader_arms":{},"follower_arms":{},"cameras":{},"x":[1,{"y":2}]})", true, ""},
      {"missing cameras", R"({"leader_arms":{},"follower_arms":{}})", false, "missing field `cameras`"},
      {"trailing text", R"({"leader_arms":{},"follower_arms":{},"cameras":{}}x)", false, "trailing characters"},
      {"byte order mark", "\xEF\xBB\xBF{}", false, "expected value at line 1 column 1"},
      {"empty", "", false, "EOF while parsing a value at line 1 column 0"},
      {"fraction",
       R"({"leader_arms":{},"follower_arms":{},"cameras":{"c":{"type":"o","camera_index":0,"fps":30.0,"width":1,"height":1,"color_mode":"rgb"}}})",
       false, "floating point `30.0`"},
      {"not UTF-8", "{\"leader_arms\":{\"\xFF\":{}}}", false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto r = read_config_file("bot");
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    // error() is read only if the read did fail, so an unexpected success is reported by the check
    // above and not by touching an absent error.
    if (!c.ok && !r) {
      // Bad UTF-8 is a failure to read, not to parse, so the parse prefix is not asked of it.
      if (c.error_part != "stream did not contain valid UTF-8") {
        EXPECT_TRUE(r.error().starts_with("Failed to parse config file: ")) << c.what << ": " << r.error();
      }
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    }
    EXPECT_EQ(read_file(file), c.text) << c.what << ": a read never rewrites an existing config.json";
  }
}

TEST_F(RobotFiles, UnreadableRemoteConfigIsKeptAsideAndRecreated) {
  const fs::path file = cache / "bot" / "remote_config.json";
  // In turn: a port given as a number, a switch that is null instead of absent, and a byte order
  // mark before the object.
  const std::vector<std::string> broken = {
      R"({"remote_ip":"10.0.0.2","remote_port":22,"left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30})",
      R"({"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30,"display_data":null})",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& text : broken) {
    // Clears the copy set aside in the previous round, since exactly one is expected below.
    fs::remove_all(cache / "bot");
    write_file(file, text);
    testing::internal::CaptureStderr();
    auto r = read_remote_config_file("bot");
    // The capture ends before the assertions, because a failing ASSERT returns from the test and
    // would leave stderr captured.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, records::default_remote_config());
    EXPECT_EQ(read_file(file), DEFAULT_REMOTE_TEXT);
    EXPECT_TRUE(
        err.starts_with("Remote config at '" + file.string() + "' is unreadable (Failed to parse config file: "))
        << err;
    EXPECT_TRUE(err.ends_with("). Recreating it with defaults.\n")) << err;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(cache / "bot")) {
      if (e.path().filename().string().starts_with("remote_config.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside.front()), text) << "the broken file is kept, not lost";
  }
  // Absent switches read as their defaults; present ones are taken.
  write_file(file,
             R"({"remote_ip":"1","remote_port":"2","left_arm_port":"3","right_arm_port":"4","keyboard":"5","fps":0})");
  auto partial = read_remote_config_file("bot").value();
  EXPECT_FALSE(partial.display_data);
  EXPECT_TRUE(partial.record_rollout_data);
  // A zero is a present value and is kept, not replaced by the default 30.
  EXPECT_EQ(partial.fps, 0u);
}

TEST_F(RobotFiles, RemoteConfigThatIsAFolderCannotBeRecreated) {
  // A folder at the file's path defeats both steps: it cannot be read as a file, and a file cannot
  // be renamed over it.
  fs::create_directories(cache / "bot" / "remote_config.json");
  testing::internal::CaptureStderr();
  auto r = read_remote_config_file("bot");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  const std::string path = (cache / "bot" / "remote_config.json").string();
  EXPECT_EQ(r.error(), "Failed to recreate unreadable remote config (Failed to read '" + path +
                           "': Is a directory (os error 21)): Failed to write '" + path +
                           "': Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(cache / "bot" / "remote_config.json"));
}

TEST_F(RobotFiles, RoundTrips) {
  records::Config config;
  config.leader_arms["left"] = {"/dev/ttyACM0"};
  config.cameras["wrist"] = {"opencv", 2, 15, 320, 240, "bgr"};
  ASSERT_TRUE(write_config_file("bot", config));
  EXPECT_EQ(read_config_file("bot").value(), config);

  // Both switches are the opposite of their defaults (false and true), so a value lost on the way
  // would show.
  records::RemoteConfig remote{"10.0.0.9", "2222", "", "", "kbd", 0, true, false};
  ASSERT_TRUE(write_remote_config_file("bot", remote));
  EXPECT_EQ(read_remote_config_file("bot").value(), remote);

  records::Calibration calibration;
  calibration.motors["shoulder"] = {1, 0, -2048, 0, 4095};
  // 4294967295 is the largest 32-bit unsigned value; one more is refused in CalibrationTextCases.
  calibration.motors["wrist"] = {2, 1, 7, 10, 4294967295u};
  ASSERT_TRUE(write_calibration_file("tandrell", "bot", calibration));
  EXPECT_EQ(read_calibration_file("tandrell", "bot").value(), calibration);
  const std::string text = read_file(cache / "calibration" / "robots" / "tandrell" / "bot.json");
  EXPECT_NE(text.find("\n  \"shoulder\": {\n    \"id\": 1,\n    \"drive_mode\": 0,\n    \"homing_offset\": -2048,"),
            std::string::npos)
      << text;
}

TEST_F(RobotFiles, CalibrationTextCases) {
  const fs::path file = cache / "calibration" / "robots" / "t" / "bot.json";
  // Four of a motor's five members, without braces, so that a case can close the object at once or
  // add range_max first.
  const std::string m = R"("id":1,"drive_mode":0,"homing_offset":-2048,"range_min":0)";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string error_part;
  };
  // The array form lists id, drive_mode, homing_offset, range_min and range_max in that order:
  // [1,0,-5,0,9] has an offset of -5, which may be negative, while an id of -1 may not.
  const std::vector<Case> cases = {
      {"trailing line feed", "{}\n", true, ""},
      {"array form", R"({"a":[1,0,-5,0,9]})", true, ""},
      {"extra member", "{\"a\":{" + m + ",\"range_max\":9,\"x\":1}}", true, ""},
      {"missing range_max", "{\"a\":{" + m + "}}", false, "missing field `range_max`"},
      {"negative id", R"({"a":[-1,0,0,0,9]})", false, "integer `-1`"},
      {"beyond 32 bits", R"({"a":[1,0,0,0,4294967296]})", false, "integer `4294967296`"},
      {"fraction", R"({"a":[1,1.5,0,0,9]})", false, "floating point `1.5`"},
      {"four values", R"({"a":[1,0,0,0]})", false, "invalid length 4"},
      {"trailing text", "{}x", false, "trailing characters"},
      {"byte order mark", "\xEF\xBB\xBF{}", false, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto r = read_calibration_file("t", "bot");
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error());
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().starts_with("Failed to parse calibration file: ")) << c.what << ": " << r.error();
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    }
    EXPECT_EQ(read_file(file), c.text) << c.what;
  }
}

TEST_F(RobotFiles, ModificationTimesAndLeaderArmStatus) {
  // A missing file is a success holding no time, not an error, hence the two value() calls further
  // down: the first opens the result, the second the optional.
  EXPECT_EQ(get_calibration_file_modified_at("t", "bot").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(cache / "calibration")) << "asking for the time creates nothing";
  ASSERT_TRUE(write_calibration_file("t", "bot", {}));
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto ms = get_calibration_file_modified_at("t", "bot").value().value();
  // One second of slack either way; adding it on one side of each comparison avoids an unsigned
  // subtraction that could wrap below zero.
  EXPECT_LE(ms, now_ms + 1000);
  EXPECT_GE(ms + 1000, now_ms);

  const fs::path folder = cache / "calibration" / "teleoperators" / "tandrell_leader";
  auto none = get_desktop_teleop_calibration_status().value();
  EXPECT_FALSE(none.isCalibrated || none.leftCalibrated || none.rightCalibrated);
  EXPECT_EQ(none.modifiedAt, std::nullopt);
  // The path is reported even though the folder does not exist yet.
  EXPECT_EQ(none.calibrationPath, folder.string());

  // Sets access and modification time to whole seconds since 1970, so the expected milliseconds
  // are exact: 1700000000 becomes 1700000000000.
  auto set_mtime = [](const fs::path& p, time_t sec) {
    struct utimbuf t {
      sec, sec
    };
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  };
  write_file(folder / "tandrell_right.json", "{}");
  set_mtime(folder / "tandrell_right.json", 1700000000);
  auto right = get_desktop_teleop_calibration_status().value();
  // One arm alone is not enough for isCalibrated, yet its time is already reported.
  EXPECT_FALSE(right.isCalibrated);
  EXPECT_FALSE(right.leftCalibrated);
  EXPECT_TRUE(right.rightCalibrated);
  EXPECT_EQ(right.modifiedAt, 1700000000000u);
  write_file(folder / "tandrell_left.json", "{}");
  set_mtime(folder / "tandrell_left.json", 1700000500);
  auto both = get_desktop_teleop_calibration_status().value();
  EXPECT_TRUE(both.isCalibrated);
  // The left file is 500 seconds newer than the right one, and the newer time is given.
  EXPECT_EQ(both.modifiedAt, 1700000500000u);
  // Ten seconds before 1970 is refused as a modification time, and the whole status fails although
  // the right file's time is still valid.
  set_mtime(folder / "tandrell_left.json", -10);
  EXPECT_EQ(get_desktop_teleop_calibration_status().error(), "second time provided was later than self");
}

}  // namespace
}  // namespace pelmor::configuration
