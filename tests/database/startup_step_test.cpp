// The set-up hook's database step, through the real program: the two confirmation lines on success;
// on failure the error line on stderr, and every database command answers "Database not initialized".
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "database/database_manager.hpp"
#include "db_fixture.hpp"
#include "integration/remote_harness.hpp"
#include "support/database_answers.hpp"
#include "support/dispatch_harness.hpp"
#include "support/network_guard.hpp"

namespace pelmor::test {
namespace {

bool has_line(const HarnessResult& r, const std::string& line) {
  return std::find(r.raw_stdout.begin(), r.raw_stdout.end(), line) != r.raw_stdout.end();
}

HarnessOptions options_for(const TempHome& home) {
  HarnessOptions o;
  o.env = {{"HOME", home.home().string()},
           {"XDG_DATA_HOME", home.data_home().string()},
           {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  o.timeout = std::chrono::seconds(30);
  return o;
}

TEST(StartupDatabaseStep, SuccessPrintsBothLinesAndCommandsReachTheDatabase) {
  TempHome home;
  auto r = run_dispatch({R"({"id":1,"cmd":"get_owned_robots","args":{}})"}, options_for(home));
  EXPECT_TRUE(has_line(r, "Database initialized successfully")) << r.stderr_text;
  EXPECT_TRUE(has_line(r, "Database manager added to app state"));
  EXPECT_EQ(r.answer(1).value("ok", nlohmann::json()), nlohmann::json::array());
  auto db = open_raw(db_path(home));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM installation_identity"), "1");
}

TEST(StartupDatabaseStep, FailureIsReportedAndTheProgramRunsOnWithoutADatabase) {
  TempHome home;
  std::filesystem::create_directories(db_path(home));  // a folder where the file belongs
  auto r = run_dispatch(
      {R"({"id":1,"cmd":"get_owned_robots","args":{}})", R"({"id":2,"cmd":"get_database_notice","args":{}})"},
      options_for(home));
  EXPECT_NE(r.stderr_text.find("Failed to initialize database: Connection Error: "), std::string::npos)
      << r.stderr_text;
  EXPECT_FALSE(has_line(r, "Database initialized successfully"));
  EXPECT_THAT(r.answer(1).value("err", ""), StartsWith(BROKEN_DATABASE_ANSWER));
  // The page is told the same cause.
  const auto notice = r.answer(2).value("ok", nlohmann::json());
  EXPECT_EQ(notice.value("kind", ""), "unavailable") << notice.dump();
  EXPECT_EQ(notice.value("message", ""), r.answer(1).value("err", ""));
}

TEST(StartupDatabaseStep, ADamagedFileIsSetAsideAndThePageIsToldWhereItIs) {
  TempHome home;
  std::filesystem::create_directories(home.app_data());
  std::ofstream(db_path(home)) << std::string(4096, 'x');
  auto r = run_dispatch(
      {R"({"id":1,"cmd":"get_owned_robots","args":{}})", R"({"id":2,"cmd":"get_database_notice","args":{}})"},
      options_for(home));
  EXPECT_TRUE(has_line(r, "Database initialized successfully")) << r.stderr_text;
  EXPECT_EQ(r.answer(1).value("ok", nlohmann::json()), nlohmann::json::array());
  const auto notice = r.answer(2).value("ok", nlohmann::json());
  ASSERT_EQ(notice.value("kind", ""), "recovered") << notice.dump();
  const std::string kept = notice.value("keptAt", "");
  EXPECT_TRUE(kept.starts_with(db_path(home).string() + ".corrupt-")) << kept;
  EXPECT_NE(notice.value("message", "").find(kept), std::string::npos) << notice.dump();
  EXPECT_NE(r.stderr_text.find("failed its integrity check: kept it as " + kept), std::string::npos) << r.stderr_text;
  std::ifstream old(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), std::string(4096, 'x'));

  // The notice stays, start after start, until the user dismisses it; then a sound start has nothing
  // to tell.
  auto next = run_dispatch(
      {R"({"id":1,"cmd":"get_database_notice","args":{}})", R"({"id":2,"cmd":"dismiss_database_notice","args":{}})",
       R"({"id":3,"cmd":"get_database_notice","args":{}})"},
      options_for(home));
  EXPECT_EQ(next.answer(1).value("ok", nlohmann::json()), notice);
  EXPECT_EQ(next.answer(2).value("ok", nlohmann::json(1)), nullptr);
  EXPECT_EQ(next.answer(3).value("ok", nlohmann::json(1)), nullptr);
  auto after = run_dispatch({R"({"id":1,"cmd":"get_database_notice","args":{}})"}, options_for(home));
  EXPECT_EQ(after.answer(1).value("ok", nlohmann::json(1)), nullptr);
}

// Another program holds the database file's lock (a real second connection, for 20 s): the start
// does not wait for it; every database call answers the cause at once and the page is told; once
// the lock goes the database opens by itself.
TEST(StartupDatabaseStep, ADatabaseLockedAtStartOpensByItselfOnceFree) {
  TempHome home;
  std::filesystem::create_directories(home.app_data());
  {
    auto m = db::database_manager_new(home.app_data());
    ASSERT_TRUE(m) << m.error();
  }
  auto holder = open_raw(db_path(home));
  holder->exec("BEGIN EXCLUSIVE");
  const auto locked_at = std::chrono::steady_clock::now();

  auto options = options_for(home);
  DispatchSession s(options.env);
  const std::string waiting = "Waiting for the database: another program holds it";
  int id = 0;
  auto robots = s.call(++id, "get_owned_robots", nlohmann::json::object());
  EXPECT_EQ(robots.value("err", ""), waiting) << robots.dump();
  auto notice = s.call(++id, "get_database_notice", nlohmann::json::object());
  EXPECT_EQ(notice.value("ok", nlohmann::json()),
            (nlohmann::json{{"kind", "waiting"}, {"message", waiting}, {"keptAt", nullptr}}));
  // Every call meanwhile answers the cause, and answers it at once.
  while (std::chrono::steady_clock::now() - locked_at < 20s) {
    auto r = s.call(++id, "get_command_logs_paginated",
                    {{"filters", nlohmann::json::object()}, {"pagination", nlohmann::json::object()}}, 3s);
    ASSERT_EQ(r.value("err", ""), waiting) << r.dump();
  }
  holder->exec("ROLLBACK");
  holder.reset();

  nlohmann::json opened;
  EXPECT_TRUE(eventually(
      [&] {
        opened = s.call(++id, "get_owned_robots", nlohmann::json::object());
        return opened.contains("ok");
      },
      15s))
      << opened.dump();
  EXPECT_EQ(opened.value("ok", nlohmann::json()), nlohmann::json::array());
  EXPECT_EQ(s.call(++id, "get_database_notice", nlohmann::json::object()).value("ok", nlohmann::json(1)), nullptr);
  auto lines = s.stdout_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Database initialized successfully"), lines.end());
}

}  // namespace
}  // namespace pelmor::test
