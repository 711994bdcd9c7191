/*
 * Creates installation_identity and dataset_metadata_upload, a queue of JSON payloads whose rows
 * refer to an identity by installation_id. A row inserted without a state starts as 'queued' with
 * no attempts; later migrations index the waiting rows by state and attempt time.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20260913_000001_add_dataset_sync_tables() {
  return Migration{
      "m20260913_000001_add_dataset_sync_tables",
      [](SchemaManager& sm) {
        // The foreign key refers to a column that is not the parent's primary key, so
        // installation_id must be UNIQUE there. The unique index refuses the same payload hash
        // twice for one installation, robot and dataset; a changed payload gets a row of its own.
        return run_all(
            sm,
            {
                create_table(
                    "installation_identity",
                    {column("singleton_key", INTEGER, {NOT_NULL}, true),
                     column("installation_id", STRING, {NOT_NULL, UNIQUE}), column("customer_id", STRING),
                     column("created_at", TIMESTAMP, {NOT_NULL}), column("updated_at", TIMESTAMP, {NOT_NULL})}),
                create_table("dataset_metadata_upload",
                             {column("id", STRING, {NOT_NULL}, true), column("installation_id", STRING, {NOT_NULL}),
                              column("customer_id", STRING), column("robot_id", STRING, {NOT_NULL}),
                              column("dataset_id", STRING, {NOT_NULL}), column("object_key", STRING, {NOT_NULL}),
                              column("payload_sha256", STRING, {NOT_NULL}), column("payload_json", TEXT, {NOT_NULL}),
                              column("state", STRING, {NOT_NULL, "DEFAULT 'queued'"}),
                              column("attempt_count", INTEGER, {NOT_NULL, "DEFAULT 0"}), column("last_error", TEXT),
                              column("etag", STRING), column("next_attempt_at", TIMESTAMP),
                              column("created_at", TIMESTAMP, {NOT_NULL}), column("updated_at", TIMESTAMP, {NOT_NULL}),
                              column("uploaded_at", TIMESTAMP),
                              foreign_key("installation_id", "installation_identity", "installation_id", "RESTRICT")}),
                create_index("uq_dataset_metadata_upload_payload", "dataset_metadata_upload",
                             {"installation_id", "robot_id", "dataset_id", "payload_sha256"}, true),
                create_index("ix_dataset_metadata_upload_state", "dataset_metadata_upload", {"state", "updated_at"}),
            });
      },
      [](SchemaManager& sm) {
        // Child first: with foreign keys enforced, dropping a table deletes its rows, which
        // RESTRICT refuses while uploads refer to them. The indexes go with their table.
        return run_all(sm, {drop_table("dataset_metadata_upload"), drop_table("installation_identity")});
      },
  };
}

}  // namespace pelmor::migration
