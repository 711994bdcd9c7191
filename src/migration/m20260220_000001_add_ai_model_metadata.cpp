/*
 * Adds two columns to ai_model, one statement each, since SQLite's ALTER TABLE takes one column at
 * a time. Both are nullable: rows already there get NULL, and NOT NULL would need a default.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20260220_000001_add_ai_model_metadata() {
  return Migration{
      "m20260220_000001_add_ai_model_metadata",
      [](SchemaManager& sm) {
        return run_all(sm, {add_column("ai_model", column("model_path_relative", STRING)),
                            add_column("ai_model", column("latest_checkpoint", BIG_INTEGER))});
      },
      [](SchemaManager& sm) {
        return run_all(sm,
                       {drop_column("ai_model", "model_path_relative"), drop_column("ai_model", "latest_checkpoint")});
      },
  };
}

}  // namespace pelmor::migration
