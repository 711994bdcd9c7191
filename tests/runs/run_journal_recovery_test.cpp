// What the next start does with the records named in a gone instance's runs journal. The record's
// id is journalled before the record is written, so a crash can leave an id with no record, and a
// run that ended just before the crash can leave an id whose record it already completed.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "database/uuid.hpp"
#include "runs/process_fixtures.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/run_journal.hpp"

namespace pelmor {
namespace {

namespace fs = std::filesystem;

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string status_of(DatabaseManager& dbm, const std::string& id) {
  auto r = db::command_log_find_any(*dbm.connection(), id);
  if (!r || !*r) return "missing";
  return (*r)->status + ": " + (*r)->error_message.value_or("");
}

TEST(RunJournalRecovery, CompletesOnlyRecordsStillRunning) {
  test::ProcessFixture f;
  auto dbm = f.open_db();
  ASSERT_TRUE(dbm);

  const std::string preset = db::new_uuid_v7();
  auto running = runs::create_command_log(*dbm, "teleop", std::nullopt, std::nullopt, preset);
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(*running, preset) << "the journalled id must be the record's id";
  auto done = runs::create_command_log(*dbm, "record", std::nullopt, std::nullopt);
  ASSERT_TRUE(done);
  ASSERT_TRUE(runs::complete_command_log_now(*dbm, *done, runs::outcome_of(ExitStatus{0, std::nullopt})));
  const std::string never_written = db::new_uuid_v7();

  // An instance that is gone: this process's pid with another start time.
  Json runs = Json::array();
  for (const auto& id : {*running, *done, never_written})
    runs.push_back({{"mark", runs::new_run_mark()},
                    {"kind", "teleop"},
                    {"nickname", "arm"},
                    {"pid", 0},
                    {"start_time", 0},
                    {"command_log_id", id}});
  const Json file = {{"owner", {{"pid", ::getpid()}, {"start_time", 1}, {"boot_id", boot_id()}}}, {"runs", runs}};
  auto folder = runs::run_journal_folder();
  ASSERT_TRUE(folder);
  fs::create_directories(*folder);
  std::ofstream(*folder / "1-1.json") << file.dump();

  testing::internal::CaptureStderr();
  const auto report = runs::end_runs_left_by_gone_instances(dbm, std::chrono::milliseconds(100));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.runs, 3u);
  EXPECT_EQ(printed.find("Failed to update command log"), std::string::npos) << printed;

  EXPECT_EQ(status_of(*dbm, *running), std::string("failed: ") + runs::LEFT_RUN_TEXT);
  EXPECT_EQ(status_of(*dbm, *done), "success: ") << "a completed record was overwritten";
  EXPECT_EQ(status_of(*dbm, never_written), "missing");
  EXPECT_FALSE(fs::exists(*folder / "1-1.json"));
}

}  // namespace
}  // namespace pelmor
