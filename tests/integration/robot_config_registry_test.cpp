/*
 * Exercises the robot tables through the commands: templates are found or created, owned robots
 * point at a template, and a new nickname carries the robot's files along. Rows are mostly
 * compared as whole JSON values, while key order is checked on the raw answer, which must happen
 * before the next call replaces it. The last two tests leave the usual path: one sends eight
 * requests in a single run, the other blocks the database file.
 */
#include <set>

#include <gtest/gtest.h>

#include "integration/robot_config_fixture.hpp"
#include "support/database_answers.hpp"

namespace pelmor::test {
namespace {

using nlohmann::json;

// Takes ordered_json because plain json would sort the keys and hide the written order. A null
// value has no keys and gives an empty list.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

const std::vector<std::string> OWNED_KEYS = {
    "id",         "robot_id",   "nickname",  "registration_date", "confirmation_date", "last_active_date",
    "created_at", "updated_at", "deleted_at"};

TEST(RobotRegistryCommands, TemplatesFoundOrCreated) {
  RobotConfigSandbox box;
  auto created = box.call("upsert_robot_template", {{"robotType", " tandrell "}, {"robotName", "Tandrell"}});
  ASSERT_TRUE(created.contains("ok")) << created;
  const json row = created["ok"];
  EXPECT_EQ(keys_of(box.last_ordered_value()),
            (std::vector<std::string>{"id", "name", "long_name", "description", "short_description", "image",
                                      "robot_type", "github_url", "created_at", "updated_at", "deleted_at"}));
  EXPECT_EQ(row["robot_type"], "tandrell");
  EXPECT_EQ(row["name"], "Tandrell");
  EXPECT_EQ(row["deleted_at"], nullptr);

  // The type decides when there is one: the stored row comes back unchanged, keeping the name
  // "Tandrell" over "Other". A blank or null type leaves the name to find the row.
  EXPECT_EQ(box.call("upsert_robot_template", {{"robotType", "tandrell"}, {"robotName", "Other"}})["ok"], row);
  EXPECT_EQ(box.call("upsert_robot_template", {{"robotType", " \t"}, {"robotName", "Tandrell"}})["ok"], row);
  EXPECT_EQ(box.call("upsert_robot_template", {{"robotName", "Tandrell"}, {"robotType", nullptr}})["ok"], row);
  // Types are compared with case, so "Tandrell" matches neither the type "tandrell" nor the first
  // row's name.
  auto other_case = box.call("upsert_robot_template", {{"robotType", "Tandrell"}})["ok"];
  EXPECT_NE(other_case["id"], row["id"]);
  EXPECT_EQ(other_case["name"], nullptr);
  // With neither type nor name there is nothing to match, so each such call adds a new row.
  auto blank = box.call("upsert_robot_template", json::object())["ok"];
  EXPECT_EQ(blank["robot_type"], nullptr);
  EXPECT_NE(blank["id"], box.call("upsert_robot_template", json::object())["ok"]["id"]);
  EXPECT_EQ(
      box.call("upsert_robot_template", {{"robotType", 5}})["err"],
      "invalid args `robotType` for command `upsert_robot_template`: invalid type: integer `5`, expected a string");

  EXPECT_EQ(box.call("get_robot_by_id", {{"id", row["id"]}})["ok"], row);
  // Ids are matched as given: the leading space alone makes this one unknown, and an unknown id
  // answers null rather than an error.
  EXPECT_EQ(box.call("get_robot_by_id", {{"id", " " + row["id"].get<std::string>()}})["ok"], nullptr);
  EXPECT_EQ(box.call("get_robot_by_id", json::object())["err"],
            "invalid args `id` for command `get_robot_by_id`: command get_robot_by_id missing required key id");
}

TEST(RobotRegistryCommands, OwnedRobotsAddedAndLookedUp) {
  RobotConfigSandbox box;
  const json tpl = box.call("upsert_robot_template", {{"robotType", "tandrell"}})["ok"];
  auto added = box.call("add_owned_robot", {{"request", {{"robot_id", tpl["id"]}, {"nickname", " Bot "}}}});
  ASSERT_TRUE(added.contains("ok")) << added;
  const json owned = added["ok"];
  EXPECT_EQ(keys_of(box.last_ordered_value()), OWNED_KEYS);
  // Adding keeps the spaces around a nickname, unlike the rename tested below, which trims them.
  EXPECT_EQ(owned["nickname"], " Bot ");
  for (const char* k : {"confirmation_date", "last_active_date", "created_at", "updated_at"}) {
    EXPECT_EQ(owned[k], owned["registration_date"]) << k;
  }

  auto looked_up = box.call("get_owned_robot_by_id", {{"id", owned["id"]}})["ok"];
  // Copied before the change, because the lookup answers the same nine keys with `robot` appended,
  // and the shared list must stay as it is.
  auto with_robot = OWNED_KEYS;
  with_robot.push_back("robot");
  EXPECT_EQ(keys_of(box.last_ordered_value()), with_robot);
  json expected = owned;
  expected["robot"] = tpl;
  EXPECT_EQ(looked_up, expected);
  EXPECT_EQ(box.call("get_owned_robot_by_id", {{"id", "nope"}})["ok"], nullptr);

  // The nickname repeats the stored one, spaces included. In the answers, 2067 is SQLite's
  // extended code for a unique constraint and 787, below, the one for a foreign key, so both
  // refusals come from the database itself.
  auto duplicate = box.call("add_owned_robot", {{"request", {{"robot_id", tpl["id"]}, {"nickname", " Bot "}}}});
  EXPECT_EQ(
      duplicate["err"],
      "Execution Error: error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname");
  auto no_template = box.call("add_owned_robot", {{"request", {{"robot_id", "missing"}}}});
  EXPECT_EQ(no_template["err"],
            "Execution Error: error returned from database: (code: 787) FOREIGN KEY constraint failed");
  auto unnamed = box.call("add_owned_robot", {{"request", {{"robot_id", tpl["id"]}, {"nickname", nullptr}}}})["ok"];
  EXPECT_EQ(unnamed["nickname"], nullptr);
  // The later row's id sorts after the earlier one when the two are compared as text.
  EXPECT_GT(unnamed["id"].get<std::string>(), owned["id"].get<std::string>());
  EXPECT_EQ(box.call("add_owned_robot", {{"request", {{"nickname", "x"}}}})["err"],
            "invalid args `request` for command `add_owned_robot`: missing field `robot_id`");
}

TEST(RobotRegistryCommands, NicknameChangeMovesTheRobotsFiles) {
  RobotConfigSandbox box;
  const json tpl = box.call("upsert_robot_template", {{"robotType", "tandrell"}})["ok"];
  const json rover = box.call("add_owned_robot", {{"request", {{"robot_id", tpl["id"]}, {"nickname", "rover"}}}})["ok"];
  box.call("add_owned_robot", {{"request", {{"robot_id", tpl["id"]}, {"nickname", "taken"}}}});
  json settings = box.call("read_remote_config", {{"nickname", "rover"}})["ok"];
  // Reading settings that do not exist creates them with defaults, so a recognisable address is
  // stored to tell the moved file from a fresh one.
  settings["remote_ip"] = "10.1.2.3";
  ASSERT_EQ(box.call("write_remote_config", {{"nickname", "rover"}, {"config", settings}})["ok"], nullptr);
  ASSERT_EQ(box.call("write_calibration",
                     {{"robotType", "tandrell"}, {"nickname", "rover"}, {"calibration", json::object()}})["ok"],
            nullptr);

  auto refused = box.call("update_owned_robot_nickname", {{"request", {{"id", rover["id"]}, {"nickname", "taken"}}}});
  EXPECT_EQ(
      refused["err"],
      "Execution Error: error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname");
  // A refused rename must leave the files under the old nickname, or the row and its folder would
  // disagree.
  EXPECT_TRUE(std::filesystem::exists(box.cache() / "rover" / "remote_config.json"));

  auto renamed = box.call("update_owned_robot_nickname", {{"request", {{"id", rover["id"]}, {"nickname", " scout "}}}});
  ASSERT_TRUE(renamed.contains("ok")) << renamed;
  EXPECT_EQ(keys_of(box.last_ordered_value()), OWNED_KEYS);
  EXPECT_EQ(renamed["ok"]["nickname"], "scout");
  EXPECT_EQ(box.call("read_remote_config", {{"nickname", "scout"}})["ok"]["remote_ip"], "10.1.2.3");
  EXPECT_TRUE(std::filesystem::exists(box.cache() / "calibration" / "robots" / "tandrell" / "scout.json"));
  // Looks at the disk instead of calling read_remote_config, which would create the folder again.
  EXPECT_FALSE(std::filesystem::exists(box.cache() / "rover"));
  // Both values are bad here, and the unknown id is reported rather than the blank nickname.
  EXPECT_EQ(box.call("update_owned_robot_nickname", {{"request", {{"id", "nope"}, {"nickname", " "}}}})["err"],
            "Owned robot not found for id nope");
}

}  // namespace
}  // namespace pelmor::test

namespace pelmor::test {
namespace {

TEST(RobotRegistryCommands, ConcurrentUpsertsShareOneTemplate) {
  RobotConfigSandbox box;
  std::vector<std::string> lines;
  for (int i = 1; i <= 8; ++i) {
    lines.push_back(json{{"id", i},
                         {"cmd", "upsert_robot_template"},
                         {"async", true},
                         {"args", {{"robotType", "fresh"}, {"robotName", "Fresh"}}}}
                        .dump());
  }
  // call() sends one line per run, so the eight requests go straight to run_dispatch, where they
  // can overlap.
  auto r = run_dispatch(lines, box.options());
  std::set<std::string> ids;
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(r.answer(i).contains("ok")) << r.answer(i);
    ids.insert(r.answer(i)["ok"]["id"].get<std::string>());
  }
  // Lookups and inserts that interleaved could give several ids; a single one means the eight
  // requests got the same row.
  EXPECT_EQ(ids.size(), 1u);
}

TEST(RobotRegistryCommands, WithoutADatabase) {
  RobotConfigSandbox box;
  std::filesystem::create_directories(box.db_path());  // the database file cannot be opened
  // Each call carries the arguments its command requires, so the answer comes from the database
  // failure and not from an argument check.
  const std::vector<std::pair<std::string, json>> calls = {
      {"upsert_robot_template", json::object()},
      {"get_robot_by_id", {{"id", "x"}}},
      {"get_owned_robot_by_id", {{"id", "x"}}},
      {"add_owned_robot", {{"request", {{"robot_id", "x"}}}}},
      {"update_owned_robot_nickname", {{"request", {{"id", "x"}, {"nickname", "y"}}}}},
  };
  // Just the start is compared, which leaves room for differing detail after it.
  for (const auto& [cmd, args] : calls)
    EXPECT_THAT(box.call(cmd, args)["err"].get<std::string>(), StartsWith(BROKEN_DATABASE_ANSWER)) << cmd;
}

}  // namespace
}  // namespace pelmor::test
