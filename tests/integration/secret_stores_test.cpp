// Every text the program stores holds no secret, through pelmor-dispatch: each spelling of the one
// table written to the front-end log and into every text column of a command-log row is stored
// masked (a text that only talks about a secret as it is), in the files and the rows themselves. And
// the database is the owner's alone after a start: created 0600 in a 0700 folder, an older one
// tightened.
#include <fstream>
#include <sstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/text.hpp"
#include "integration/process_dispatch_util.hpp"
#include "support/secret_spellings.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(SecretStores, EverySpellingIsStoredMasked) {
  TempHome home;
  const auto& spellings = secret_spellings();
  std::vector<std::string> calls;
  int id = 0;
  for (const auto& s : spellings) {
    calls.push_back(call(++id, "write_frontend_log", nlohmann::json{{"level", "info"}, {"message", s.text}}.dump()));
    nlohmann::json row = {{"id", "row-" + std::to_string(id)},
                          {"command", s.text},
                          {"description", s.text},
                          {"status", "failed"},
                          {"output", s.text},
                          {"error_message", s.text},
                          {"started_at", "2026-12-24T10:00:00Z"}};
    calls.push_back(call(++id, "add_command_log", nlohmann::json{{"commandLog", row}}.dump()));
    row["status"] = "success";
    calls.push_back(call(++id, "update_command_log", nlohmann::json{{"commandLog", row}}.dump()));
  }
  const auto r = run_dispatch(calls, home_options(home));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  for (int i = 1; i <= id; ++i) ASSERT_TRUE(r.answer(i).contains("ok")) << r.answer(i);

  std::ifstream log(home.app_data() / "logs" / "frontend.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), spellings.size());
  SQLite::Database db((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READONLY);
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const auto& s = spellings[i];
    SCOPED_TRACE(s.text);
    EXPECT_TRUE(lines[i].ends_with("[frontend/info] " + escape_controls(s.stored()))) << lines[i];
    SQLite::Statement row(db, "SELECT command, description, output, error_message FROM command_log WHERE id = ?");
    row.bind(1, "row-" + std::to_string(3 * i + 1));
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), s.stored());
    EXPECT_EQ(row.getColumn(1).getString(), s.stored());
    EXPECT_EQ(row.getColumn(2).getString(), s.stored());
    EXPECT_EQ(row.getColumn(3).getString(), s.stored());
  }
}

TEST(SecretStores, TheDatabaseIsTheOwnersAloneAfterAStart) {
  struct Case {
    std::string what;
    bool older;  // a file and folder an older build left readable by others
  } cases[] = {{"a first start", false}, {"a database left 0644 in a 0755 folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const fs::path file = home.app_data() / "pelmor-studio.db";
    if (c.older) {
      ASSERT_EQ(run_dispatch({call(1, "get_command_log", R"({"id":"x"})")}, home_options(home)).exit_code, 0);
      ASSERT_EQ(::chmod(home.app_data().c_str(), 0755), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    const auto r = run_dispatch({call(1, "add_command_log",
                                      R"({"commandLog":{"id":"c1","command":"x","status":"s",)"
                                      R"("started_at":"2026-12-24T10:00:00Z"}})")},
                                home_options(home));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_TRUE(r.answer(1).contains("ok")) << r.answer(1);
    EXPECT_EQ(mode_of(home.app_data()), 0700u);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
      if (fs::exists(file.string() + suffix)) {
        EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
      }
  }
}

}  // namespace
}  // namespace pelmor::test
