/*
 * Runs the configuration and calibration commands against files in a temporary home and compares
 * their answers, refusals included. Each test owns one sandbox, and later steps build on files
 * that earlier ones left there, so the order of calls matters. The first test covers single reads
 * and writes; the second uses the single read as the yardstick for the list command. Checks on
 * stderr must directly follow their call, because the next call replaces that text.
 */
#include <gtest/gtest.h>

#include "integration/robot_config_fixture.hpp"

namespace pelmor::test {
namespace {

using nlohmann::json;

TEST(RobotFileCommands, ReadWriteAndErrors) {
  RobotConfigSandbox box;
  auto config = box.call("read_config", {{"nickname", "bot"}});
  ASSERT_TRUE(config.contains("ok")) << config;
  EXPECT_EQ(config["ok"]["leader_arms"]["main"]["port"], "COM18");
  EXPECT_EQ(config["ok"]["cameras"]["main"]["width"], 640);
  json changed = config["ok"];
  // An empty object still counts as the field being present, so this write succeeds, while the
  // write below that leaves `follower_arms` out is refused. Success is answered with a bare null,
  // so the read that follows is what shows the change was stored.
  changed["follower_arms"] = json::object();
  EXPECT_EQ(box.call("write_config", {{"nickname", "bot"}, {"config", changed}})["ok"], nullptr);
  EXPECT_EQ(box.call("read_config", {{"nickname", "bot"}})["ok"], changed);

  EXPECT_EQ(box.call("write_config", {{"nickname", "bot"}, {"config", {{"leader_arms", json::object()}}}})["err"],
            "invalid args `config` for command `write_config`: missing field `follower_arms`");
  EXPECT_EQ(box.call("write_remote_config", {{"nickname", "bot"}, {"config", {{"remote_ip", 1}}}})["err"],
            "invalid args `config` for command `write_remote_config`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(box.call("read_config", {{"nickname", " "}})["err"], "nickname cannot be empty");

  // The number 22 does not fit a field that holds a string, so the file counts as unreadable.
  // Getting the string "22" back shows that defaults replaced it, since json treats 22 and "22" as
  // unequal.
  RobotConfigSandbox::write(box.cache() / "bot" / "remote_config.json", "{\"remote_port\": 22}");
  auto recreated = box.call("read_remote_config", {{"nickname", "bot"}});
  EXPECT_EQ(recreated["ok"]["remote_port"], "22");
  EXPECT_NE(box.last_stderr().find("is unreadable (Failed to parse config file: "), std::string::npos)
      << box.last_stderr();

  auto first = box.call("read_calibration", {{"robotType", "tandrell"}, {"nickname", "bot"}});
  EXPECT_EQ(first["ok"], json::parse("[{},true]"));
  json cal = {
      {"shoulder", {{"id", 1}, {"drive_mode", 0}, {"homing_offset", -2048}, {"range_min", 0}, {"range_max", 4095}}}};
  EXPECT_EQ(box.call("write_calibration", {{"robotType", "tandrell"}, {"nickname", "bot"}, {"calibration", cal}})["ok"],
            nullptr);
  EXPECT_EQ(box.call("read_calibration", {{"robotType", "tandrell"}, {"nickname", "bot"}})["ok"], json({cal, true}));
  // Parsed JSON integers are unsigned only when not negative, so text, a fraction or a negative
  // time fails here. A nickname with no calibration answers null instead of an error.
  EXPECT_TRUE(box.call("get_calibration_modified_at", {{"robotType", "tandrell"}, {"nickname", "bot"}})["ok"]
                  .is_number_unsigned());
  EXPECT_EQ(box.call("get_calibration_modified_at", {{"robotType", "tandrell"}, {"nickname", "nobody"}})["ok"],
            nullptr);
  EXPECT_EQ(box.call("read_calibration", {{"robotType", ".."}, {"nickname", "bot"}})["err"],
            "Invalid robot_type: relative path segment is not allowed");

  // The folder in the answer is `tandrell_leader`, without the `bi_` of the requested type. The
  // calibration stored above belongs to a robot type, so it does not make this teleoperator
  // calibrated.
  auto status = box.call("desktop_get_teleop_calibration_status",
                         {{"config", {{"nickname", "bot"}, {"teleop_type", "bi_tandrell_leader"}}}});
  EXPECT_EQ(status["ok"]["isCalibrated"], false);
  EXPECT_EQ(status["ok"]["calibrationPath"],
            (box.cache() / "calibration" / "teleoperators" / "tandrell_leader").string());
  EXPECT_EQ(box.call("desktop_get_teleop_calibration_status", {{"config", {{"nickname", "bot"}}}})["err"],
            "invalid args `config` for command `desktop_get_teleop_calibration_status`: missing field `teleop_type`");
}

// The list answers, entry by entry and in order, what the single read answers for each nickname:
// the same settings, the same files created or set aside, the same refusals, one bad nickname
// failing only its own entry.
TEST(RobotFileCommands, RemoteConfigListAnswersAsTheSingleReads) {
  RobotConfigSandbox box;
  json saved = box.call("read_remote_config", {{"nickname", "saved"}})["ok"];
  saved["remote_ip"] = "10.0.0.7";
  ASSERT_EQ(box.call("write_remote_config", {{"nickname", "saved"}, {"config", saved}})["ok"], nullptr);
  RobotConfigSandbox::write(box.cache() / "broken" / "remote_config.json", "{\"remote_port\": 22}");

  // Positions matter below: 2 is the unreadable file, 3, 4 and 6 are refused names, 5 is one byte
  // over the limit of 204, and 7 repeats 0 to show that a duplicate gets its own entry.
  const std::vector<std::string> nicknames{"saved",     "fresh", "broken", " ", "settings", std::string(205, 'n'),
                                           "a\x1b[2Jb", "saved"};
  const json list = box.call("read_remote_config_list", {{"nicknames", nicknames}});
  ASSERT_TRUE(list.contains("ok")) << list;
  ASSERT_EQ(list["ok"].size(), nicknames.size()) << list;
  EXPECT_EQ(list["ok"][0]["config"], saved);
  EXPECT_EQ(list["ok"][1]["config"]["remote_port"], "22");
  EXPECT_TRUE(std::filesystem::exists(box.cache() / "fresh" / "remote_config.json"))
      << "created as the single read does";
  EXPECT_EQ(list["ok"][2]["config"]["remote_port"], "22") << "an unreadable file is recreated with the defaults";
  EXPECT_NE(box.last_stderr().find("is unreadable (Failed to parse config file: "), std::string::npos)
      << box.last_stderr();
  EXPECT_EQ(list["ok"][5]["error"], "The request field `nickname` is too long: 205 bytes, at most 204.");
  for (std::size_t i = 0; i < nicknames.size(); ++i) {
    const json& entry = list["ok"][i];
    EXPECT_EQ(entry["nickname"], nicknames[i]);
    // Read again one by one: every file is there now, so each answers what the list did.
    const json single = box.call("read_remote_config", {{"nickname", nicknames[i]}});
    // A list entry carries both keys, with null in the one that does not apply, whereas a single
    // answer is told apart by having `ok` or not.
    if (single.contains("ok")) {
      EXPECT_EQ(entry["config"], single["ok"]) << nicknames[i];
      EXPECT_EQ(entry["error"], nullptr) << nicknames[i];
    } else {
      EXPECT_EQ(entry["config"], nullptr) << nicknames[i];
      EXPECT_EQ(entry["error"], single["err"]) << nicknames[i];
    }
  }
  // The loop would also pass if both commands accepted these names, so their refusal is checked on
  // its own.
  for (std::size_t i : {3u, 4u, 6u}) EXPECT_TRUE(list["ok"][i]["error"].is_string()) << nicknames[i];

  EXPECT_EQ(box.call("read_remote_config_list", {{"nicknames", json::array()}})["ok"], json::array());
  EXPECT_EQ(box.call("read_remote_config_list", {{"nicknames", "saved"}})["err"],
            "invalid args `nicknames` for command `read_remote_config_list`: invalid type: string \"saved\", expected "
            "a sequence");
  EXPECT_EQ(box.call("read_remote_config_list", json::object())["err"],
            "invalid args `nicknames` for command `read_remote_config_list`: command read_remote_config_list missing "
            "required key nicknames");
}

}  // namespace
}  // namespace pelmor::test
