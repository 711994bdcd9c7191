/*
 * Drives a nickname change from request to result, with a real database and real files in a
 * temporary home. The fixture stores robots and lays out three files for a nickname; after a
 * rename the tests compare both the disk and the stored row, because the two must agree whether
 * the change succeeds or fails. Runs come in through a callback that says whether a nickname has
 * one, which most of these tests replace or leave at "no". The last test checks the real callback,
 * built from the application's run registries.
 */
#include "modules/robot/services/nickname_service.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "command/app_context.hpp"
#include "database/database_manager.hpp"
#include "modules/robot/services/robot_registry_service.hpp"
#include "services/runs/run_registry.hpp"
#include "services/runs/run_supervisor.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::robot {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class NicknameChange : public ::testing::Test {
 protected:
  // An owned robot refers to a template, so one is stored up front and its id kept for add().
  void SetUp() override {
    auto dbm = db::database_manager_new(home.app_data());
    ASSERT_TRUE(dbm) << dbm.error();
    manager = *dbm;
    conn = manager->connection();
    auto tpl = upsert_robot_template(*conn, "tandrell", "Tandrell");
    ASSERT_TRUE(tpl) << tpl.error();
    template_id = tpl->id;
  }
  db::OwnedRobotRow add(std::optional<std::string> nickname) {
    auto row = add_owned_robot(*conn, template_id, std::move(nickname));
    EXPECT_TRUE(row) << row.error();
    return *row;
  }
  // A robot stored before the nickname rule held at the door.
  db::OwnedRobotRow add_stored(const std::string& nickname) {
    // Stored without a nickname first, then named by plain SQL, since the service itself refuses
    // such names.
    auto row = add(std::nullopt);
    auto set = conn->run([&](SQLite::Database& sql) -> Result<bool> {
      SQLite::Statement st(sql, "UPDATE owned_robot SET nickname = ? WHERE id = ?");
      st.bind(1, nickname);
      st.bind(2, row.id);
      st.exec();
      return true;
    });
    EXPECT_TRUE(set) << set.error();
    // The row was read before the UPDATE, so its copy is brought in line by hand.
    row.nickname = nickname;
    return row;
  }
  // Reads the row afresh, so that a test sees what was stored and not what the service returned.
  std::optional<std::string> stored_nickname(const std::string& id) {
    return db::read_row_by_id<db::OwnedRobotRow>(*conn, db::OWNED_ROBOT_ENTITY, id, &db::owned_robot_from_query_result)
        .value()
        ->nickname;
  }
  // Unless a test passes its own callback, no run is active and the rename is free to go ahead.
  Result<db::OwnedRobotRow> rename(
      const std::string& id, const std::string& nickname,
      RunsRegisteredFn runs = [](std::string_view) { return false; }) {
    return update_owned_robot_nickname(*conn, nickname_request({id, nickname}), runs);
  }
  // The robot's files as they lie on disk.
  void seed_files(const std::string& nickname) {
    // Each content carries the nickname it was seeded with, so a moved file can be told from a
    // newly written one: after rover becomes scout, scout's remote_config.json must still read
    // "R-rover".
    write_file(cache / nickname / "remote_config.json", "R-" + nickname);
    write_file(cal / "robots" / "tandrell" / (nickname + ".json"), "C-" + nickname);
    write_file(cal / "teleoperators" / "other" / (nickname + ".json"), "T-" + nickname);
  }
  // `nickname` says where the files should lie now, `original` under which name they were seeded.
  void expect_files_at(const std::string& nickname, const std::string& original) {
    EXPECT_EQ(read_file(cache / nickname / "remote_config.json"), "R-" + original) << nickname;
    EXPECT_EQ(read_file(cal / "robots" / "tandrell" / (nickname + ".json")), "C-" + original) << nickname;
    EXPECT_EQ(read_file(cal / "teleoperators" / "other" / (nickname + ".json")), "T-" + original) << nickname;
  }

  test::TempHome home;
  // Needs `home` to be constructed first, so the order of these members matters.
  fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  fs::path cal = cache / "calibration";
  std::shared_ptr<db::DatabaseManager> manager;
  std::shared_ptr<db::Connection> conn;
  std::string template_id;
};

TEST_F(NicknameChange, MovesFilesAndStoresTrimmedNickname) {
  auto robot = add("rover");
  seed_files("rover");
  // The trailing tab goes as well as the blanks: both the row and the paths use "scout".
  auto r = rename(robot.id, "  scout \t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->nickname, "scout");
  EXPECT_EQ(r->id, robot.id);
  // Not a strict comparison, since both writes may fall on the same clock reading.
  EXPECT_GE(r->updated_at, robot.updated_at);
  EXPECT_EQ(r->created_at, robot.created_at);
  expect_files_at("scout", "rover");
  EXPECT_FALSE(fs::exists(cache / "rover"));
  // Pins the number of members in the JSON form, so a field added or dropped shows up here.
  EXPECT_EQ(db::owned_robot_to_json(*r).size(), 9u);
}

TEST_F(NicknameChange, RefusalsBeforeAnythingMoves) {
  auto robot = add("rover");
  auto other = add("taken");
  seed_files("rover");
  // No robot has this nickname; only a folder on disk stands in the way.
  write_file(cache / "leftover" / "config.json", "L");
  struct Case {
    std::string id, nickname, error;
    bool run_active = false;
  };
  // The cases also fix the order and reach of the checks. The unknown id comes with a blank
  // nickname and still reports the missing robot, so the lookup goes first. An id with a leading
  // blank is not trimmed, while U+3000, a wide space, counts as blank in a nickname. The name
  // 'taken' has no files on disk, so its refusal comes from the UNIQUE constraint alone.
  const std::vector<Case> cases = {
      {"no-such-id", "  ", "Owned robot not found for id no-such-id"},
      {" " + robot.id, "x", "Owned robot not found for id  " + robot.id},
      {robot.id, " \u3000 ", "Nickname cannot be empty"},
      {robot.id, "taken",
       "Execution Error: error returned from database: (code: 2067) UNIQUE constraint failed: owned_robot.nickname"},
      {robot.id, "leftover", "Cannot rename robot cache from 'rover' to 'leftover': destination already exists"},
      {robot.id, "a:b", "Invalid nickname: ':' is not allowed in path segments"},
      {robot.id, "calibration", "Invalid nickname: 'calibration' names one of the cache home's own folders"},
      {robot.id, "scout", "Cannot rename robot 'rover' while a run is active for it. Stop the run first.", true},
  };
  for (const auto& c : cases) {
    // Says yes for the old name only, so the last case is refused only if the rename asks about
    // the current nickname and not the new one.
    auto r = rename(c.id, c.nickname, [&](std::string_view n) { return c.run_active && n == "rover"; });
    ASSERT_FALSE(r) << c.nickname;
    EXPECT_EQ(r.error(), c.error);
    // Checked after each case, as they share one robot and the next case relies on it being
    // untouched.
    expect_files_at("rover", "rover");
    EXPECT_EQ(stored_nickname(robot.id), "rover");
  }
  EXPECT_EQ(stored_nickname(other.id), "taken");
  EXPECT_EQ(read_file(cache / "leftover" / "config.json"), "L");
}

TEST_F(NicknameChange, RobotsWithoutFilesToMove) {
  auto unnamed = add(std::nullopt);
  // Nothing to move, and still the one rule: a name that no file command would take is never stored.
  auto refused_name = rename(unnamed.id, "a:b");
  ASSERT_FALSE(refused_name);
  EXPECT_EQ(refused_name.error(), "Invalid nickname: ':' is not allowed in path segments");
  EXPECT_EQ(stored_nickname(unnamed.id), std::nullopt);
  auto r = rename(unnamed.id, "a-b");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->nickname, "a-b");

  auto same = add("same");
  seed_files("same");
  // The robot's own folder already lies at the target, yet this must not be refused as an existing
  // destination.
  auto again = rename(same.id, "same");
  ASSERT_TRUE(again) << again.error();
  EXPECT_GE(again->updated_at, same.updated_at);
  expect_files_at("same", "same");

  // Stored names that break the rule name no files: the row alone takes the valid new name.
  for (const std::string stored : {"   ", "../up", "-rf", "a\nb"}) {
    SCOPED_TRACE(stored);
    auto old = add_stored(stored);
    // Nicknames are unique, so the robots in this loop cannot share a new one; it is derived from
    // the stored name and made of characters the rule accepts.
    const std::string fresh = "fine-" + std::to_string(std::hash<std::string>{}(stored) % 1000);
    auto renamed = rename(old.id, fresh);
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(stored_nickname(old.id), fresh);
    // Joined to the cache path, "../up" would lead out of the cache folder; no folder may appear
    // under the new name.
    EXPECT_FALSE(fs::exists(cache / fresh));
  }
}

TEST_F(NicknameChange, FailureHalfWayMovesTheFolderBack) {
  auto robot = add("rover");
  seed_files("rover");
  // A folder name of 252 bytes is fine, a file name of 252 + ".json" is not.
  const std::string long_name(252, 'n');
  auto r = rename(robot.id, long_name);
  ASSERT_FALSE(r);
  // The text names the move that failed.
  EXPECT_TRUE(r.error().starts_with("Failed to move '")) << r.error();
  // The path ending in .json shows that a calibration file's move failed, not the folder's.
  EXPECT_TRUE(r.error().ends_with(long_name + ".json': File name too long (os error 36)")) << r.error();
  expect_files_at("rover", "rover");
  EXPECT_FALSE(fs::exists(cache / long_name));
  EXPECT_EQ(stored_nickname(robot.id), "rover");
}

TEST_F(NicknameChange, FailedWriteMovesEverythingBack) {
  auto robot = add("rover");
  seed_files("rover");
  // The trigger fires only when a nickname is updated, and then aborts the statement with the text
  // 'no'. It is created after add(), so the rename is the write it meets.
  auto made = conn->run([](SQLite::Database& sql) -> Result<bool> {
    sql.exec(
        "CREATE TRIGGER refuse_rename BEFORE UPDATE OF nickname ON owned_robot BEGIN SELECT RAISE(ABORT, 'no'); END");
    return true;
  });
  ASSERT_TRUE(made) << made.error();
  auto r = rename(robot.id, "scout");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no"), std::string::npos) << r.error();
  // All three files have to be back under the old name, with their first contents.
  expect_files_at("rover", "rover");
  EXPECT_FALSE(fs::exists(cache / "scout"));
  EXPECT_FALSE(fs::exists(cal / "robots" / "tandrell" / "scout.json"));
  EXPECT_EQ(stored_nickname(robot.id), "rover");
}

// The rename asks the supervisor: a run of any supervised kind that is registered, starting or
// finishing blocks it; a cancelled start does not.
TEST(NicknameRegistries, ALiveRunOfAnySupervisedKindBlocksARename) {
  AppContext app(false, nullptr, 1);
  auto supervisor = std::make_shared<runs::RunSupervisor>();
  // The lookup finds the registries through the supervisor held in the application's state, so
  // this comes before registry_lookup().
  ASSERT_TRUE(app.states().manage(supervisor));
  runs::RunRules driving;
  driving.robot = {"Teleoperation", "teleoperation"};
  const runs::RunRules quiet;  // drives no robot: it blocks a rename all the same
  auto a = std::make_shared<runs::RunRegistry>();
  auto b = std::make_shared<runs::RunRegistry>();
  supervisor->supervise(driving, a);
  supervisor->supervise(quiet, b);
  // Built once and asked again after each change below, so it has to read the registries on every
  // call and cannot rely on a snapshot.
  auto runs = registry_lookup(app);
  SpawnOptions sleeper;
  // A real process for the `finishing` entry, long-lived enough to outlast the checks and killed
  // at the end.
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  sleeper.stdout_mode = sleeper.stderr_mode = Stdio::Null;
  auto spawned = spawn_process(sleeper);
  ASSERT_TRUE(spawned) << spawned.error();
  auto alive = std::make_shared<ChildProcess>(std::move(*spawned));

  struct Case {
    const char* what;
    std::function<void()> make;
    bool blocks;
  };
  // Null entries are enough, since it is the key being there that blocks. The key " @rover" must
  // match "rover", so stored keys are normalised too, while "rove" is only a prefix and must not
  // match.
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"registered, name spelt apart", [&] { a->entries[" @rover"] = nullptr; }, true},
      {"registered in a kind that drives nothing", [&] { b->entries["rover"] = nullptr; }, true},
      {"another robot", [&] { a->entries["rove"] = nullptr; }, false},
      {"finishing its stop", [&] { b->finishing["rover"] = alive; }, true},
  };
  for (const auto& c : cases) {
    // Every case starts from empty registries, or an entry left by an earlier one would block the
    // next.
    a->entries.clear();
    b->entries.clear();
    b->finishing.clear();
    c.make();
    EXPECT_EQ(runs("rover"), c.blocks) << c.what;
    // The same answer is due when the name asked about carries '@' signs and a blank.
    EXPECT_EQ(runs("@@rover "), c.blocks) << c.what;
  }
  a->entries.clear();
  b->entries.clear();
  b->finishing.clear();
  {
    // No entry exists in either registry here, so it is the hold alone that blocks.
    runs::RunRegistry::PendingHold starting(*a, "rover");
    EXPECT_TRUE(runs("rover")) << "a start not answered yet";
    // Taken after the lookup has returned and declared after the hold, so it is released before
    // the hold's destructor runs.
    std::lock_guard lock(a->mutex);
    a->cancel_pending_locked("rover");
  }
  EXPECT_FALSE(runs("rover")) << "a cancelled start, then gone";
  (void)kill_process_tree(alive->pid());
  // The temporary context lives until the whole expression ends, so it outlasts the call that uses
  // it.
  EXPECT_FALSE(registry_lookup(*std::make_unique<AppContext>(false, nullptr, 1))("rover")) << "no supervisor";
}

}  // namespace
}  // namespace pelmor::robot
