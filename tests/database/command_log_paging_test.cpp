// The command-log page through the (deleted_at, started_at) index answers exactly what the LEFT JOIN
// query over the whole table answered before that index existed: same totals, same rows, same order
// (ties in started_at included), same robots (none when the referenced robot row is missing).
#include <gtest/gtest.h>

#include "database/command_log.hpp"
#include "database/connection.hpp"
#include "db_fixture.hpp"
#include "migration/migrator.hpp"

namespace pelmor::test {
namespace {

using namespace pelmor::db;

// How many migrations run before the old answers are taken. The one that adds the index must come
// after these; a migration inserted earlier in the list would shift this number.
constexpr std::size_t MIGRATIONS_BEFORE_INDEX = 12;

UtcTime plus(UtcTime t, std::int64_t seconds) { return UtcTime{t.seconds + seconds, t.nanos}; }
constexpr int ROWS = 3000;

// The listing as it was written before the index: COUNT over the join, then the joined page.
Json old_page(SQLite::Database& db, const CommandLogQuery& q, std::uint64_t limit, std::uint64_t offset) {
  std::string where = "\"command_log\".\"deleted_at\" IS NULL";
  std::vector<SqlValue> values;
  // Adds a condition and its value together, which keeps the question marks and the bound values
  // in the same order.
  auto add = [&](const char* condition, SqlValue v) {
    where += " AND ";
    where += condition;
    values.push_back(std::move(v));
  };
  if (q.robot_id) add("\"command_log\".\"robot_id\" = ?", *q.robot_id);
  if (q.owned_robot_id) add("\"command_log\".\"owned_robot_id\" = ?", *q.owned_robot_id);
  if (q.status) add("\"command_log\".\"status\" = ?", *q.status);
  if (q.command) add("\"command_log\".\"command\" LIKE ?", "%" + *q.command + "%");
  if (q.started_after) add("\"command_log\".\"started_at\" >= ?", *q.started_after);
  if (q.started_before) add("\"command_log\".\"started_at\" <= ?", *q.started_before);
  if (q.completed_after) add("\"command_log\".\"completed_at\" >= ?", *q.completed_after);
  if (q.completed_before) add("\"command_log\".\"completed_at\" <= ?", *q.completed_before);
  const std::string from =
      " FROM \"command_log\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = \"command_log\".\"robot_id\" WHERE " + where;
  // Shares the FROM and WHERE text with the page query, so the total and the rows answer the same
  // filter.
  const std::string count_sql = "SELECT COUNT(*) FROM (SELECT \"command_log\".\"id\"" + from + ")";
  const std::string page_sql = "SELECT " + select_columns(COMMAND_LOG_ENTITY, "A_") + add_robot_columns_to_select() +
                               from + " ORDER BY \"command_log\".\"started_at\" DESC LIMIT ? OFFSET ?";
  // Has to run before the limit and offset are appended to values, as the count has no
  // placeholders for them.
  auto total = query_count(db, count_sql, values);
  EXPECT_TRUE(total) << total.error();
  // SQLite binds signed 64-bit integers. A plain cast would turn an offset of UINT64_MAX into -1,
  // which SQLite treats as no offset, and the page would show the first rows instead of none.
  values.emplace_back(clamp_to_i64(limit));
  values.emplace_back(clamp_to_i64(offset));
  auto items = query_rows<CommandLogWithRobot>(db, page_sql, values, [](const RowReader& r) {
    return read_joined(r, &CommandLogWithRobot::log, &CommandLogWithRobot::robot);
  });
  EXPECT_TRUE(items) << items.error();
  Json out = Json::array();
  for (const auto& i : items.value_or(std::vector<CommandLogWithRobot>{}))
    out.push_back(serialize_command_log_with_robot(i));
  // Same shape as new_page(), so the two can be compared as dumped text.
  return Json{{"total", total.value_or(0)}, {"items", std::move(out)}};
}

Json new_page(Connection& conn, const CommandLogQuery& q, std::uint64_t limit, std::uint64_t offset) {
  auto page = command_log_page(conn, q, limit, offset);
  EXPECT_TRUE(page) << page.error();
  // A null value never dumps like a page object, so a failed page also shows up as a mismatch in
  // the caller.
  if (!page) return Json();
  Json out = Json::array();
  for (const auto& i : page->items) out.push_back(serialize_command_log_with_robot(i));
  return Json{{"total", page->total}, {"items", std::move(out)}};
}

// Rows inserted out of time order; three rows share every start time, one in seven is deleted, and
// the robot reference cycles through none, three real robots and one that does not exist.
void seed(SQLite::Database& db) {
  db.exec("PRAGMA foreign_keys = OFF");
  db.exec("BEGIN");
  db.exec(
      "INSERT INTO robot (id, name, robot_type) VALUES ('r-a', 'Arm', 'tandrell'), ('r-b', NULL, 'tandrell_leader'), "
      "('r-c', 'Cart', NULL)");
  SQLite::Statement ins(db,
                        "INSERT INTO command_log (id, command, status, robot_id, owned_robot_id, started_at, "
                        "completed_at, exit_code, deleted_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const char* robots[] = {nullptr, "r-a", "r-b", "r-missing", "r-c"};
  const char* statuses[] = {"running", "success", "failed"};
  const char* commands[] = {"uv run tandrell-record", "uv run tandrell-rollout", "python -m lerobot.replay"};
  for (int k = 0; k < ROWS; ++k) {
    // 7919 shares no factor with 3000, so every i from 0 to 2999 comes up exactly once, but
    // scattered: k = 0, 1, 2 gives 0, 1919, 838. Insertion order therefore says nothing about
    // start order.
    const int i = static_cast<int>((static_cast<long>(k) * 7919) % ROWS);
    // Integer division puts rows 0, 1 and 2 at 08:00:00, rows 3 to 5 a second later, and the last
    // row, 2999, at 08:16:39.
    const UtcTime started = plus(from_civil(2025, 7, 14, 8, 0, 0), i / 3);
    ins.bind(1, "log-" + std::to_string(i));
    ins.bind(2, commands[i % 3]);
    ins.bind(3, statuses[(i / 2) % 3]);
    // A null entry is left unbound and so stored as NULL; the same goes for the other conditional
    // columns below.
    if (robots[i % 5]) ins.bind(4, robots[i % 5]);
    // Multiples of four leave 0 or 4 when divided by 8, so the only owned robots are "o-0" and
    // "o-4".
    if (i % 4 == 0) ins.bind(5, "o-" + std::to_string(i % 8));
    ins.bind(6, to_stored_text(started));
    if (i % 2) ins.bind(7, to_stored_text(plus(started, 30 + i % 11)));
    if (i % 2) ins.bind(8, i % 6 == 1 ? 0 : 2);
    if (i % 7 == 0) ins.bind(9, to_stored_text(plus(started, 3600)));
    ins.bind(10, to_stored_text(started));
    ins.exec();
    ins.reset();
    // reset() keeps the old bindings. Without this, a row that skips a column would take the value
    // of the row inserted before it.
    ins.clearBindings();
  }
  db.exec("COMMIT");
  db.exec("PRAGMA foreign_keys = ON");
}

TEST(CommandLogPaging, IndexedPagesAnswerExactlyAsTheJoinedQueryDid) {
  TempHome home;
  // Counts from the same start as seed(), so at(100) is the start time of rows 300 to 302.
  const auto at = [](int second) { return plus(from_civil(2025, 7, 14, 8, 0, 0), second); };
  struct Case {
    const char* what;
    CommandLogQuery q;
    std::uint64_t limit, offset;
  };
  // The checks on the fixture pick cases by position: 5 is "everything" and 9 is "robot row
  // missing". Add new cases at the end or adjust those numbers.
  const std::vector<Case> cases = {
      {"first page", {}, 20, 0},
      {"deep page", {}, 20, 1200},
      {"page cutting through ties", {}, 7, 1001},
      {"last partial page", {}, 20, 2560},
      {"past the end", {}, 20, 5000},
      {"everything", {}, UINT64_MAX, 0},
      {"huge offset", {}, 20, UINT64_MAX},
      {"zero limit", {}, 0, 0},
      {"robot present", {.robot_id = "r-a"}, 50, 10},
      {"robot row missing", {.robot_id = "r-missing"}, 30, 0},
      {"owned robot", {.owned_robot_id = "o-4"}, 25, 5},
      {"status", {.status = "failed"}, 20, 300},
      {"command substring", {.command = "rollout"}, 20, 40},
      {"start window", {.started_after = at(100), .started_before = at(400)}, 40, 17},
      {"completed window", {.completed_after = at(200), .completed_before = at(700)}, 20, 3},
      {"several filters", {.robot_id = "r-b", .status = "success", .command = "record"}, 10, 2},
  };

  std::vector<Json> before;
  {
    auto raw = open_raw(db_path(home));
    ASSERT_TRUE(migration::apply_pending_migrations(*raw, MIGRATIONS_BEFORE_INDEX));
    seed(*raw);
    // The old answers are taken while the index does not exist yet; the remaining migrations then
    // run over a table that already holds data.
    for (const auto& c : cases) before.push_back(old_page(*raw, c.q, c.limit, c.offset));
    ASSERT_TRUE(migration::apply_pending_migrations(*raw));
    EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM pragma_index_info('idx_command_log_deleted_at_started_at')"), "2");
  }
  // The fixture is what it should be: deleted rows, ties and a missing robot all take part.
  EXPECT_EQ(before[5]["total"], ROWS - (ROWS + 6) / 7);
  // Makes sure there is a first item before the next check reads its robot.
  EXPECT_GT(before[9]["items"].size(), 0u);
  EXPECT_TRUE(before[9]["items"][0]["robot"].is_null());
  int ties = 0;
  const Json& all = before[5]["items"];
  // Counts neighbours with equal start times. Three consecutive rows hold at most one deleted row,
  // so each of the 1000 seconds keeps two or three live rows: 2571 live rows give 1571 ties.
  for (std::size_t i = 1; i < all.size(); ++i) ties += all[i]["started_at"] == all[i - 1]["started_at"];
  EXPECT_GT(ties, 500);

  auto conn = Connection::open(db_path(home));
  ASSERT_TRUE(conn) << conn.error();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Comparing the dumped text covers the total, each field and the order of the items at once.
    EXPECT_EQ(new_page(**conn, cases[i].q, cases[i].limit, cases[i].offset).dump(), before[i].dump()) << cases[i].what;
  }
}

// Pages keep answering as the whole-table query does while the table changes under them: each write
// (a new row, a status change, a soft delete, a start time moved, hard deletes) comes after pages
// were read in order and by jumps, so every place and count a page could keep is put to the test.
TEST(CommandLogPaging, PagesStayExactAcrossWritesBetweenThem) {
  TempHome home;
  auto raw = open_raw(db_path(home));
  ASSERT_TRUE(migration::apply_pending_migrations(*raw));
  seed(*raw);
  // Opened once and kept for all rounds, while the writes go through raw. Whatever this connection
  // remembers between pages must notice changes made by another one.
  auto conn = Connection::open(db_path(home));
  ASSERT_TRUE(conn) << conn.error();

  struct Write {
    const char* what;
    const char* sql;
  };
  // The writes add up and depend on their order: 'new-1' is inserted before it is soft-deleted.
  // 'log-7' can be brought back because seed() deletes multiples of seven, and the last write
  // leaves an empty table to page through.
  const std::vector<Write> writes = {
      {"nothing yet", nullptr},
      {"a new newest row",
       "INSERT INTO command_log (id, command, status, started_at) VALUES ('new-1', 'c', 'failed', "
       "'2030-01-01T00:00:00+00:00')"},
      {"a row in the middle, tying another",
       "INSERT INTO command_log (id, command, status, started_at) SELECT 'new-2', 'c', 'running', started_at FROM "
       "command_log WHERE id = 'log-1500'"},
      {"a status changed", "UPDATE command_log SET status = 'success' WHERE id IN ('log-30', 'log-31', 'log-2999')"},
      {"soft deletes", "UPDATE command_log SET deleted_at = started_at WHERE id IN ('log-100', 'log-101', 'new-1')"},
      {"a deleted row back", "UPDATE command_log SET deleted_at = NULL WHERE id = 'log-7'"},
      {"a start time moved", "UPDATE command_log SET started_at = '2020-01-01T00:00:00+00:00' WHERE id = 'log-40'"},
      {"hard deletes", "DELETE FROM command_log WHERE id LIKE 'log-2%'"},
      {"everything gone", "DELETE FROM command_log"},
  };
  // No row has the status "none", so that listing stays empty in every round.
  const std::vector<CommandLogQuery> listings = {{}, {.status = "failed"}, {.status = "running"}, {.status = "none"}};
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    if (w.sql) raw->exec(w.sql);
    for (const auto& q : listings) {
      SCOPED_TRACE(q.status.value_or("unfiltered"));
      // A limit of zero fetches no rows; only the total is wanted, to place the offsets for this
      // listing.
      const auto total = old_page(*raw, q, 0, 0)["total"].get<std::uint64_t>();
      std::vector<std::uint64_t> offsets;
      // At most ten pages, offsets 0 to 180, and fewer when the listing is shorter. An empty
      // listing gets none here, but still gets the jumps.
      for (std::uint64_t o = 0; o < std::min<std::uint64_t>(total, 200); o += 20) offsets.push_back(o);  // in order
      // The jumps go forward and back, to the last rows, to the exact end and past it. The test
      // against 20 keeps the unsigned subtraction from wrapping round on a short listing.
      for (std::uint64_t o : {total / 2, total > 20 ? total - 20 : 0, total / 2 + 20, total / 3, total, total + 5})
        offsets.push_back(o);  // by jumps
      for (std::uint64_t o : offsets) {
        EXPECT_EQ(new_page(**conn, q, 20, o).dump(), old_page(*raw, q, 20, o).dump()) << "offset " << o;
      }
      // Another page size at an offset that does not continue the pages of 20 just read.
      EXPECT_EQ(new_page(**conn, q, 7, total / 2 + 3).dump(), old_page(*raw, q, 7, total / 2 + 3).dump());
    }
  }
}

}  // namespace
}  // namespace pelmor::test
