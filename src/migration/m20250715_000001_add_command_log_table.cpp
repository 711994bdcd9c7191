/*
 * Adds command_log, which records a command with its status, output and timing, plus optional
 * links to a robot, an owned robot and a profile. Rolling back drops the table and the log in it.
 */
#include "migration/schema.hpp"

namespace pelmor::migration {

using namespace schema;

Migration m20250715_000001_add_command_log_table() {
  return Migration{
      "m20250715_000001_add_command_log_table",
      [](SchemaManager& sm) {
        // The three link columns must stay nullable because ON DELETE SET NULL writes null into
        // them. For example, deleting a robot keeps its log rows and clears their robot_id.
        return run_all(
            sm, {create_table("command_log",
                              {column("id", STRING, {NOT_NULL}, true), column("command", STRING, {NOT_NULL}),
                               column("description", STRING), column("status", STRING, {NOT_NULL}),
                               column("exit_code", INTEGER), column("output", TEXT), column("error_message", TEXT),
                               column("robot_id", STRING), column("owned_robot_id", STRING),
                               column("profile_id", STRING), column("execution_time_ms", BIG_INTEGER),
                               column("started_at", TIMESTAMP, {NOT_NULL}), column("completed_at", TIMESTAMP),
                               column("created_at", TIMESTAMP), column("updated_at", TIMESTAMP),
                               column("deleted_at", TIMESTAMP), foreign_key("robot_id", "robot", "id", "SET NULL"),
                               foreign_key("owned_robot_id", "owned_robot", "id", "SET NULL"),
                               foreign_key("profile_id", "profile", "id", "SET NULL")})});
      },
      [](SchemaManager& sm) { return run_all(sm, {drop_table("command_log")}); },
  };
}

}  // namespace pelmor::migration
