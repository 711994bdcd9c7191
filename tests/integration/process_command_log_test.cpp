// The command-log commands through pelmor-dispatch.
#include <fmt/format.h>

#include "integration/process_dispatch_util.hpp"
#include "support/database_answers.hpp"

namespace pelmor::test {
namespace {

// Builds a command-log object as JSON text. extra goes in unchanged before the closing brace, so
// it must start with a comma when given. Nothing is escaped, so the other arguments must be text
// that can stand inside a JSON string. Doubled braces are fmt's way to write one.
std::string record(const std::string& id, const std::string& command, const std::string& status,
                   const std::string& started, const std::string& extra = "") {
  return fmt::format(R"({{"id":"{}","command":"{}","status":"{}","started_at":"{}"{}}})", id, command, status, started,
                     extra);
}

// The calls share one run and one database, so their order matters: c1 is added by call 1, edited
// by call 6 and deleted by call 12, and the record with the empty id is added by call 8 and
// updated by call 10.
TEST(CommandLogCommands, AddGetUpdateDelete) {
  TempHome home;
  // The keys that follow command in answers 1 and 4, in wire order. started_at is the input moved
  // to UTC with three decimals: 09:30:15.1+02:00 becomes 07:30:15.100Z. The unknown_key that was
  // sent does not come back.
  const std::string nulls =
      R"("description":null,"status":"running","exit_code":null,"output":null,"error_message":null,)"
      R"("robot_id":null,"owned_robot_id":null,"execution_time_ms":null,"started_at":"2025-07-14T07:30:15.100Z",)"
      R"("completed_at":null,"created_at":null,"updated_at":null,"deleted_at":null)";
  auto r = run_dispatch(
      {
          call(1, "add_command_log",
               R"({"commandLog":)" +
                   record("c1", "uv run x", "running", "2025-07-14T09:30:15.1+02:00", R"(,"unknown_key":5)") + "}"),
          call(2, "add_command_log",
               R"({"commandLog":)" + record("c1", "again", "running", "2025-07-14T09:30:15Z") + "}"),
          call(3, "add_command_log", R"({"commandLog":{"id":"c2","command":"x","status":"s"}})"),
          call(4, "get_command_log", R"({"id":"c1"})"),
          call(5, "get_command_log", R"({"id":"c1 "})"),
          call(6, "update_command_log",
               R"({"commandLog":)" + record("c1", "edited", "success", "2025-07-14T07:30:15.1Z", R"(,"exit_code":0)") +
                   "}"),
          call(7, "update_command_log", R"({"commandLog":)" + record("nope", "x", "s", "2025-07-14T07:30:15Z") + "}"),
          call(8, "add_command_log",
               R"({"commandLog":)" +
                   record("", "gone", "success", "2025-07-14T07:30:15Z",
                          R"(,"deleted_at":"2025-07-15T00:00:00Z","completed_at":"2025-07-14T08:00:00Z")") +
                   "}"),
          call(9, "get_command_log", R"({"id":""})"),
          call(10, "update_command_log", R"({"commandLog":)" + record("", "gone", "x", "2025-07-14T07:30:15Z") + "}"),
          call(11, "delete_command_log", R"({"id":"no-such"})"),
          call(12, "delete_command_log", R"({"id":"c1"})"),
          call(13, "get_command_log", R"({"id":"c1"})"),
          call(14, "delete_all_command_logs"),
          call(15, "get_command_log", R"({"id":""})"),
          call(16, "delete_all_command_logs"),
          call(17, "add_command_log",
               R"({"commandLog":{"id":"c3","command":"x","status":"s","started_at":"2025-07-14T07:30:15"}})"),
          call(18, "add_command_log",
               R"({"commandLog":)" + record("c4", "x", "s", "2025-07-14T07:30:15Z", R"(,"robot_id":"missing")") + "}"),
          call(19, "get_command_log", "{}"),
      },
      home_options(home));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // Compared as raw text, because a parsed answer would not show the key order. Call 4 must give
  // the same object, so what add returns is also what a later get reads.
  EXPECT_EQ(raw_answer(r, 1), R"({"id":1,"ok":{"id":"c1","command":"uv run x",)" + nulls + "}}");
  // Call 2 reuses the id c1. Its arguments are valid, so the failure comes from execution, and
  // call 4 shows the first record unchanged.
  EXPECT_TRUE(r.answer(2)["err"].get<std::string>().starts_with("Execution Error: ")) << r.answer(2);
  EXPECT_EQ(r.answer(3)["err"], "invalid args `commandLog` for command `add_command_log`: missing field `started_at`");
  EXPECT_EQ(raw_answer(r, 4), R"({"id":4,"ok":{"id":"c1","command":"uv run x",)" + nulls + "}}");
  // The id asked for has a trailing blank. It does not match c1, and no match is a null answer,
  // not an error.
  EXPECT_EQ(r.answer(5)["ok"], nullptr);
  EXPECT_EQ(r.answer(6)["ok"]["command"], "edited");
  EXPECT_EQ(r.answer(6)["ok"]["status"], "success");
  EXPECT_EQ(r.answer(6)["ok"]["exit_code"], 0);
  // Unlike get and delete, an update of an unknown id is an error.
  EXPECT_EQ(r.answer(7)["err"], "RecordNotFound Error: Failed to find updated item");
  // An empty id is accepted, and deleted_at may be set on insert, which makes a record that is
  // soft-deleted from the start.
  EXPECT_EQ(r.answer(8)["ok"]["deleted_at"], "2025-07-15T00:00:00Z");
  EXPECT_EQ(r.answer(9)["ok"], nullptr) << "a soft-deleted record is not live";
  EXPECT_EQ(r.answer(10)["ok"]["status"], "x") << "update finds a soft-deleted row";
  // Deleting an id that does not exist still answers true, so true does not tell that something
  // was removed. Call 16 shows the same for clearing a second time.
  EXPECT_EQ(r.answer(11)["ok"], true);
  EXPECT_EQ(r.answer(12)["ok"], true);
  EXPECT_EQ(r.answer(13)["ok"], nullptr);
  EXPECT_EQ(r.answer(14)["ok"], true);
  EXPECT_EQ(r.answer(15)["ok"], nullptr);
  EXPECT_EQ(r.answer(16)["ok"], true);
  // started_at has no offset in this call, and the text ends where one is expected.
  EXPECT_EQ(r.answer(17)["err"], "invalid args `commandLog` for command `add_command_log`: premature end of input");
  // The arguments parse, but no call here adds a robot with the id "missing", and the insert
  // itself is refused.
  EXPECT_TRUE(r.answer(18)["err"].get<std::string>().starts_with("Execution Error: ")) << r.answer(18);
  EXPECT_EQ(r.answer(19)["err"],
            "invalid args `id` for command `get_command_log`: command get_command_log missing required key id");
}

// One run adds 46 records and then queries them: ids 1 to 46 are the inserts, 47 to 62 the table
// of queries and 63 the call without filters.
TEST(CommandLogCommands, PagingFiltersAndOrder) {
  TempHome home;
  std::vector<std::string> lines;
  int id = 1;
  // 45 live records one minute apart, newest last; commands and statuses vary.
  const char* commands[] = {"uv run tandrell-rollout", "uv run tandrell-record", "", "uv run-x"};
  const char* statuses[] = {"running", "success", "failed"};
  // Commands repeat after 4 and statuses after 3, which gives the totals checked below: 12 rollout
  // commands (0, 4, up to 44), 11 empty ones (2, 6, up to 42) and 15 records of each status. Those
  // with status success get a completed_at.
  for (int i = 0; i < 45; ++i) {
    const std::string extra = i % 3 == 1 ? R"(,"completed_at":"2025-07-14T12:00:00Z")" : "";
    lines.push_back(call(id++, "add_command_log",
                         R"({"commandLog":)" +
                             record(fmt::format("r{:02}", i), commands[i % 4], statuses[i % 3],
                                    fmt::format("2025-07-14T10:{:02}:00Z", i), extra) +
                             "}"));
  }
  // This one starts later than the 45 others, so if soft-deleted records were listed it would come
  // first and the unfiltered total would be 46.
  lines.push_back(call(id++, "add_command_log",
                       R"({"commandLog":)" +
                           record("dead", "uv run tandrell-rollout", "running", "2025-07-14T11:59:00Z",
                                  R"(,"deleted_at":"2025-07-14T12:00:00Z")") +
                           "}"));
  struct Query {
    std::string filters, pagination;
  };
  const std::vector<Query> queries = {
      {"{}", "{}"},                                                                                        // 0
      {"{}", R"({"page":3,"page_size":20})"},                                                              // 1
      {"{}", R"({"page":4,"page_size":20})"},                                                              // 2
      {R"({"command":"ROLL"})", R"({"page_size":100})"},                                                   // 3
      {R"({"command":"%"})", R"({"page_size":100})"},                                                      // 4
      {R"({"command":"_"})", R"({"page_size":100})"},                                                      // 5
      {R"({"status":"Running"})", "{}"},                                                                   // 6
      {R"({"started_after":"2025-07-14T10:40:00Z"})", "{}"},                                               // 7
      {R"({"started_after":"2025-07-14T12:40:00+02:00","started_before":"2025-07-14t10:41:00z"})", "{}"},  // 8
      {R"({"completed_after":"2025-07-14T00:00:00Z"})", R"({"page_size":100})"},                           // 9
      {R"({"robot_id":""})", "{}"},                                                                        // 10
      {"{}", R"({"page_size":0})"},                                                                        // 11
      {"{}", R"({"page":0,"page_size":10})"},                                                              // 12
      {"{}", R"({"page":18446744073709551615,"page_size":18446744073709551615})"},                         // 13
      {R"({"started_after":"2025-07-14T10:40:00"})", "{}"},                                                // 14
      {"{}", R"({"page":-1})"},                                                                            // 15
  };
  // Query q is answered under first_query + q, so the checks depend on the table's order. A new
  // query belongs at the end, or the numbers below shift.
  const int first_query = id;
  for (const auto& q : queries) {
    lines.push_back(call(id++, "get_command_logs_paginated",
                         R"({"filters":)" + q.filters + R"(,"pagination":)" + q.pagination + "}"));
  }
  // filters is left out altogether here; an empty object, as in query 0, is valid.
  lines.push_back(call(id++, "get_command_logs_paginated", R"({"pagination":{}})"));
  auto r = run_dispatch(lines, home_options(home));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  auto page = [&](int q) { return r.answer(first_query + q)["ok"]; };
  auto ids = [&](int q) {
    std::vector<std::string> out;
    // The page is kept in p while its items are read. Looping straight over page(q)["data"] could
    // leave the loop with a reference into a temporary that is already gone.
    const auto p = page(q);
    for (const auto& item : p["data"]) out.push_back(item["id"]);
    return out;
  };

  // Key order of the reply and of an item.
  const std::string raw = raw_answer(r, first_query);
  EXPECT_TRUE(raw.starts_with(R"({"id":)" + std::to_string(first_query) + R"(,"ok":{"data":[{"id":"r44","command":)"))
      << raw;
  // robot follows the record's own keys and is null here, since no record in this test has a
  // robot_id.
  EXPECT_NE(raw.find(R"("deleted_at":null,"robot":null})"), std::string::npos);
  // The defaults are page 1 and 20 a page, and 45 records then make 3 pages.
  EXPECT_NE(raw.find(R"(],"total":45,"page":1,"page_size":20,"total_pages":3,"has_next":true,"has_previous":false}})"),
            std::string::npos)
      << raw;
  // An ASSERT, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(ids(0).size(), 20u) << raw_answer(r, first_query) << r.stderr_text;
  EXPECT_EQ(ids(0).front(), "r44");
  // Newest first: 20 records from r44 down end at r25. Page 3 skips 40 and holds the last 5.
  EXPECT_EQ(ids(0).back(), "r25");
  EXPECT_EQ(ids(1), (std::vector<std::string>{"r04", "r03", "r02", "r01", "r00"}));
  EXPECT_EQ(page(1)["has_next"], false);
  EXPECT_EQ(page(1)["has_previous"], true);
  // Page 4 lies past the end, which gives empty data and no error.
  EXPECT_TRUE(page(2)["data"].empty());
  EXPECT_EQ(page(2)["has_previous"], true);
  EXPECT_EQ(page(3)["total"], 12) << "LIKE ignores ASCII case";
  // The filter text works as a LIKE pattern with its wildcards active: % matches all 45, empty
  // commands included, while _ leaves out the 11 empty ones, 45 - 11 = 34.
  EXPECT_EQ(page(4)["total"], 45);
  EXPECT_EQ(page(5)["total"], 34) << "_ needs one character";
  // The filter says Running and the records say running: status is matched with case, unlike
  // command.
  EXPECT_EQ(page(6)["total"], 0);
  EXPECT_EQ(page(7)["total"], 5) << "inclusive lower bound";
  // 12:40+02:00 is 10:40Z, and the lower-case t and z of the upper bound are accepted.
  EXPECT_EQ(ids(8), (std::vector<std::string>{"r41", "r40"})) << "offsets convert to UTC; both bounds inclusive";
  EXPECT_EQ(page(9)["total"], 15) << "running records have no completion";
  // An empty robot_id is applied as a filter, not ignored, and the records here have none.
  EXPECT_EQ(page(10)["total"], 0);
  EXPECT_TRUE(page(11)["data"].empty());
  EXPECT_EQ(page(11)["total"], 45);
  // A page size of 0 must not end in a division by zero: it gives 0 pages, while total still
  // counts the matches.
  EXPECT_EQ(page(11)["total_pages"], 0);
  EXPECT_EQ(page(11)["has_next"], false);
  ASSERT_FALSE(ids(12).empty());
  EXPECT_EQ(ids(12).front(), "r44") << "page 0 reads from the start";
  EXPECT_EQ(page(12)["has_previous"], false);
  EXPECT_TRUE(page(13)["data"].empty());
  // Page and size are both the largest unsigned 64-bit value. The offset must not wrap round to
  // the first records, so data is empty, and 45 records fit in one page.
  EXPECT_EQ(page(13)["total_pages"], 1);
  // The error names the argument that failed: filters for a time without an offset, pagination for
  // a page of -1.
  EXPECT_EQ(r.answer(first_query + 14)["err"],
            "invalid args `filters` for command `get_command_logs_paginated`: premature end of input");
  EXPECT_TRUE(r.answer(first_query + 15)["err"].get<std::string>().starts_with(
      "invalid args `pagination` for command `get_command_logs_paginated`: invalid value: integer `-1`"))
      << r.answer(first_query + 15);
  EXPECT_EQ(r.answer(id - 1)["err"],
            "invalid args `filters` for command `get_command_logs_paginated`: command get_command_logs_paginated "
            "missing required key filters");
}

// The database is broken before the program starts. The program must still answer all the calls
// and exit with 0, so the failure shows in the answers and not in the exit code.
TEST(CommandLogCommands, WithoutADatabase) {
  TempHome home;
  break_database(home);
  auto r = run_dispatch(
      {
          call(1, "add_command_log", R"({"commandLog":)" + record("c1", "x", "s", "2025-07-14T07:30:15Z") + "}"),
          call(2, "update_command_log", R"({"commandLog":)" + record("c1", "x", "s", "2025-07-14T07:30:15Z") + "}"),
          call(3, "delete_command_log", R"({"id":"c1"})"),
          call(4, "delete_all_command_logs"),
          call(5, "get_command_log", R"({"id":"c1"})"),
          call(6, "get_command_logs_paginated", R"({"filters":{},"pagination":{}})"),
          call(7, "add_command_log", "{}"),
      },
      home_options(home));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  for (int i = 1; i <= 6; ++i)
    EXPECT_THAT(r.answer(i)["err"].get<std::string>(), StartsWith(BROKEN_DATABASE_ANSWER)) << i;
  // The missing key is reported even though the database is broken too, so a caller's mistake is
  // not hidden behind the database error.
  EXPECT_EQ(r.answer(7)["err"],
            "invalid args `commandLog` for command `add_command_log`: command add_command_log missing required key "
            "commandLog");
}

}  // namespace
}  // namespace pelmor::test
