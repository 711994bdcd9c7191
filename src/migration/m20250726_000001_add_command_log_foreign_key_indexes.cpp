/*
 * Adds indexes to command_log for its three foreign keys, its start time and its status. Rolling
 * back removes just the indexes and leaves the logged rows alone.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20250726_000001_add_command_log_foreign_key_indexes() {
  return Migration{
      "m20250726_000001_add_command_log_foreign_key_indexes",
      [](SchemaManager& sm) {
        // SQLite does not index foreign-key columns on its own. Without these, deleting a robot
        // would scan the whole log to find the references to clear.
        return run_all(sm, {create_index("idx_command_log_robot_id", "command_log", {"robot_id"}),
                            create_index("idx_command_log_owned_robot_id", "command_log", {"owned_robot_id"}),
                            create_index("idx_command_log_profile_id", "command_log", {"profile_id"}),
                            create_index("idx_command_log_started_at", "command_log", {"started_at"}),
                            create_index("idx_command_log_status", "command_log", {"status"})});
      },
      [](SchemaManager& sm) {
        return run_all(sm, {drop_index("idx_command_log_status"), drop_index("idx_command_log_started_at"),
                            drop_index("idx_command_log_profile_id"), drop_index("idx_command_log_owned_robot_id"),
                            drop_index("idx_command_log_robot_id")});
      },
  };
}

}  // namespace pelmor::migration
