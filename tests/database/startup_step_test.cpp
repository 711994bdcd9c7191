// The set-up hook's database step, through the real program: the two confirmation lines on success;
// on failure the error line on stderr, and every database command answers "Database not initialized".
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "db_fixture.hpp"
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

  // A sound start has nothing to tell.
  auto next = run_dispatch({R"({"id":1,"cmd":"get_database_notice","args":{}})"}, options_for(home));
  EXPECT_EQ(next.answer(1).value("ok", nlohmann::json(1)), nullptr);
}

}  // namespace
}  // namespace pelmor::test
