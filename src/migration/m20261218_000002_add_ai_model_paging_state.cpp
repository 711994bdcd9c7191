#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

namespace {

// Trigger bodies: a live row counts 1 (a boolean is 0 or 1 in SQLite).
constexpr const char* COUNT_NEW_MODEL =
    "UPDATE \"ai_model_live_count\" SET \"live\" = \"live\" + (NEW.\"deleted_at\" IS NULL); ";
constexpr const char* UNCOUNT_OLD_MODEL =
    "UPDATE \"ai_model_live_count\" SET \"live\" = \"live\" - (OLD.\"deleted_at\" IS NULL); ";

}  // namespace

// What a page of the AI models list needs without walking the table: the live rows in listing order
// (created_at descending, so walking the index forward gives rows of one time oldest row first, as
// the listing always gave them), and their number, kept by triggers.
Migration m20261218_000002_add_ai_model_paging_state() {
  return Migration{
      "m20261218_000002_add_ai_model_paging_state",
      [](SchemaManager& sm) {
        return run_all(
            sm, {"CREATE INDEX \"idx_ai_model_deleted_at_created_at\" ON \"ai_model\" (\"deleted_at\", \"created_at\" "
                 "DESC)",
                 "CREATE TABLE \"ai_model_live_count\" ( \"singleton_key\" integer NOT NULL PRIMARY KEY CHECK "
                 "(\"singleton_key\" = 1), \"live\" bigint NOT NULL )",
                 "INSERT INTO \"ai_model_live_count\" (\"singleton_key\", \"live\") SELECT 1, COUNT(*) FROM "
                 "\"ai_model\" WHERE \"deleted_at\" IS NULL",
                 std::string("CREATE TRIGGER \"ai_model_counted_insert\" AFTER INSERT ON \"ai_model\" BEGIN ") +
                     COUNT_NEW_MODEL + "END",
                 std::string("CREATE TRIGGER \"ai_model_counted_delete\" AFTER DELETE ON \"ai_model\" BEGIN ") +
                     UNCOUNT_OLD_MODEL + "END",
                 std::string("CREATE TRIGGER \"ai_model_counted_update\" AFTER UPDATE OF \"deleted_at\" ON "
                             "\"ai_model\" BEGIN ") +
                     UNCOUNT_OLD_MODEL + COUNT_NEW_MODEL + "END"});
      },
      [](SchemaManager& sm) {
        return run_all(sm, {"DROP TRIGGER \"ai_model_counted_update\"", "DROP TRIGGER \"ai_model_counted_delete\"",
                            "DROP TRIGGER \"ai_model_counted_insert\"", drop_table("ai_model_live_count"),
                            drop_index("idx_ai_model_deleted_at_created_at")});
      },
  };
}

}  // namespace pelmor::migration
