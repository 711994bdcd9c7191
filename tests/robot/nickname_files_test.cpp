/*
 * Moves a robot's cache folder and calibration files from one nickname to another, on real files
 * below a temporary home. The fixture's helpers plan the moves, then execute them with a shared
 * journal, which tells a test whether anything moved and can undo it. File contents are short
 * marks, so that a test can tell which file ended up where.
 */
#include "modules/robot/services/nickname_files.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::robot {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Does not follow links, so a dangling link counts as an entry; fs::exists on the path itself
// would report it as absent.
bool entry_exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

class NicknameFiles : public ::testing::Test {
 protected:
  test::TempHome home;
  // Built from `home`, which must therefore stay declared above it, as members are initialised in
  // order of declaration.
  fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  fs::path cal = cache / "calibration";
  MoveJournal journal;

  // The planned moves made one by one, as a nickname change makes them; the first failure stops them.
  Result<void> move_cache(std::string_view from, std::string_view to) {
    auto planned = plan_robot_cache_move(from, to);
    PELMOR_TRY_VOID(planned);
    // An empty plan is a success with nothing to move, as when the old folder does not exist.
    if (!*planned) return {};
    return execute_move(**planned, from, to, journal);
  }
  Result<void> move_calibration(std::string_view from, std::string_view to) {
    auto plan = plan_calibration_moves(from, to);
    PELMOR_TRY_VOID(plan);
    // Nothing is undone here: moves made before a failure stay in the journal for the caller.
    for (const auto& move : *plan) PELMOR_TRY_VOID(execute_move(move, from, to, journal));
    return {};
  }
};

TEST_F(NicknameFiles, CacheFolderMovesAndMovesBack) {
  write_file(cache / "old" / "config.json", "C");
  write_file(cache / "old" / "extra" / "notes.txt", "N");
  // The blanks around the new name are trimmed before the path is built, so the folder lands in
  // "new".
  ASSERT_TRUE(move_cache("old", " new "));
  EXPECT_FALSE(entry_exists(cache / "old"));
  EXPECT_EQ(read_file(cache / "new" / "config.json"), "C");
  EXPECT_EQ(read_file(cache / "new" / "extra" / "notes.txt"), "N");
  EXPECT_TRUE(journal.undo().empty());
  EXPECT_EQ(read_file(cache / "old" / "config.json"), "C");
  EXPECT_FALSE(entry_exists(cache / "new"));
}

TEST_F(NicknameFiles, CacheFolderRefusals) {
  write_file(cache / "old" / "config.json", "C");
  write_file(cache / "taken" / "config.json", "T");
  fs::create_directories(cache);
  // The link's target does not exist, so a check that followed links would take this destination
  // for free.
  fs::create_symlink(home.root() / "nowhere", cache / "dangling");
  struct Case {
    std::string from, to, error;
  };
  // From 'a/b' to 'x:y' both names are bad; the text about separators shows that the old one is
  // judged first.
  const std::vector<Case> cases = {
      {"old", "taken", "Cannot rename robot cache from 'old' to 'taken': destination already exists"},
      {"old", "dangling", "Cannot rename robot cache from 'old' to 'dangling': destination already exists"},
      {"  ", "new", "nickname cannot be empty"},
      {"old", "a:b", "Invalid nickname: ':' is not allowed in path segments"},
      {"a/b", "x:y", "Invalid nickname: path separators and null bytes are not allowed"},
      {"old", "..", "Invalid nickname: relative path segment is not allowed"},
      {"old", "calibration", "Invalid nickname: 'calibration' names one of the cache home's own folders"},
      {"settings", "new", "Invalid nickname: 'settings' names one of the cache home's own folders"},
  };
  for (const auto& c : cases) {
    auto r = move_cache(c.from, c.to);
    ASSERT_FALSE(r) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error(), c.error);
  }
  // Refusals have to come before the first move, so the journal is still empty after all the
  // cases.
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(read_file(cache / "old" / "config.json"), "C");
  EXPECT_EQ(read_file(cache / "taken" / "config.json"), "T");
  EXPECT_TRUE(fs::is_symlink(cache / "dangling"));
}

TEST_F(NicknameFiles, CacheFolderNothingToMove) {
  ASSERT_TRUE(move_cache("ghost", "new"));  // no old folder
  write_file(cache / "bot" / "config.json", "C");
  ASSERT_TRUE(move_cache(" bot", "bot"));  // same folder after trimming
  EXPECT_TRUE(journal.empty());
  // Letter case counts on this file system: the move happens.
  write_file(cache / "Rover" / "config.json", "R");
  ASSERT_TRUE(move_cache("Rover", "rover"));
  EXPECT_EQ(read_file(cache / "rover" / "config.json"), "R");
}

TEST_F(NicknameFiles, LinkedCacheFolderMovesAsLink) {
  write_file(home.root() / "elsewhere" / "config.json", "E");
  fs::create_directories(cache);
  fs::create_symlink(home.root() / "elsewhere", cache / "old");
  ASSERT_TRUE(move_cache("old", "new"));
  // The link itself is renamed and not replaced by a copy of its target, which stays where it was
  // outside the cache.
  EXPECT_TRUE(fs::is_symlink(cache / "new"));
  EXPECT_EQ(read_file(home.root() / "elsewhere" / "config.json"), "E");
}

TEST_F(NicknameFiles, CalibrationFilesFollowTheNickname) {
  // Type folders typeA, typeB and t1 hold only the old name, while typeC holds both names and must
  // be left alone. The stray file sits where type folders are expected and must not stop the walk.
  write_file(cal / "teleoperators" / "t1" / "old.json", "T1");
  write_file(cal / "robots" / "typeA" / "old.json", "A");
  write_file(cal / "robots" / "typeB" / "old.json", "B");
  write_file(cal / "robots" / "typeC" / "old.json", "C-old");
  write_file(cal / "robots" / "typeC" / "new.json", "C-new");
  write_file(cal / "robots" / "stray-file", "S");
  // Blanks and leading '@' signs are stripped, so " @@old" looks for old.json.
  ASSERT_TRUE(move_calibration(" @@old", "new"));
  EXPECT_EQ(read_file(cal / "teleoperators" / "t1" / "new.json"), "T1");
  EXPECT_EQ(read_file(cal / "robots" / "typeA" / "new.json"), "A");
  EXPECT_EQ(read_file(cal / "robots" / "typeB" / "new.json"), "B");
  EXPECT_EQ(read_file(cal / "robots" / "typeC" / "old.json"), "C-old");  // the new name's file is never replaced
  EXPECT_EQ(read_file(cal / "robots" / "typeC" / "new.json"), "C-new");
  // One move each for t1, typeA and typeB; typeC adds none.
  EXPECT_EQ(journal.size(), 3u);
  EXPECT_TRUE(journal.undo().empty());
  EXPECT_EQ(read_file(cal / "robots" / "typeA" / "old.json"), "A");
  EXPECT_FALSE(entry_exists(cal / "robots" / "typeA" / "new.json"));
  EXPECT_EQ(read_file(cal / "teleoperators" / "t1" / "old.json"), "T1");
}

TEST_F(NicknameFiles, CalibrationWalkEdges) {
  ASSERT_TRUE(move_calibration("old", "new"));             // no calibration folder at all
  write_file(cal / "robots" / "typeA" / "old.json", "A");  // no teleoperators folder
  // Both spellings reduce to "old", so old.json is no candidate although it exists.
  ASSERT_TRUE(move_calibration("@old", " old "));          // same name once normalised
  EXPECT_TRUE(journal.empty());
  ASSERT_TRUE(move_calibration("old", "new"));
  EXPECT_EQ(read_file(cal / "robots" / "typeA" / "new.json"), "A");

  // A linked type folder is not walked into.
  write_file(home.root() / "outside" / "new.json", "O");
  // Holds a new.json that would match the rename below if the walk followed the link. The real
  // typeA folder has one too, and that one does move.
  fs::create_symlink(home.root() / "outside", cal / "robots" / "linked");
  ASSERT_TRUE(move_calibration("new", "newer"));
  EXPECT_EQ(read_file(home.root() / "outside" / "new.json"), "O");

  // Only '@' and a blank, so nothing is left of the new name once it is normalised.
  auto r = move_calibration("newer", " @");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nickname cannot be empty");
}

// Both files match the nickname, but only the robot's own goes from tandrell_left.json to
// rover.json. The one under tandrell_leader keeps its name, unlike the teleoperator file under t1
// above.
TEST_F(NicknameFiles, LeaderArmFilesStayPut) {
  write_file(cal / "teleoperators" / "tandrell_leader" / "tandrell_left.json", "L");
  write_file(cal / "robots" / "tandrell" / "tandrell_left.json", "R");
  ASSERT_TRUE(move_calibration("tandrell_left", "rover"));
  EXPECT_EQ(read_file(cal / "teleoperators" / "tandrell_leader" / "tandrell_left.json"), "L");
  EXPECT_EQ(read_file(cal / "robots" / "tandrell" / "rover.json"), "R");
}

}  // namespace
}  // namespace pelmor::robot
