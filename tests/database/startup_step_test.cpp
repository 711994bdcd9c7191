// The set-up hook's database step, through the real program: the two confirmation lines on success;
// on failure the error line on stderr, and every database command answers "Database not initialized".
#include <algorithm>

#include <gtest/gtest.h>

#include "db_fixture.hpp"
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
  auto r = run_dispatch({R"({"id":1,"cmd":"get_owned_robots","args":{}})"}, options_for(home));
  EXPECT_NE(r.stderr_text.find("Failed to initialize database: Connection Error: "), std::string::npos)
      << r.stderr_text;
  EXPECT_FALSE(has_line(r, "Database initialized successfully"));
  EXPECT_EQ(r.answer(1).value("err", ""), "Database not initialized");
}

}  // namespace
}  // namespace pelmor::test
