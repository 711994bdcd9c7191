/*
 * Adds six indexes to owned_robot, covering its foreign keys, its dates and one pair of columns.
 * Rolling back drops them in reverse order without touching the rows.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20250727_000001_add_owned_robot_indexes() {
  return Migration{
      "m20250727_000001_add_owned_robot_indexes",
      [](SchemaManager& sm) {
        // The pair index finds one profile's robots already sorted by last_active_date. It cannot
        // serve a search on last_active_date alone, because profile_id leads it, so that column
        // also has an index of its own.
        return run_all(sm, {create_index("idx_owned_robot_profile_id", "owned_robot", {"profile_id"}),
                            create_index("idx_owned_robot_robot_id", "owned_robot", {"robot_id"}),
                            create_index("idx_owned_robot_last_active_date", "owned_robot", {"last_active_date"}),
                            create_index("idx_owned_robot_registration_date", "owned_robot", {"registration_date"}),
                            create_index("idx_owned_robot_created_at", "owned_robot", {"created_at"}),
                            create_index("idx_owned_robot_profile_id_last_active_date", "owned_robot",
                                         {"profile_id", "last_active_date"})});
      },
      [](SchemaManager& sm) {
        return run_all(
            sm, {drop_index("idx_owned_robot_profile_id_last_active_date"), drop_index("idx_owned_robot_created_at"),
                 drop_index("idx_owned_robot_registration_date"), drop_index("idx_owned_robot_last_active_date"),
                 drop_index("idx_owned_robot_robot_id"), drop_index("idx_owned_robot_profile_id")});
      },
  };
}

}  // namespace pelmor::migration
