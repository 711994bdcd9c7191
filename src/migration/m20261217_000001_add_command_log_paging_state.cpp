#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

namespace {

// Trigger bodies: count a live row in, count one out, move the generation on.
constexpr const char* COUNT_NEW_ROW =
    "INSERT INTO \"command_log_live_count\" (\"status\", \"live\") SELECT NEW.\"status\", 1 WHERE "
    "NEW.\"deleted_at\" IS NULL ON CONFLICT (\"status\") DO UPDATE SET \"live\" = \"live\" + 1; ";
constexpr const char* UNCOUNT_OLD_ROW =
    "UPDATE \"command_log_live_count\" SET \"live\" = \"live\" - 1 WHERE \"status\" = OLD.\"status\" AND "
    "OLD.\"deleted_at\" IS NULL; ";
constexpr const char* NEXT_GENERATION = "UPDATE \"command_log_generation\" SET \"generation\" = \"generation\" + 1; ";

}  // namespace

// What a command-log page needs without walking the table: the number of live rows per status, kept
// by triggers, and a generation that moves whenever a row enters, leaves or moves in the listing or
// its status filter (the places a page remembered stay valid until then). The status index serves
// the status filter.
Migration m20261217_000001_add_command_log_paging_state() {
  return Migration{
      "m20261217_000001_add_command_log_paging_state",
      [](SchemaManager& sm) {
        return run_all(
            sm,
            {// started_at descending: walked forward, the rows of one start time come oldest row first, as
             // the status listing always gave them.
             "CREATE INDEX \"idx_command_log_deleted_at_status_started_at\" ON \"command_log\" (\"deleted_at\", "
             "\"status\", \"started_at\" DESC)",
             "CREATE TABLE \"command_log_live_count\" ( \"status\" varchar NOT NULL PRIMARY KEY, \"live\" bigint "
             "NOT NULL )",
             "INSERT INTO \"command_log_live_count\" (\"status\", \"live\") SELECT \"status\", COUNT(*) FROM "
             "\"command_log\" WHERE \"deleted_at\" IS NULL GROUP BY \"status\"",
             "CREATE TABLE \"command_log_generation\" ( \"singleton_key\" integer NOT NULL PRIMARY KEY CHECK "
             "(\"singleton_key\" = 1), \"generation\" bigint NOT NULL )",
             "INSERT INTO \"command_log_generation\" (\"singleton_key\", \"generation\") VALUES (1, 0)",
             std::string("CREATE TRIGGER \"command_log_counted_insert\" AFTER INSERT ON \"command_log\" BEGIN ") +
                 COUNT_NEW_ROW + NEXT_GENERATION + "END",
             std::string("CREATE TRIGGER \"command_log_counted_delete\" AFTER DELETE ON \"command_log\" BEGIN ") +
                 UNCOUNT_OLD_ROW + NEXT_GENERATION + "END",
             std::string("CREATE TRIGGER \"command_log_counted_update\" AFTER UPDATE OF \"status\", \"deleted_at\", "
                         "\"started_at\" ON \"command_log\" BEGIN ") +
                 UNCOUNT_OLD_ROW + COUNT_NEW_ROW + NEXT_GENERATION + "END"});
      },
      [](SchemaManager& sm) {
        return run_all(
            sm, {"DROP TRIGGER \"command_log_counted_update\"", "DROP TRIGGER \"command_log_counted_delete\"",
                 "DROP TRIGGER \"command_log_counted_insert\"", drop_table("command_log_generation"),
                 drop_table("command_log_live_count"), drop_index("idx_command_log_deleted_at_status_started_at")});
      },
  };
}

}  // namespace pelmor::migration
