// A nickname change killed at random moments (SIGKILL of pelmor-dispatch while it moves 2,000
// calibration files and the robot's cache folder): after the next start the robot's name is the
// same everywhere — the old name in the row and on every file, or the new name on all of them —
// and a retry of the change succeeds.
#include <random>

#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

constexpr int CALIBRATION_FOLDERS = 2000;

class RenameCrash : public ::testing::Test {
 protected:
  fs::path cache() const { return home.home() / ".cache" / "huggingface" / "lerobot"; }
  fs::path robots() const { return cache() / "calibration" / "robots"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", home.data_home().string()},
            {"PELMOR_DISPATCH_DRAIN_SECONDS", "5"},
            {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  }

  // How many calibration files carry `name`.
  int files_named(const std::string& name) const {
    int n = 0;
    for (int i = 0; i < CALIBRATION_FOLDERS; ++i)
      n += fs::exists(robots() / ("type" + std::to_string(i)) / (name + ".json"));
    return n;
  }

  // "old", "new", or what is mixed.
  std::string state(const std::string& row_nickname, const std::string& old_name, const std::string& new_name) const {
    const int old_files = files_named(old_name), new_files = files_named(new_name);
    const bool old_dir = fs::exists(cache() / old_name), new_dir = fs::exists(cache() / new_name);
    if (row_nickname == old_name && old_files == CALIBRATION_FOLDERS && new_files == 0 && old_dir && !new_dir)
      return "old";
    if (row_nickname == new_name && new_files == CALIBRATION_FOLDERS && old_files == 0 && new_dir && !old_dir)
      return "new";
    return "row " + row_nickname + ", " + std::to_string(old_files) + " files and folder " +
           (old_dir ? "present" : "absent") + " under " + old_name + ", " + std::to_string(new_files) +
           " files and folder " + (new_dir ? "present" : "absent") + " under " + new_name;
  }

  TempHome home;
};

TEST_F(RenameCrash, KilledAtAnyMomentLeavesOneNameEverywhere) {
  std::string id;
  {
    DispatchSession setup(env());
    const json tpl = setup.call(1, "upsert_robot_template", {{"robotType", "tandrell"}}).value("ok", json());
    ASSERT_TRUE(tpl.is_object()) << tpl;
    const json robot = setup.call(2, "add_owned_robot", {{"request", {{"robot_id", tpl["id"]}, {"nickname", "name0"}}}})
                           .value("ok", json());
    ASSERT_TRUE(robot.is_object()) << robot;
    id = robot["id"].get<std::string>();
    json settings = setup.call(3, "read_remote_config", {{"nickname", "name0"}}).value("ok", json());
    ASSERT_EQ(setup.call(4, "write_remote_config", {{"nickname", "name0"}, {"config", settings}}).value("ok", json(1)),
              nullptr);
  }
  for (int i = 0; i < CALIBRATION_FOLDERS; ++i) {
    fs::create_directories(robots() / ("type" + std::to_string(i)));
    std::ofstream(robots() / ("type" + std::to_string(i)) / "name0.json") << "{}";
  }

  std::mt19937 rng(1215);
  std::uniform_int_distribution<int> delay_ms(0, 250);
  constexpr int KILLS = 16;
  std::string current = "name0";
  int inconsistent = 0, rolled_forward = 0;
  for (int k = 1; k <= KILLS; ++k) {
    const std::string wanted = "name" + std::to_string(k);
    {
      DispatchSession session(env());
      // The first answer says the start is done, so the kill falls inside the change.
      ASSERT_EQ(session.call(1, "get_app_mode", json::object()).value("ok", json()), false);
      session.send(2, "update_owned_robot_nickname", {{"request", {{"id", id}, {"nickname", wanted}}}});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));  // the random moment itself
      session.crash();
    }
    DispatchSession next(env());
    const json row = next.call(1, "get_owned_robot_by_id", {{"id", id}}).value("ok", json());
    ASSERT_TRUE(row.is_object()) << row;
    const std::string nickname = row.value("nickname", std::string());
    const std::string s = state(nickname, current, wanted);
    if (s == "new") {
      ++rolled_forward;
      current = wanted;
    } else if (s != "old") {
      ++inconsistent;
      ADD_FAILURE() << "after kill " << k << ": " << s;
      break;
    }
    next.finish();
  }
  EXPECT_EQ(inconsistent, 0);
  std::cout << "rename kill loop: " << KILLS << " kills, " << inconsistent << " inconsistent states, " << rolled_forward
            << " ended under the new name\n";

  // A retry after all that simply works.
  DispatchSession last(env());
  const json renamed =
      last.call(1, "update_owned_robot_nickname", {{"request", {{"id", id}, {"nickname", "final"}}}}, 60s);
  ASSERT_TRUE(renamed.contains("ok")) << renamed;
  EXPECT_EQ(state("final", current, "final"), "new");
  EXPECT_TRUE(!fs::exists(home.app_data() / "nickname-rename") || fs::is_empty(home.app_data() / "nickname-rename"));
}

}  // namespace
}  // namespace pelmor::test
