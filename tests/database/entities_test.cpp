// The entity layer on a real migrated file: insert with read-back, updates of set columns only,
// reads by column name (alone and joined), live look-ups, soft delete, paging and the JSON forms.
#include <algorithm>

#include <gtest/gtest.h>

#include "database/ai_model.hpp"
#include "database/command_log.hpp"
#include "database/database_manager.hpp"
#include "database/owned_robot.hpp"
#include "database/robot.hpp"
#include "db_fixture.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::db;

class Entities : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use m_manager without
  // checking it.
  void SetUp() override {
    auto m = database_manager_new(m_home.app_data());
    ASSERT_TRUE(m) << m.error();
    m_manager = *m;
  }
  Connection& conn() { return *m_manager->connection(); }
  // Returns what SQLite reports as changed rows, or -1 after recording a failure. The failure is
  // not fatal, so the calling test goes on.
  int exec(const std::string& sql) {
    auto r = conn().run([&](SQLite::Database& d) -> Result<int> { return d.exec(sql); });
    EXPECT_TRUE(r) << r.error();
    return r.value_or(-1);
  }
  // An empty optional is set explicitly and ends up as NULL. When the insert fails, the test is
  // marked failed and continues with a default row, whose id should not be relied on.
  RobotRow robot(std::optional<std::string> name, std::optional<std::string> type) {
    auto cs = new_robot();
    cs.set(&RobotRow::name, std::move(name));
    cs.set(&RobotRow::robot_type, std::move(type));
    auto r = robot_insert(conn(), std::move(cs));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(RobotRow{});
  }
  // With foreign keys on, robot_id must name a stored robot, so create the template with robot()
  // first.
  OwnedRobotRow owned(const std::string& robot_id, std::optional<std::string> nickname) {
    auto cs = new_owned_robot(robot_id);
    cs.set(&OwnedRobotRow::nickname, std::move(nickname));
    auto r = owned_robot_insert(conn(), std::move(cs));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(OwnedRobotRow{});
  }

  // Declared before m_manager and so destroyed after it: the manager is released while the temp
  // home still exists.
  TempHome m_home;
  std::shared_ptr<DatabaseManager> m_manager;
};

// Collects keys in the object's own iteration order, so comparing with a list pins the order of
// the JSON fields as well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Each row is described once; every column the description names must exist in the migrated table.
template <class Row>
void expect_described_columns_exist(Connection& conn) {
  auto present = conn.run([&](SQLite::Database& d) -> Result<std::vector<std::vector<std::string>>> {
    return rows(d, "SELECT name FROM pragma_table_info('" + std::string(Row::TABLE) + "')");
  });
  // A fatal assertion in a helper only leaves the helper; the calling test goes on to the next row
  // type.
  ASSERT_TRUE(present) << present.error();
  std::vector<std::string> names;
  for (const auto& r : *present) names.push_back(r[0]);
  // The check runs one way: a described column absent from the table fails, while a table column
  // that the description leaves out goes unnoticed.
  for (std::string_view column : table_columns<Row>) {
    EXPECT_NE(std::find(names.begin(), names.end(), column), names.end()) << Row::TABLE << "." << column;
  }
}

TEST_F(Entities, RowDescriptionsNameColumnsOfTheMigratedTables) {
  expect_described_columns_exist<RobotRow>(conn());
  expect_described_columns_exist<OwnedRobotRow>(conn());
  expect_described_columns_exist<AiModelRow>(conn());
  expect_described_columns_exist<CommandLogRow>(conn());
  EXPECT_EQ(table_columns<CommandLogRow>.size(), 15u);
  // The index counts from zero, so this is the eleventh column, the same place started_at has in
  // the JSON form. Inserting a column before it shifts this number.
  EXPECT_EQ(table_columns<CommandLogRow>[10], "started_at");
  EXPECT_EQ(std::ranges::count(table_columns<AiModelRow>, std::string_view("Name")), 0);
}

TEST_F(Entities, NewRobotIsStoredWithNullTextsAndTwoClockReadings) {
  const RobotRow r = robot(std::nullopt, std::nullopt);
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(r.id[14], '7');
  EXPECT_FALSE(r.name || r.long_name || r.description || r.short_description || r.image || r.robot_type ||
               r.github_url || r.deleted_at);
  ASSERT_TRUE(r.created_at && r.updated_at);
  // The two times come from separate clock readings, so they may differ and only their order is
  // fixed. A new owned robot, by contrast, uses one reading for all its dates.
  EXPECT_LE(*r.created_at, *r.updated_at);
  const Json j = serialize_robot(r);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "name", "long_name", "description", "short_description", "image",
                                               "robot_type", "github_url", "created_at", "updated_at", "deleted_at"}));
  EXPECT_TRUE(j["name"].is_null());
  EXPECT_TRUE(j["created_at"].get<std::string>().ends_with("Z"));
}

TEST_F(Entities, RobotLookUpsSkipSoftDeletedTemplates) {
  const RobotRow live = robot("Tandrell", "tandrell");
  const RobotRow gone = robot("Tandrell Leader", "tandrell_leader");
  // The row stays in the table; a non-null deleted_at alone is what hides it from the live
  // look-ups.
  exec("UPDATE robot SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = '" + gone.id + "'");
  struct Case {
    const char* what;
    Result<std::optional<RobotRow>> found;
    bool expect_live;
  };
  // The look-ups run while this array is built, after the UPDATE above. Errors are kept in each
  // Result and reported in the loop with the case's name.
  const Case cases[] = {
      {"live by id", robot_find_live_by_id(conn(), live.id), true},
      {"live by type", robot_find_live_by_type(conn(), "tandrell"), true},
      {"live by name", robot_find_live_by_name(conn(), "Tandrell"), true},
      {"deleted by id", robot_find_live_by_id(conn(), gone.id), false},
      {"deleted by type", robot_find_live_by_type(conn(), "tandrell_leader"), false},
      {"deleted by name", robot_find_live_by_name(conn(), "Tandrell Leader"), false},
      {"type compared exactly", robot_find_live_by_type(conn(), "TANDRELL"), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.found) << c.what << ": " << c.found.error();
    EXPECT_EQ(c.found->has_value(), c.expect_live) << c.what;
    if (c.expect_live) {
      // The first star opens the Result, the second the optional inside it. The whole row is
      // compared, not just the id.
      EXPECT_EQ(**c.found, live) << c.what;
    }
  }
  auto all = robot_list_live(conn());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::vector<RobotRow>{live});
}

TEST_F(Entities, OwnedRobotInsertReadsBackTheStoredRow) {
  const RobotRow r = robot("Tandrell", "tandrell");
  auto cs = new_owned_robot(r.id);
  // All five dates must hold one and the same reading; separate clock calls would make these
  // equalities fail.
  EXPECT_EQ(cs.value(&OwnedRobotRow::registration_date), cs.value(&OwnedRobotRow::confirmation_date));
  EXPECT_EQ(cs.value(&OwnedRobotRow::registration_date), cs.value(&OwnedRobotRow::last_active_date));
  EXPECT_EQ(cs.value(&OwnedRobotRow::registration_date), *cs.value(&OwnedRobotRow::created_at));
  EXPECT_EQ(cs.value(&OwnedRobotRow::registration_date), *cs.value(&OwnedRobotRow::updated_at));
  const UtcTime made = cs.value(&OwnedRobotRow::registration_date);
  auto stored = owned_robot_insert(conn(), cs);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->registration_date, made);  // to the nanosecond
  EXPECT_FALSE(stored->nickname);
  // Reads the row again by another route, the joined query, to show that the insert returned what
  // is really stored.
  auto later = owned_robot_find_with_robot_by_id(conn(), stored->id);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->owned, *stored);
  const Json j = owned_robot_to_json(*stored);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "robot_id", "nickname", "registration_date", "confirmation_date",
                                               "last_active_date", "created_at", "updated_at", "deleted_at"}));
  EXPECT_EQ(j["registration_date"], j["updated_at"]);
  // The nickname is null here and no other value contains a blank, so a space could only come from
  // padded output or from a date written with a blank instead of 'T'.
  EXPECT_EQ(j.dump().find(' '), std::string::npos);
}

TEST_F(Entities, InsertRefusalsKeepTheTableUnchanged) {
  const RobotRow r = robot("Tandrell", "tandrell");
  owned(r.id, "arm");
  owned(r.id, std::nullopt);
  owned(r.id, std::nullopt);  // any number of rows without a nickname
  struct Case {
    const char* what;
    OwnedRobotChangeset cs;
    std::string error;
  };
  auto with_nick = [&](std::string robot_id, std::optional<std::string> nick) {
    auto cs = new_owned_robot(std::move(robot_id));
    cs.set(&OwnedRobotRow::nickname, std::move(nick));
    return cs;
  };
  auto no_id = new_owned_robot(r.id);
  // An unset id is refused with a text of its own, without the "Execution Error" prefix that the
  // database's refusals carry.
  no_id.unset(&OwnedRobotRow::id);
  std::vector<Case> cases;
  // These are SQLite's extended result codes: the constraint error 19 plus a subtype times 256.
  // UNIQUE is 19 + 8 * 256 = 2067 and FOREIGN KEY is 19 + 3 * 256 = 787. Reporting only the
  // primary code would give 19 for both.
  cases.push_back({"nickname taken", with_nick(r.id, "arm"),
                   "Execution Error: error returned from database: (code: 2067) UNIQUE constraint failed: "
                   "owned_robot.nickname"});
  cases.push_back({"unknown template", with_nick("no-such-robot", "other"),
                   "Execution Error: error returned from database: (code: 787) FOREIGN KEY constraint failed"});
  cases.push_back({"id not set", no_id, "Attribute id is NotSet"});
  // Taken by non-const reference because the changeset is moved out of the case.
  for (auto& c : cases) {
    auto res = owned_robot_insert(conn(), std::move(c.cs));
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error(), c.error) << c.what;
  }
  auto list = owned_robot_list_with_robot(conn());
  ASSERT_TRUE(list);
  // The three rows inserted at the start are still the only ones, so none of the refused inserts
  // left anything behind.
  EXPECT_EQ(list->size(), 3u);
}

TEST_F(Entities, UpdatesWriteOnlySetColumns) {
  const RobotRow r = robot("Tandrell", "tandrell");
  const OwnedRobotRow o = owned(r.id, "arm");

  // Nothing set: no statement, the stored row comes back.
  auto untouched = owned_robot_update(conn(), OwnedRobotChangeset::from_row(o));
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_EQ(*untouched, o);

  // Unchanged entries holding other values are not written either.
  OwnedRobotRow stale = o;
  // No robot has this id, so writing the column would break the foreign key. The update succeeding
  // with the old robot_id shows that entries from from_row() are carried along but not written.
  stale.robot_id = "elsewhere";
  auto cs = OwnedRobotChangeset::from_row(stale);
  cs.set(&OwnedRobotRow::nickname, std::optional<std::string>("gripper"));
  // The 600 ns part checks that an update keeps full precision, as an insert does.
  const UtcTime changed = from_civil(2026, 1, 2, 3, 4, 5, 600);
  cs.set(&OwnedRobotRow::updated_at, changed);
  auto renamed = owned_robot_update(conn(), cs);
  ASSERT_TRUE(renamed) << renamed.error();
  OwnedRobotRow expect = o;
  expect.nickname = "gripper";
  expect.updated_at = changed;
  EXPECT_EQ(*renamed, expect);

  // A row deleted in between.
  exec("DELETE FROM owned_robot WHERE id = '" + o.id + "'");
  // cs has set columns, so an update is attempted and matches no row. The changeset below has
  // none, so only the read-back can fail, and it has a different message. Callers that compare
  // texts must expect both.
  auto gone = owned_robot_update(conn(), cs);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "None of the records are updated");
  auto gone_untouched = owned_robot_update(conn(), OwnedRobotChangeset::from_row(o));
  ASSERT_FALSE(gone_untouched);
  EXPECT_EQ(gone_untouched.error(), "RecordNotFound Error: Failed to find updated item");
}

TEST_F(Entities, JoinedReadsKeepRowsWithoutTemplate) {
  const RobotRow r = robot(std::nullopt, "tandrell");
  const OwnedRobotRow with = owned(r.id, "b-arm");
  // Lets the row with the unknown template 'missing' in. SQLite keeps this setting per connection,
  // so it works only because exec() and the entity calls share one.
  exec("PRAGMA foreign_keys = OFF");
  // Without a column list the nine values must follow the table's column order; adding a column to
  // owned_robot breaks both raw inserts.
  exec(
      "INSERT INTO owned_robot VALUES ('00000000-0000-7000-8000-000000000000', 'missing', 'a-orphan', "
      "'2025-07-14T09:30:15+00:00', '2025-07-14T09:30:15+00:00', '2025-07-14T09:30:15+00:00', NULL, NULL, NULL)");
  exec("INSERT INTO owned_robot VALUES ('ffffffff-0000-7000-8000-000000000000', '" + r.id +
       "', 'deleted', '2025-07-14T09:30:15+00:00', '2025-07-14T09:30:15+00:00', '2025-07-14T09:30:15+00:00', NULL, "
       "NULL, '2025-07-15T00:00:00+00:00')");
  // Switching enforcement back on does not recheck rows already stored, so the orphan stays.
  exec("PRAGMA foreign_keys = ON");
  auto list = owned_robot_list_with_robot(conn());
  ASSERT_TRUE(list) << list.error();
  // The all-zero start of the orphan's id sorts before any id generated from the present time,
  // which puts it at index 0.
  ASSERT_EQ(list->size(), 2u);  // ordered by id; the soft-deleted row is left out
  EXPECT_EQ((*list)[0].owned.nickname, "a-orphan");
  EXPECT_FALSE((*list)[0].robot);
  EXPECT_EQ((*list)[1].owned, with);
  EXPECT_EQ((*list)[1].robot, r);
  const Json j = serialize_owned_robot_with_robot((*list)[0]);
  // Nine owned-robot fields plus "robot". The key is present even without a template and then
  // holds null.
  EXPECT_EQ(keys(j).size(), 10u);
  EXPECT_TRUE(j["robot"].is_null());
  EXPECT_EQ(serialize_owned_robot_with_robot((*list)[1])["robot"]["robot_type"], "tandrell");

  auto by_nick = owned_robot_find_with_robot_by_nickname(conn(), "b-arm");
  ASSERT_TRUE(by_nick && *by_nick);
  EXPECT_EQ((*by_nick)->owned.id, with.id);
  // The misses cover a different case, a leading blank, a soft-deleted row and the empty text:
  // nicknames are matched exactly and are not trimmed.
  for (const char* miss : {"B-arm", " b-arm", "deleted", ""}) {
    auto none = owned_robot_find_live_by_nickname(conn(), miss);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << miss;
  }
  auto removed = owned_robot_delete(conn(), with.id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
}

TEST_F(Entities, RowReaderFindsColumnsByNameAndReportsFaults) {
  exec("PRAGMA foreign_keys = OFF");
  exec(
      "INSERT INTO command_log (id, command, status, started_at, output, exit_code) VALUES "
      "('c1', 'x', 'success', '2025-07-14T09:30:15.5+00:00', 'out', -1)");
  struct Case {
    const char* select;
    const char* prefix;
    const char* error;  // nullptr: the read succeeds
  };
  // Columns that may be null can be left out of the select, but a required one that is absent or
  // NULL is an error naming the column with its prefix. In the third case the prefix must pick
  // A_command over the plain NULL command. Types are not converted: the integer 12 is refused for
  // a text column. A bad date passes on the date reader's own message.
  const Case cases[] = {
      {"SELECT * FROM command_log", "", nullptr},
      {"SELECT id, command, status, started_at FROM command_log", "", nullptr},
      {"SELECT id AS A_id, command AS A_command, status AS A_status, started_at AS A_started_at, id, NULL AS command "
       "FROM command_log",
       "A_", nullptr},
      {"SELECT id, status, started_at FROM command_log", "", "Query Error: no column found for name: command"},
      {"SELECT id, command, NULL AS status, started_at FROM command_log", "",
       "Type Error: A null value was encountered while decoding \"status\""},
      {"SELECT id AS A_id, command AS A_command, status AS A_status, NULL AS A_started_at FROM command_log", "A_",
       "Type Error: A null value was encountered while decoding \"A_started_at\""},
      {"SELECT id, command, status, started_at, 12 AS output FROM command_log", "",
       "Type Error: mismatched types; column \"output\" holds INTEGER, expected TEXT"},
      {"SELECT id, command, status, 'soon' AS started_at FROM command_log", "",
       "Type Error: column \"started_at\" is not a date and time: input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = conn().run([&](SQLite::Database& d) -> Result<CommandLogRow> {
      SQLite::Statement st(d, c.select);
      // The reader works on the statement's current row, so one step has to come first.
      EXPECT_TRUE(st.executeStep());
      RowReader reader(st);
      return read_row<CommandLogRow>(reader, c.prefix);
    });
    if (c.error) {
      ASSERT_FALSE(r) << c.select;
      EXPECT_EQ(r.error(), c.error) << c.select;
    } else {
      ASSERT_TRUE(r) << c.select << ": " << r.error();
      EXPECT_EQ(r->id, "c1");
      EXPECT_EQ(r->started_at.nanos, 500'000'000u);
    }
  }
}

TEST_F(Entities, CommandLogNewRowAndItsJsonForm) {
  auto cs = new_command_log();
  EXPECT_EQ(cs.value(&CommandLogRow::command), "");
  EXPECT_EQ(cs.value(&CommandLogRow::status), "running");
  // Three clock readings in a fixed order: started_at, then created_at, then updated_at. Equal
  // values are allowed.
  EXPECT_LE(cs.value(&CommandLogRow::started_at), *cs.value(&CommandLogRow::created_at));
  EXPECT_LE(*cs.value(&CommandLogRow::created_at), *cs.value(&CommandLogRow::updated_at));
  auto stored = command_log_insert(conn(), cs);
  ASSERT_TRUE(stored) << stored.error();
  // A second, raw connection reads the file, which shows that the insert is committed and not just
  // visible to the connection that made it.
  auto db = open_raw(db_path(m_home));
  // The table has this column but CommandLogRow does not describe it, so the insert leaves it
  // NULL.
  EXPECT_EQ(scalar(*db, "SELECT profile_id FROM command_log"), "NULL");
  EXPECT_EQ(scalar(*db, "SELECT started_at FROM command_log"), to_stored_text(cs.value(&CommandLogRow::started_at)));
  CommandLogRow r = *stored;
  r.exit_code = -1;
  // Zero is a real duration and must appear as 0 in the JSON, not as null.
  r.execution_time_ms = 0;
  r.started_at = from_civil(2025, 7, 14, 8, 30, 0, 250'000'000);
  // Only the whole seconds are taken from from_civil(); the added 100 ns force the nine-digit
  // fraction .000000100.
  r.completed_at = UtcTime{from_civil(2025, 7, 14, 8, 30, 1).seconds, 100};
  const Json j = serialize_command_log(r);
  EXPECT_EQ(keys(j),
            (std::vector<std::string>{"id", "command", "description", "status", "exit_code", "output", "error_message",
                                      "robot_id", "owned_robot_id", "execution_time_ms", "started_at", "completed_at",
                                      "created_at", "updated_at", "deleted_at"}));
  EXPECT_EQ(j["exit_code"], -1);
  EXPECT_EQ(j["execution_time_ms"], 0);
  EXPECT_EQ(j["started_at"], "2025-07-14T08:30:00.250Z");
  EXPECT_EQ(j["completed_at"], "2025-07-14T08:30:01.000000100Z");
  EXPECT_TRUE(j["description"].is_null());
  const Json item = serialize_command_log_with_robot(CommandLogWithRobot{r, std::nullopt});
  EXPECT_EQ(keys(item).back(), "robot");
  EXPECT_TRUE(item["robot"].is_null());
}

TEST_F(Entities, NotSetColumnsTakeTheSchemaDefault) {
  auto cs = new_command_log();
  // Unset differs from set to null: the column is left to the schema, whose default here turns out
  // to be NULL for created_at.
  cs.unset(&CommandLogRow::created_at);
  cs.unset(&CommandLogRow::description);
  auto stored = command_log_insert(conn(), cs);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->created_at);
  // A changeset of a whole record (every entry unchanged) is inserted like a new one.
  CommandLogRow copy = *stored;
  // A new id is needed because the original row is still stored. It need not be a UUID; the given
  // text is kept as it is.
  copy.id = "received-id";
  // Inserts write unchanged entries too, whereas an update skips them. The full comparison with
  // copy would catch an insert that wrote only set columns.
  auto again = command_log_insert(conn(), CommandLogChangeset::from_row(copy));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, copy);
}

TEST_F(Entities, CommandLogPagingFiltersNewestFirst) {
  const RobotRow r = robot("Tandrell", "tandrell");
  const OwnedRobotRow o = owned(r.id, "arm");
  struct Seed {
    const char* command;
    const char* status;
    int minute;
    bool with_robot;
    bool deleted;
    int completed_minute;  // -1: not completed
  };
  // Each start minute is unique and serves as the row's name in the expected lists. Row 5 is
  // soft-deleted yet matches several filters, so it would show up wherever a filter forgot the
  // live condition.
  const Seed seeds[] = {
      {"uv run tandrell-rollout", "success", 1, true, false, 2},
      {"uv run tandrell-record", "failed", 2, true, false, 5},
      {"uv run tandrell-rollout", "running", 3, false, false, -1},
      {"", "", 4, false, false, -1},
      {"uv run-x", "success", 5, true, true, 6},
      {"UV RUN TANDRELL-ROLLOUT", "success", 6, false, false, 7},
  };
  for (const auto& s : seeds) {
    auto cs = new_command_log();
    cs.set(&CommandLogRow::command, s.command);
    cs.set(&CommandLogRow::status, s.status);
    // Only row 2 starts on a half second, 10:02:00.5, for the cases about bounds and fractions.
    cs.set(&CommandLogRow::started_at, from_civil(2025, 7, 14, 10, s.minute, 0, s.minute == 2 ? 500'000'000 : 0));
    if (s.with_robot) {
      cs.set(&CommandLogRow::robot_id, r.id);
      cs.set(&CommandLogRow::owned_robot_id, o.id);
    }
    if (s.deleted) cs.set(&CommandLogRow::deleted_at, from_civil(2025, 7, 15));
    if (s.completed_minute >= 0) cs.set(&CommandLogRow::completed_at, from_civil(2025, 7, 14, 10, s.completed_minute));
    ASSERT_TRUE(command_log_insert(conn(), cs));
  }
  auto minutes = [](const CommandLogPage& p) {
    // Turns a start time back into its minute; the integer division drops the seconds, so
    // 10:02:00.5 gives 2.
    std::vector<std::int64_t> out;
    for (const auto& i : p.items) out.push_back((i.log.started_at.seconds / 60) % 60);
    return out;
  };
  auto at = [](int minute) { return from_civil(2025, 7, 14, 10, minute); };
  struct Case {
    const char* what;
    CommandLogQuery q;
    std::uint64_t limit, offset;
    std::vector<std::int64_t> expected;
    // Counts all matches before limit and offset, so it stays 5 even when the requested page is
    // empty.
    std::uint64_t total;
  };
  // An empty status matches only row 4, while an empty command does not filter at all. In
  // "run_t%record" the underscore matches the blank and the percent sign "andrell-", which leaves
  // row 2. Bounds include their end points: started_before 10:04 keeps row 4. A lower bound 1 ns
  // after 10:02 still keeps row 2 at 10:02:00.5. Rows 3 and 4 have no completion time and drop out
  // of every completion filter. The limit UINT64_MAX does not fit SQLite's signed 64-bit integers
  // and must be clamped rather than turn negative.
  std::vector<Case> cases = {
      {"all live, newest first", {}, 20, 0, {6, 4, 3, 2, 1}, 5},
      {"page two of size two", {}, 2, 2, {3, 2}, 5},
      {"offset past the end", {}, 2, 100, {}, 5},
      {"huge limit clamps", {}, UINT64_MAX, 0, {6, 4, 3, 2, 1}, 5},
      {"huge offset clamps", {}, 5, UINT64_MAX, {}, 5},
      {"status equality", {.status = "success"}, 20, 0, {6, 1}, 2},
      {"empty status is a filter", {.status = ""}, 20, 0, {4}, 1},
      {"command substring, ASCII case folded", {.command = "tandrell-rollout"}, 20, 0, {6, 3, 1}, 3},
      {"empty command keeps all", {.command = ""}, 20, 0, {6, 4, 3, 2, 1}, 5},
      {"wildcards are wildcards", {.command = "run_t%record"}, 20, 0, {2}, 1},
      {"robot id", {.robot_id = r.id}, 20, 0, {2, 1}, 2},
      {"owned robot id", {.owned_robot_id = o.id}, 20, 0, {2, 1}, 2},
      {"inclusive start bounds", {.started_after = at(2), .started_before = at(4)}, 20, 0, {4, 3, 2}, 3},
      {"fraction sorts after whole second", {.started_after = UtcTime{at(2).seconds, 1}}, 20, 0, {6, 4, 3, 2}, 4},
      {"completion bounds skip unfinished", {.completed_after = at(5)}, 20, 0, {6, 2}, 2},
      {"completed before", {.completed_before = at(2)}, 20, 0, {1}, 1},
  };
  for (const auto& c : cases) {
    auto page = command_log_page(conn(), c.q, c.limit, c.offset);
    ASSERT_TRUE(page) << c.what << ": " << page.error();
    EXPECT_EQ(minutes(*page), c.expected) << c.what;
    EXPECT_EQ(page->total, c.total) << c.what;
  }
  auto page = command_log_page(conn(), {.robot_id = r.id}, 1, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  // Row 2 is the newest live match, and its template comes joined in the same query.
  EXPECT_EQ(page->items[0].robot, r);
  auto none = command_log_page(conn(), {.status = "running"}, 1, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->items[0].robot);
}

TEST_F(Entities, CommandLogLookUpsAndHardDeletes) {
  auto a = command_log_insert(conn(), new_command_log());
  auto cs = new_command_log();
  // The row is stored already soft-deleted: find_any sees it and find_live does not.
  cs.set(&CommandLogRow::deleted_at, from_civil(2025, 1, 1));
  auto b = command_log_insert(conn(), cs);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(command_log_find_live(conn(), a->id).value());
  EXPECT_FALSE(command_log_find_live(conn(), b->id).value());
  EXPECT_TRUE(command_log_find_any(conn(), b->id).value());
  EXPECT_EQ(command_log_delete(conn(), a->id).value(), 1u);
  // Deleting an id that is gone is not an error; it reports zero rows.
  EXPECT_EQ(command_log_delete(conn(), a->id).value(), 0u);
  // Only b is left, so the count of 1 shows that soft-deleted rows are removed as well.
  EXPECT_EQ(command_log_delete_all(conn()).value(), 1u);

  // Completion: the record read back, then six columns set.
  auto run = command_log_insert(conn(), new_command_log());
  ASSERT_TRUE(run);
  // Starting from the stored record supplies the id, and only the columns set below are written.
  // That is why started_at must come back unchanged.
  auto done = CommandLogChangeset::from_row(*run);
  done.set(&CommandLogRow::status, "failed");
  done.set(&CommandLogRow::exit_code, 2);
  done.set(&CommandLogRow::error_message, std::optional<std::string>("Process exited with code: 2"));
  done.set(&CommandLogRow::completed_at, utc_now());
  done.set(&CommandLogRow::execution_time_ms, std::int64_t{1999});
  done.set(&CommandLogRow::updated_at, utc_now());
  auto completed = command_log_update(conn(), done);
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->status, "failed");
  EXPECT_EQ(completed->started_at, run->started_at);
  EXPECT_EQ(completed->exit_code, 2);
}

TEST_F(Entities, AiModelsSoftDeletePageAndRestore) {
  auto cs = new_ai_model("act-tandrell", "/models/act", "act", 0);
  EXPECT_LE(*cs.value(&AiModelRow::created_at), *cs.value(&AiModelRow::updated_at));
  auto first = ai_model_insert(conn(), cs);
  ASSERT_TRUE(first) << first.error();
  // Checkpoint 0 is a value of its own and must not be taken for "no checkpoint"; negative numbers
  // are kept too, as the second model shows.
  EXPECT_EQ(first->latest_checkpoint, 0);
  const Json j = serialize_ai_model(*first);
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "name", "model_path", "model_path_relative", "latest_checkpoint",
                                               "created_at", "updated_at", "deleted_at"}));
  EXPECT_EQ(j["latest_checkpoint"], 0);
  auto second = ai_model_insert(conn(), new_ai_model("pi0", "/models/pi0", std::nullopt, -5));
  ASSERT_TRUE(second);
  EXPECT_LT(first->id, second->id);
  EXPECT_EQ(serialize_ai_model(*second)["latest_checkpoint"], -5);
  EXPECT_TRUE(serialize_ai_model(*second)["model_path_relative"].is_null());
  auto undated = new_ai_model("old", "/models/old", std::nullopt, std::nullopt);
  // The constructor function fills created_at, so it is cleared by hand to get a row without a
  // date.
  undated.set(&AiModelRow::created_at, std::nullopt);
  ASSERT_TRUE(ai_model_insert(conn(), undated));

  auto page = ai_model_page(conn(), 20, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->total, 3u);
  // Newest first by created_at. SQLite treats NULL as smaller than any value, so a descending
  // order puts the undated row last.
  EXPECT_EQ(page->items[0].name, "pi0");
  EXPECT_EQ(page->items[2].name, "old");  // NULL created_at comes last

  auto deleted = ai_model_soft_delete(conn(), second->id);
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_TRUE(deleted->deleted_at && deleted->updated_at);
  EXPECT_LE(*deleted->deleted_at, *deleted->updated_at);
  EXPECT_FALSE(ai_model_find_live(conn(), second->id).value());
  EXPECT_TRUE(ai_model_find_any(conn(), second->id).value());
  // The page and its total skip the soft-deleted model, while the full list still has all three.
  EXPECT_EQ(ai_model_page(conn(), 20, 0)->total, 2u);
  EXPECT_EQ(ai_model_list_all(conn())->size(), 3u);

  auto restore = AiModelChangeset::from_row(*deleted);
  // Setting a column to an empty optional counts as a change and writes NULL, which brings the
  // model back. Leaving the entry as from_row() made it would write nothing.
  restore.set(&AiModelRow::deleted_at, std::nullopt);
  auto restored = ai_model_update(conn(), restore);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(restored->deleted_at);
  auto missing = ai_model_soft_delete(conn(), "nope");
  ASSERT_FALSE(missing);
  // An unknown id gives the same message as an update that matches no row.
  EXPECT_EQ(missing.error(), "None of the records are updated");
}

TEST_F(Entities, RawStatementsBindValuesAndKeptStatementsHoldNoLocks) {
  // The values are bound to the placeholders, so quotes, the semicolon and the SQL words in the
  // name are stored as plain text. The time is bound as well and must read back as the same
  // instant.
  auto inserted =
      execute(conn(), "INSERT INTO robot (id, name, created_at) VALUES (?, ?, ?)",
              {std::string("r1"), std::string("it's \"quoted\"; DROP TABLE robot"), from_civil(2025, 7, 14)});
  ASSERT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(*inserted, 1u);
  auto found = robot_find_live_by_id(conn(), "r1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "it's \"quoted\"; DROP TABLE robot");
  EXPECT_EQ(to_stored_text(*(*found)->created_at), "2025-07-14T00:00:00+00:00");
  // Repeating a primary key has its own code, 19 + 6 * 256 = 1555, unlike the 2067 of a taken
  // nickname.
  auto refused = execute(conn(), "INSERT INTO robot (id) VALUES (?)", {std::string("r1")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Execution Error: error returned from database: (code: 1555) UNIQUE constraint failed: robot.id");
  // Statements kept for reuse are reset after each use, so schema changes still go through.
  ASSERT_TRUE(command_log_insert(conn(), new_command_log()));
  // SQLite refuses to drop an index or table while a statement is still active on the connection.
  // One kept statement left without a reset would make exec() return -1 here.
  EXPECT_GE(exec("DROP INDEX idx_command_log_status"), 0);
  EXPECT_GE(exec("CREATE TABLE scratch (x); DROP TABLE scratch;"), 0);
  // Inserting again after the schema changed shows that a kept insert statement still works
  // against the new schema.
  ASSERT_TRUE(command_log_insert(conn(), new_command_log()));
}

}  // namespace
}  // namespace pelmor::test
