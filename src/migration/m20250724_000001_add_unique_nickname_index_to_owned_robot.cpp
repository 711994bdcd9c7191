/*
 * Makes owned_robot nicknames unique; SQLite treats nulls as distinct, so many robots may have
 * none, but existing duplicate nicknames make the index creation fail.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20250724_000001_add_unique_nickname_index_to_owned_robot() {
  return Migration{
      "m20250724_000001_add_unique_nickname_index_to_owned_robot",
      [](SchemaManager& sm) {
        return run_all(sm, {create_index("idx_owned_robot_nickname_unique", "owned_robot", {"nickname"}, true)});
      },
      [](SchemaManager& sm) { return run_all(sm, {drop_index("idx_owned_robot_nickname_unique")}); },
  };
}

}  // namespace pelmor::migration
