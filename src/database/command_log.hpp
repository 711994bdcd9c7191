#pragma once
// Command-log records (table "command_log"): row (described once, see row.hpp: also the changeset, the
// JSON form and the received record, "struct Model", 15 fields in object or array form), reads alone
// or joined with the robot, filtered paging newest first, hard deletes.
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "database/robot.hpp"
#include "database/row.hpp"
#include "database/sql.hpp"

namespace pelmor::db {

struct CommandLogRow {
  std::string id;
  std::string command;
  std::optional<std::string> description;
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output;
  std::optional<std::string> error_message;
  std::optional<std::string> robot_id;
  std::optional<std::string> owned_robot_id;
  std::optional<std::int64_t> execution_time_ms;
  UtcTime started_at;
  std::optional<UtcTime> completed_at;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  std::optional<UtcTime> deleted_at;
  bool operator==(const CommandLogRow&) const = default;

  static constexpr std::string_view TABLE = "command_log";
  static constexpr std::string_view RECORD_NAME = "Model";
  static constexpr auto fields() {
    using records::field;
    return std::tuple{field("id", &CommandLogRow::id),
                      field("command", &CommandLogRow::command),
                      field("description", &CommandLogRow::description),
                      field("status", &CommandLogRow::status),
                      field("exit_code", &CommandLogRow::exit_code),
                      field("output", &CommandLogRow::output),
                      field("error_message", &CommandLogRow::error_message),
                      field("robot_id", &CommandLogRow::robot_id),
                      field("owned_robot_id", &CommandLogRow::owned_robot_id),
                      field("execution_time_ms", &CommandLogRow::execution_time_ms),
                      field("started_at", &CommandLogRow::started_at),
                      field("completed_at", &CommandLogRow::completed_at),
                      field("created_at", &CommandLogRow::created_at),
                      field("updated_at", &CommandLogRow::updated_at),
                      field("deleted_at", &CommandLogRow::deleted_at)};
  }
};

// JSON form: the log's fifteen keys, then "robot" (null when the join found no template).
struct CommandLogWithRobot {
  CommandLogRow log;
  std::optional<RobotRow> robot;
  bool operator==(const CommandLogWithRobot&) const = default;

  static constexpr std::string_view RECORD_NAME = "CommandLogWithRobot";
  static constexpr auto fields() {
    return std::tuple{records::flatten(&CommandLogWithRobot::log),
                      records::field("robot", &CommandLogWithRobot::robot)};
  }
};

inline constexpr const auto& COMMAND_LOG_COLUMNS = table_columns<CommandLogRow>;
inline constexpr EntityDef COMMAND_LOG_ENTITY = table_of<CommandLogRow>;

using CommandLogChangeset = Changeset<CommandLogRow>;

// Every column set: id new, command "", status "running", started_at / created_at / updated_at from
// three clock readings, the rest none.
CommandLogChangeset new_command_log();

// Every text a row stores (the command line, description, output, error) is written with its
// secrets masked (base/secret_mask.hpp): a password on a command line never reaches the file.
Result<CommandLogRow> command_log_insert(Connection& conn, const CommandLogChangeset& cs);
Result<CommandLogRow> command_log_update(Connection& conn, const CommandLogChangeset& cs);

Result<std::optional<CommandLogRow>> command_log_find_live(Connection& conn, const std::string& id);
Result<std::optional<CommandLogRow>> command_log_find_any(Connection& conn, const std::string& id);
// Hard deletes; the number of rows removed.
Result<std::uint64_t> command_log_delete(Connection& conn, const std::string& id);
Result<std::uint64_t> command_log_delete_all(Connection& conn);

// Equality on ids and status, LIKE '%text%' on command (wildcards kept), inclusive time bounds.
struct CommandLogQuery {
  std::optional<std::string> robot_id = std::nullopt;
  std::optional<std::string> owned_robot_id = std::nullopt;
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> command = std::nullopt;
  std::optional<UtcTime> started_after = std::nullopt;
  std::optional<UtcTime> started_before = std::nullopt;
  std::optional<UtcTime> completed_after = std::nullopt;
  std::optional<UtcTime> completed_before = std::nullopt;
};
struct CommandLogPage {
  std::vector<CommandLogWithRobot> items;
  std::uint64_t total = 0;
};
// Live rows LEFT JOIN robot, ORDER BY started_at DESC; COUNT(*) then the page.
Result<CommandLogPage> command_log_page(Connection& conn, const CommandLogQuery& q, std::uint64_t limit,
                                        std::uint64_t offset);

inline Json serialize_command_log(const CommandLogRow& r) { return records::encode(r); }
inline Json serialize_command_log_with_robot(const CommandLogWithRobot& r) { return records::encode(r); }

}  // namespace pelmor::db
