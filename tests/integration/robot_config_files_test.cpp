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
  changed["follower_arms"] = json::object();
  EXPECT_EQ(box.call("write_config", {{"nickname", "bot"}, {"config", changed}})["ok"], nullptr);
  EXPECT_EQ(box.call("read_config", {{"nickname", "bot"}})["ok"], changed);

  EXPECT_EQ(box.call("write_config", {{"nickname", "bot"}, {"config", {{"leader_arms", json::object()}}}})["err"],
            "invalid args `config` for command `write_config`: missing field `follower_arms`");
  EXPECT_EQ(box.call("write_remote_config", {{"nickname", "bot"}, {"config", {{"remote_ip", 1}}}})["err"],
            "invalid args `config` for command `write_remote_config`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(box.call("read_config", {{"nickname", " "}})["err"], "nickname cannot be empty");

  RobotConfigSandbox::write(box.cache() / "bot" / "remote_config.json", "{\"remote_port\": 22}");
  auto recreated = box.call("read_remote_config", {{"nickname", "bot"}});
  EXPECT_EQ(recreated["ok"]["remote_port"], "22");
  EXPECT_NE(box.last_stderr().find("is unreadable (Failed to parse config file: "), std::string::npos)
      << box.last_stderr();

  auto first = box.call("read_calibration", {{"robotType", "so100"}, {"nickname", "bot"}});
  EXPECT_EQ(first["ok"], json::parse("[{},true]"));
  json cal = {
      {"shoulder", {{"id", 1}, {"drive_mode", 0}, {"homing_offset", -2048}, {"range_min", 0}, {"range_max", 4095}}}};
  EXPECT_EQ(box.call("write_calibration", {{"robotType", "so100"}, {"nickname", "bot"}, {"calibration", cal}})["ok"],
            nullptr);
  EXPECT_EQ(box.call("read_calibration", {{"robotType", "so100"}, {"nickname", "bot"}})["ok"], json({cal, true}));
  EXPECT_TRUE(box.call("get_calibration_modified_at", {{"robotType", "so100"}, {"nickname", "bot"}})["ok"]
                  .is_number_unsigned());
  EXPECT_EQ(box.call("get_calibration_modified_at", {{"robotType", "so100"}, {"nickname", "nobody"}})["ok"], nullptr);
  EXPECT_EQ(box.call("read_calibration", {{"robotType", ".."}, {"nickname", "bot"}})["err"],
            "Invalid robot_type: relative path segment is not allowed");

  auto status = box.call("desktop_get_teleop_calibration_status",
                         {{"config", {{"nickname", "bot"}, {"teleop_type", "bi_tandrell_leader"}}}});
  EXPECT_EQ(status["ok"]["isCalibrated"], false);
  EXPECT_EQ(status["ok"]["calibrationPath"],
            (box.cache() / "calibration" / "teleoperators" / "tandrell_leader").string());
  EXPECT_EQ(box.call("desktop_get_teleop_calibration_status", {{"config", {{"nickname", "bot"}}}})["err"],
            "invalid args `config` for command `desktop_get_teleop_calibration_status`: missing field `teleop_type`");
}

}  // namespace
}  // namespace pelmor::test
