/*
 * Adds the ai_model table, keyed by a string id. NOT NULL is spelled out on the key because SQLite
 * otherwise lets a non-integer primary key hold NULL. Down drops the table with its rows.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20260219_000002_add_ai_model_table() {
  return Migration{
      "m20260219_000002_add_ai_model_table",
      [](SchemaManager& sm) {
        return run_all(
            sm, {create_table("ai_model", {column("id", STRING, {NOT_NULL}, true), column("name", STRING, {NOT_NULL}),
                                           column("model_path", STRING, {NOT_NULL}), column("created_at", TIMESTAMP),
                                           column("updated_at", TIMESTAMP), column("deleted_at", TIMESTAMP)})});
      },
      [](SchemaManager& sm) { return run_all(sm, {drop_table("ai_model")}); },
  };
}

}  // namespace pelmor::migration
