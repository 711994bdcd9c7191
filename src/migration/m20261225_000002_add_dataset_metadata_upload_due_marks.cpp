#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

namespace {

// A failed row written is marked due when it has no attempt time, or one at or before the time the
// marks were last brought up to; the marks of rows whose time lies past it are moved by the pass.
constexpr const char* MARK_WRITTEN_ROW =
    "BEGIN UPDATE \"dataset_metadata_upload\" SET \"due_marked\" = (NEW.\"next_attempt_at\" IS NULL OR "
    "coalesce(NEW.\"next_attempt_at\" <= (SELECT \"marked_through\" FROM \"dataset_metadata_upload_due_mark\" WHERE "
    "\"singleton_key\" = 1), 0)) WHERE rowid = NEW.rowid; END";

}  // namespace

// Back-off gives every failed row an attempt time of its own, and no index of failed rows gives the
// oldest due ones at a cost that follows the 20 a pass takes: by attempt time they must be sorted,
// in creation order the ones backing off must be stepped over. A mark on each failed row that is due,
// set once as its time passes, and an index of the marked rows in creation order give them off its
// front. The marks hold for the time kept beside them: a row is marked exactly when it is failed and
// has no attempt time or one at or before it. Triggers mark rows as they are written; a pass moves
// the time to its own and the marks of the rows it passes over, each row once. Rows with no attempt
// time are marked here; the others at the first pass. The walk in creation order has no use left.
Migration m20261225_000002_add_dataset_metadata_upload_due_marks() {
  return Migration{
      "m20261225_000002_add_dataset_metadata_upload_due_marks",
      [](SchemaManager& sm) {
        return run_all(
            sm,
            {add_column("dataset_metadata_upload", column("due_marked", BOOLEAN, {NOT_NULL, "DEFAULT 0"})),
             "CREATE TABLE \"dataset_metadata_upload_due_mark\" ( \"singleton_key\" integer NOT NULL PRIMARY KEY "
             "CHECK (\"singleton_key\" = 1), \"marked_through\" timestamp_with_timezone_text )",
             "INSERT INTO \"dataset_metadata_upload_due_mark\" (\"singleton_key\", \"marked_through\") VALUES (1, "
             "NULL)",
             "UPDATE \"dataset_metadata_upload\" SET \"due_marked\" = 1 WHERE \"state\" = 'failed' AND "
             "\"next_attempt_at\" IS NULL",
             "CREATE INDEX \"ix_dataset_metadata_upload_failed_due\" ON \"dataset_metadata_upload\" (\"created_at\") "
             "WHERE \"state\" = 'failed' AND \"due_marked\" = 1",
             std::string("CREATE TRIGGER \"dataset_metadata_upload_due_marked_insert\" AFTER INSERT ON "
                         "\"dataset_metadata_upload\" WHEN NEW.\"state\" = 'failed' ") +
                 MARK_WRITTEN_ROW,
             std::string("CREATE TRIGGER \"dataset_metadata_upload_due_marked_update\" AFTER UPDATE OF \"state\", "
                         "\"next_attempt_at\" ON \"dataset_metadata_upload\" WHEN NEW.\"state\" = 'failed' ") +
                 MARK_WRITTEN_ROW,
             drop_index("ix_dataset_metadata_upload_failed_created")});
      },
      [](SchemaManager& sm) {
        return run_all(
            sm, {"CREATE INDEX \"ix_dataset_metadata_upload_failed_created\" ON \"dataset_metadata_upload\" "
                 "(\"created_at\", \"next_attempt_at\", \"state\") WHERE \"state\" = 'failed'",
                 "DROP TRIGGER \"dataset_metadata_upload_due_marked_update\"",
                 "DROP TRIGGER \"dataset_metadata_upload_due_marked_insert\"",
                 drop_index("ix_dataset_metadata_upload_failed_due"), drop_table("dataset_metadata_upload_due_mark"),
                 drop_column("dataset_metadata_upload", "due_marked")});
      },
  };
}

}  // namespace pelmor::migration
