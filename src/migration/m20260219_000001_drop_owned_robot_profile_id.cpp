/*
 * Removes profile_id from owned_robot, and can put the column back. Both directions take the same
 * path: build owned_robot_new, copy the rows, drop the old table, rename the new one into its
 * place and recreate the indexes. Both drop owned_robot while command_log may still refer to it,
 * so both depend on the foreign-key handling described below.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

// A table rebuild: the runner switches foreign-key enforcement off before the transaction and back on
// after it (the pragma does nothing inside one), and checks the keys before committing. Without that,
// DROP TABLE would run the ON DELETE actions and clear every command-log reference to an owned robot.
Migration m20260219_000001_drop_owned_robot_profile_id() {
  return Migration{
      "m20260219_000001_drop_owned_robot_profile_id",
      [](SchemaManager& sm) {
        // The order matters. Index names are shared across a SQLite database, so creating them
        // before the old table is gone would find the names taken, and IF NOT EXISTS would skip
        // them silently. command_log refers to owned_robot by name, so its references meet the new
        // table after the rename. The copy lists its columns on both sides, so values are matched
        // by that list and not by table layout. The two indexes that used profile_id are not
        // recreated.
        return run_all(
            sm,
            {
                "CREATE TABLE IF NOT EXISTS owned_robot_new ( id TEXT NOT NULL PRIMARY KEY, robot_id TEXT NOT NULL, "
                "nickname TEXT, registration_date TIMESTAMP WITH TIME ZONE NOT NULL, confirmation_date TIMESTAMP "
                "WITH TIME ZONE NOT NULL, last_active_date TIMESTAMP WITH TIME ZONE NOT NULL, created_at TIMESTAMP "
                "WITH TIME ZONE, updated_at TIMESTAMP WITH TIME ZONE, deleted_at TIMESTAMP WITH TIME ZONE, FOREIGN "
                "KEY(robot_id) REFERENCES robot(id) ON DELETE CASCADE );",
                "INSERT INTO owned_robot_new ( id, robot_id, nickname, registration_date, confirmation_date, "
                "last_active_date, created_at, updated_at, deleted_at ) SELECT id, robot_id, nickname, "
                "registration_date, confirmation_date, last_active_date, created_at, updated_at, deleted_at FROM "
                "owned_robot;",
                "DROP TABLE owned_robot;",
                "ALTER TABLE owned_robot_new RENAME TO owned_robot;",
                "CREATE UNIQUE INDEX IF NOT EXISTS idx_owned_robot_nickname_unique ON owned_robot (nickname);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_robot_id ON owned_robot (robot_id);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_last_active_date ON owned_robot (last_active_date);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_registration_date ON owned_robot (registration_date);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_created_at ON owned_robot (created_at);",
            });
      },
      [](SchemaManager& sm) {
        // The former owners are not stored anywhere, so the rollback gives each row the same
        // profile_id: robots that once belonged to profiles a and b both come back under
        // local-profile. A constant is needed because the restored column is NOT NULL. The
        // placeholder profile supplies just id and handle, the two required columns, and OR IGNORE
        // lets a repeated rollback pass over a row that is already there. This direction also
        // restores the two profile_id indexes.
        return run_all(
            sm,
            {
                "INSERT OR IGNORE INTO profile (id, handle) VALUES ('local-profile', 'local');",
                "CREATE TABLE IF NOT EXISTS owned_robot_new ( id TEXT NOT NULL PRIMARY KEY, profile_id TEXT NOT "
                "NULL, robot_id TEXT NOT NULL, nickname TEXT, registration_date TIMESTAMP WITH TIME ZONE NOT NULL, "
                "confirmation_date TIMESTAMP WITH TIME ZONE NOT NULL, last_active_date TIMESTAMP WITH TIME ZONE NOT "
                "NULL, created_at TIMESTAMP WITH TIME ZONE, updated_at TIMESTAMP WITH TIME ZONE, deleted_at "
                "TIMESTAMP WITH TIME ZONE, FOREIGN KEY(profile_id) REFERENCES profile(id) ON DELETE CASCADE, FOREIGN "
                "KEY(robot_id) REFERENCES robot(id) ON DELETE CASCADE );",
                "INSERT INTO owned_robot_new ( id, profile_id, robot_id, nickname, registration_date, "
                "confirmation_date, last_active_date, created_at, updated_at, deleted_at ) SELECT id, "
                "'local-profile', robot_id, nickname, registration_date, confirmation_date, last_active_date, "
                "created_at, updated_at, deleted_at FROM owned_robot;",
                "DROP TABLE owned_robot;",
                "ALTER TABLE owned_robot_new RENAME TO owned_robot;",
                "CREATE UNIQUE INDEX IF NOT EXISTS idx_owned_robot_nickname_unique ON owned_robot (nickname);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_profile_id ON owned_robot (profile_id);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_robot_id ON owned_robot (robot_id);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_last_active_date ON owned_robot (last_active_date);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_registration_date ON owned_robot (registration_date);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_created_at ON owned_robot (created_at);",
                "CREATE INDEX IF NOT EXISTS idx_owned_robot_profile_id_last_active_date ON owned_robot (profile_id, "
                "last_active_date);",
            });
      },
      true,
  };
}

}  // namespace pelmor::migration
