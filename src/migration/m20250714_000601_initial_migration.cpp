/*
 * Creates the base tables for profiles, robots, the ownership link between them, and sync records.
 * owned_robot joins a profile to a robot through two cascading foreign keys, so deleting either
 * parent also deletes the link row. Rolling back drops all four tables and their contents.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20250714_000601_initial_migration() {
  return Migration{
      "m20250714_000601_initial_migration",
      [](SchemaManager& sm) {
        // profile and robot are listed ahead of owned_robot, whose foreign keys name them. The
        // trailing true on an id column makes it the primary key. A profile handle is required and
        // unique, and a row with deleted_at set still occupies its handle.
        return run_all(
            sm, {
                    create_table("profile",
                                 {column("id", STRING, {NOT_NULL}, true), column("account_id", STRING),
                                  column("handle", STRING, {NOT_NULL, UNIQUE}), column("name", STRING),
                                  column("image", STRING), column("bio", STRING), column("created_at", TIMESTAMP),
                                  column("updated_at", TIMESTAMP), column("deleted_at", TIMESTAMP)}),
                    create_table("robot", {column("id", STRING, {NOT_NULL}, true), column("name", STRING),
                                           column("long_name", STRING), column("description", STRING),
                                           column("short_description", STRING), column("image", STRING),
                                           column("github_url", STRING), column("created_at", TIMESTAMP),
                                           column("updated_at", TIMESTAMP), column("deleted_at", TIMESTAMP)}),
                    create_table("owned_robot",
                                 {column("id", STRING, {NOT_NULL}, true), column("profile_id", STRING, {NOT_NULL}),
                                  column("robot_id", STRING, {NOT_NULL}), column("nickname", STRING),
                                  column("registration_date", TIMESTAMP, {NOT_NULL}),
                                  column("confirmation_date", TIMESTAMP, {NOT_NULL}),
                                  column("last_active_date", TIMESTAMP, {NOT_NULL}), column("created_at", TIMESTAMP),
                                  column("updated_at", TIMESTAMP), column("deleted_at", TIMESTAMP),
                                  foreign_key("profile_id", "profile", "id", "CASCADE"),
                                  foreign_key("robot_id", "robot", "id", "CASCADE")}),
                    create_table("sync_metadata",
                                 {column("id", STRING, {NOT_NULL}, true), column("last_sync_at", TIMESTAMP),
                                  column("sync_status", STRING), column("records_synced", INTEGER),
                                  column("error", STRING), column("device_id", STRING), column("created_at", TIMESTAMP),
                                  column("updated_at", TIMESTAMP), column("deleted_at", TIMESTAMP)}),
                });
      },
      [](SchemaManager& sm) {
        // owned_robot has to go before robot and profile. With foreign keys enforced, SQLite
        // deletes a table's rows as part of dropping it, so dropping a parent first would set off
        // the cascade into owned_robot.
        return run_all(
            sm, {drop_table("sync_metadata"), drop_table("owned_robot"), drop_table("robot"), drop_table("profile")});
      },
  };
}

}  // namespace pelmor::migration
