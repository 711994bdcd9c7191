#pragma once
// Command-log records (table "command_log"): row, changeset, reads alone or joined with the robot,
// filtered paging newest first, hard deletes and the JSON forms (written, and read from a received
// record: "struct Model", 15 fields).
#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "database/robot.hpp"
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
};

struct CommandLogWithRobot {
  CommandLogRow log;
  std::optional<RobotRow> robot;
  bool operator==(const CommandLogWithRobot&) const = default;
};

inline constexpr std::array<std::string_view, 15> COMMAND_LOG_COLUMNS = {
    "id",       "command",        "description",       "status",     "exit_code",
    "output",   "error_message",  "robot_id",          "owned_robot_id", "execution_time_ms",
    "started_at", "completed_at", "created_at",        "updated_at", "deleted_at"};
inline constexpr EntityDef COMMAND_LOG_ENTITY{"command_log", COMMAND_LOG_COLUMNS};

struct CommandLogChangeset {
  Entry<std::string> id, command;
  Entry<std::optional<std::string>> description;
  Entry<std::string> status;
  Entry<std::optional<std::int32_t>> exit_code;
  Entry<std::optional<std::string>> output, error_message, robot_id, owned_robot_id;
  Entry<std::optional<std::int64_t>> execution_time_ms;
  Entry<UtcTime> started_at;
  Entry<std::optional<UtcTime>> completed_at, created_at, updated_at, deleted_at;

  static CommandLogChangeset from_row(const CommandLogRow& r);        // every entry unchanged
  static CommandLogChangeset all_set_but_id(const CommandLogRow& r);  // writes the whole record
  std::vector<ChangeEntry> entries() const;
};

std::vector<std::string> command_log_primary_key_names();
std::optional<std::size_t> command_log_field_from_str(std::string_view name);

// id new, command "", status "running", started_at / created_at / updated_at from three clock readings.
CommandLogChangeset new_command_log();

DbResult<CommandLogRow> command_log_from_query_result(const RowReader& row, std::string_view prefix);
DbResult<CommandLogRow> command_log_insert(Connection& conn, CommandLogChangeset cs);
DbResult<CommandLogRow> command_log_update(Connection& conn, CommandLogChangeset cs);

DbResult<std::optional<CommandLogRow>> command_log_find_live(Connection& conn, const std::string& id);
DbResult<std::optional<CommandLogRow>> command_log_find_any(Connection& conn, const std::string& id);
// Hard deletes; the number of rows removed.
DbResult<std::uint64_t> command_log_delete(Connection& conn, const std::string& id);
DbResult<std::uint64_t> command_log_delete_all(Connection& conn);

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
DbResult<CommandLogPage> command_log_page(Connection& conn, const CommandLogQuery& q, std::uint64_t limit,
                                          std::uint64_t offset);

Json serialize_command_log(const CommandLogRow& r);
// Writes the 15 members into an object the caller opened.
void serialize_command_log_fields(const CommandLogRow& r, Json& object);
Json serialize_command_log_with_robot(const CommandLogWithRobot& r);  // 15 keys + "robot"

// Received record (object or 15-element array form).
std::expected<CommandLogRow, std::string> decode_record(const Json& v, std::type_identity<CommandLogRow>);

}  // namespace pelmor::db
