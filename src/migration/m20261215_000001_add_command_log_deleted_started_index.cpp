#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

// The command-log listing filters on deleted_at IS NULL and orders by started_at: with both in one
// index a page is found by walking the index instead of sorting the table.
Migration m20261215_000001_add_command_log_deleted_started_index() {
  return Migration{
      "m20261215_000001_add_command_log_deleted_started_index",
      [](SchemaManager& sm) {
        return run_all(
            sm, {create_index("idx_command_log_deleted_at_started_at", "command_log", {"deleted_at", "started_at"})});
      },
      [](SchemaManager& sm) { return run_all(sm, {drop_index("idx_command_log_deleted_at_started_at")}); },
  };
}

}  // namespace pelmor::migration
