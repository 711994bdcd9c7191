/*
 * Adds a nullable robot_type to robot, so existing rows read null; rolling back discards the
 * column and its values.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20250725_000001_add_robot_type_to_robot() {
  return Migration{
      "m20250725_000001_add_robot_type_to_robot",
      [](SchemaManager& sm) { return run_all(sm, {add_column("robot", column("robot_type", STRING))}); },
      [](SchemaManager& sm) { return run_all(sm, {drop_column("robot", "robot_type")}); },
  };
}

}  // namespace pelmor::migration
