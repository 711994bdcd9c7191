#include "database/command_log.hpp"

#include "database/detail.hpp"
#include "database/uuid.hpp"

namespace pelmor::db {

using detail::opt_json;
using detail::opt_time_json;
using detail::time_json;

CommandLogChangeset CommandLogChangeset::from_row(const CommandLogRow& r) {
  CommandLogChangeset c;
  c.id = Entry<std::string>::unchanged_as(r.id);
  c.command = Entry<std::string>::unchanged_as(r.command);
  c.description = decltype(c.description)::unchanged_as(r.description);
  c.status = Entry<std::string>::unchanged_as(r.status);
  c.exit_code = decltype(c.exit_code)::unchanged_as(r.exit_code);
  c.output = decltype(c.output)::unchanged_as(r.output);
  c.error_message = decltype(c.error_message)::unchanged_as(r.error_message);
  c.robot_id = decltype(c.robot_id)::unchanged_as(r.robot_id);
  c.owned_robot_id = decltype(c.owned_robot_id)::unchanged_as(r.owned_robot_id);
  c.execution_time_ms = decltype(c.execution_time_ms)::unchanged_as(r.execution_time_ms);
  c.started_at = Entry<UtcTime>::unchanged_as(r.started_at);
  c.completed_at = decltype(c.completed_at)::unchanged_as(r.completed_at);
  c.created_at = decltype(c.created_at)::unchanged_as(r.created_at);
  c.updated_at = decltype(c.updated_at)::unchanged_as(r.updated_at);
  c.deleted_at = decltype(c.deleted_at)::unchanged_as(r.deleted_at);
  return c;
}

CommandLogChangeset CommandLogChangeset::all_set_but_id(const CommandLogRow& r) {
  CommandLogChangeset c;
  c.id = Entry<std::string>::unchanged_as(r.id);
  c.command.set(r.command);
  c.description.set(r.description);
  c.status.set(r.status);
  c.exit_code.set(r.exit_code);
  c.output.set(r.output);
  c.error_message.set(r.error_message);
  c.robot_id.set(r.robot_id);
  c.owned_robot_id.set(r.owned_robot_id);
  c.execution_time_ms.set(r.execution_time_ms);
  c.started_at.set(r.started_at);
  c.completed_at.set(r.completed_at);
  c.created_at.set(r.created_at);
  c.updated_at.set(r.updated_at);
  c.deleted_at.set(r.deleted_at);
  return c;
}

std::vector<ChangeEntry> CommandLogChangeset::entries() const {
  return {change_entry(id),
          change_entry(command),
          change_entry(description),
          change_entry(status),
          change_entry(exit_code),
          change_entry(output),
          change_entry(error_message),
          change_entry(robot_id),
          change_entry(owned_robot_id),
          change_entry(execution_time_ms),
          change_entry(started_at),
          change_entry(completed_at),
          change_entry(created_at),
          change_entry(updated_at),
          change_entry(deleted_at)};
}

std::vector<std::string> command_log_primary_key_names() { return {"id"}; }

std::optional<std::size_t> command_log_field_from_str(std::string_view name) {
  return detail::field_from_str<CommandLogRow>(COMMAND_LOG_COLUMNS, name);
}

CommandLogChangeset new_command_log() {
  CommandLogChangeset c;
  c.id.set(new_uuid_v7());
  c.command.set(std::string());
  c.description.set(std::nullopt);
  c.status.set(std::string("running"));
  c.exit_code.set(std::nullopt);
  c.output.set(std::nullopt);
  c.error_message.set(std::nullopt);
  c.robot_id.set(std::nullopt);
  c.owned_robot_id.set(std::nullopt);
  c.execution_time_ms.set(std::nullopt);
  c.started_at.set(utc_now());
  c.completed_at.set(std::nullopt);
  c.created_at.set(utc_now());
  c.updated_at.set(utc_now());
  c.deleted_at.set(std::nullopt);
  return c;
}

DbResult<CommandLogRow> command_log_from_query_result(const RowReader& row, std::string_view p) {
  CommandLogRow r;
  r.id = PELMOR_DB_READ(row.text(p, "id"));
  r.command = PELMOR_DB_READ(row.text(p, "command"));
  r.description = PELMOR_DB_READ(row.opt_text(p, "description"));
  r.status = PELMOR_DB_READ(row.text(p, "status"));
  r.exit_code = PELMOR_DB_READ(row.opt_i32(p, "exit_code"));
  r.output = PELMOR_DB_READ(row.opt_text(p, "output"));
  r.error_message = PELMOR_DB_READ(row.opt_text(p, "error_message"));
  r.robot_id = PELMOR_DB_READ(row.opt_text(p, "robot_id"));
  r.owned_robot_id = PELMOR_DB_READ(row.opt_text(p, "owned_robot_id"));
  r.execution_time_ms = PELMOR_DB_READ(row.opt_i64(p, "execution_time_ms"));
  r.started_at = PELMOR_DB_READ(row.time(p, "started_at"));
  r.completed_at = PELMOR_DB_READ(row.opt_time(p, "completed_at"));
  r.created_at = PELMOR_DB_READ(row.opt_time(p, "created_at"));
  r.updated_at = PELMOR_DB_READ(row.opt_time(p, "updated_at"));
  r.deleted_at = PELMOR_DB_READ(row.opt_time(p, "deleted_at"));
  return r;
}

DbResult<CommandLogRow> command_log_insert(Connection& conn, CommandLogChangeset cs) {
  return insert_with_read_back<CommandLogRow>(conn, COMMAND_LOG_ENTITY, cs.entries(), &command_log_from_query_result);
}

DbResult<CommandLogRow> command_log_update(Connection& conn, CommandLogChangeset cs) {
  return update_with_read_back<CommandLogRow>(conn, COMMAND_LOG_ENTITY, cs.entries(), &command_log_from_query_result);
}

namespace {

DbResult<std::optional<CommandLogRow>> find_one(Connection& conn, const std::string& where, const std::string& id) {
  const std::string sql = select_all_from(COMMAND_LOG_ENTITY) + " WHERE " + where + " LIMIT 1";
  auto rows = conn.run([&](SQLite::Database& db) {
    return query_rows<CommandLogRow>(db, sql, {id},
                                     [](const RowReader& r) { return command_log_from_query_result(r, ""); });
  });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<CommandLogRow>{};
  return std::optional<CommandLogRow>{std::move(rows->front())};
}

}  // namespace

DbResult<std::optional<CommandLogRow>> command_log_find_live(Connection& conn, const std::string& id) {
  return find_one(conn, "\"command_log\".\"id\" = ? AND \"command_log\".\"deleted_at\" IS NULL", id);
}

DbResult<std::optional<CommandLogRow>> command_log_find_any(Connection& conn, const std::string& id) {
  return find_one(conn, "\"command_log\".\"id\" = ?", id);
}

DbResult<std::uint64_t> command_log_delete(Connection& conn, const std::string& id) {
  return execute(conn, "DELETE FROM \"command_log\" WHERE \"id\" = ?", {id});
}

DbResult<std::uint64_t> command_log_delete_all(Connection& conn) {
  return execute(conn, "DELETE FROM \"command_log\"", {});
}

DbResult<CommandLogPage> command_log_page(Connection& conn, const CommandLogQuery& q, std::uint64_t limit,
                                          std::uint64_t offset) {
  std::string where = "\"command_log\".\"deleted_at\" IS NULL";
  std::vector<SqlValue> values;
  auto add = [&](const char* condition, SqlValue v) {
    where += " AND ";
    where += condition;
    values.push_back(std::move(v));
  };
  if (q.robot_id) add("\"command_log\".\"robot_id\" = ?", *q.robot_id);
  if (q.owned_robot_id) add("\"command_log\".\"owned_robot_id\" = ?", *q.owned_robot_id);
  if (q.status) add("\"command_log\".\"status\" = ?", *q.status);
  if (q.command) add("\"command_log\".\"command\" LIKE ?", "%" + *q.command + "%");
  if (q.started_after) add("\"command_log\".\"started_at\" >= ?", *q.started_after);
  if (q.started_before) add("\"command_log\".\"started_at\" <= ?", *q.started_before);
  if (q.completed_after) add("\"command_log\".\"completed_at\" >= ?", *q.completed_after);
  if (q.completed_before) add("\"command_log\".\"completed_at\" <= ?", *q.completed_before);

  const std::string from =
      " FROM \"command_log\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = \"command_log\".\"robot_id\" WHERE " + where;
  const std::string count_sql = "SELECT COUNT(*) FROM (SELECT \"command_log\".\"id\"" + from + ")";
  const std::string page_sql = "SELECT " + select_columns(COMMAND_LOG_ENTITY, "A_") + add_robot_columns_to_select() +
                               from + " ORDER BY \"command_log\".\"started_at\" DESC LIMIT ? OFFSET ?";
  return conn.run([&](SQLite::Database& db) -> DbResult<CommandLogPage> {
    CommandLogPage page;
    page.total = PELMOR_DB_READ(query_count(db, count_sql, values));
    std::vector<SqlValue> page_values = values;
    page_values.emplace_back(clamp_to_i64(limit));
    page_values.emplace_back(clamp_to_i64(offset));
    page.items = PELMOR_DB_READ(query_rows<CommandLogWithRobot>(
        db, page_sql, page_values, [](const RowReader& r) -> DbResult<CommandLogWithRobot> {
          CommandLogWithRobot out;
          out.log = PELMOR_DB_READ(command_log_from_query_result(r, "A_"));
          if (auto robot = robot_from_query_result(r, "B_")) out.robot = std::move(*robot);
          return out;
        }));
    return page;
  });
}

void serialize_command_log_fields(const CommandLogRow& r, Json& j) {
  j["id"] = r.id;
  j["command"] = r.command;
  j["description"] = opt_json(r.description);
  j["status"] = r.status;
  j["exit_code"] = opt_json(r.exit_code);
  j["output"] = opt_json(r.output);
  j["error_message"] = opt_json(r.error_message);
  j["robot_id"] = opt_json(r.robot_id);
  j["owned_robot_id"] = opt_json(r.owned_robot_id);
  j["execution_time_ms"] = opt_json(r.execution_time_ms);
  j["started_at"] = time_json(r.started_at);
  j["completed_at"] = opt_time_json(r.completed_at);
  j["created_at"] = opt_time_json(r.created_at);
  j["updated_at"] = opt_time_json(r.updated_at);
  j["deleted_at"] = opt_time_json(r.deleted_at);
}

Json serialize_command_log(const CommandLogRow& r) {
  Json j = Json::object();
  serialize_command_log_fields(r, j);
  return j;
}

Json serialize_command_log_with_robot(const CommandLogWithRobot& r) {
  Json j = serialize_command_log(r.log);
  j["robot"] = serialize_optional_robot(r.robot);
  return j;
}

std::expected<CommandLogRow, std::string> decode_record(const Json& v, std::type_identity<CommandLogRow>) {
  static const std::array<detail::FieldSpec<CommandLogRow>, 15> FIELDS = {
      PELMOR_DB_FIELD_TEXT(CommandLogRow, id, true),
      PELMOR_DB_FIELD_TEXT(CommandLogRow, command, true),
      PELMOR_DB_FIELD_OPT(CommandLogRow, description, std::string, records::decode_string),
      PELMOR_DB_FIELD_TEXT(CommandLogRow, status, true),
      PELMOR_DB_FIELD_OPT(CommandLogRow, exit_code, std::int32_t, records::decode_i32),
      PELMOR_DB_FIELD_OPT(CommandLogRow, output, std::string, records::decode_string),
      PELMOR_DB_FIELD_OPT(CommandLogRow, error_message, std::string, records::decode_string),
      PELMOR_DB_FIELD_OPT(CommandLogRow, robot_id, std::string, records::decode_string),
      PELMOR_DB_FIELD_OPT(CommandLogRow, owned_robot_id, std::string, records::decode_string),
      PELMOR_DB_FIELD_OPT(CommandLogRow, execution_time_ms, std::int64_t, records::decode_i64),
      PELMOR_DB_FIELD_TIME(CommandLogRow, started_at),
      PELMOR_DB_FIELD_OPT_TIME(CommandLogRow, completed_at),
      PELMOR_DB_FIELD_OPT_TIME(CommandLogRow, created_at),
      PELMOR_DB_FIELD_OPT_TIME(CommandLogRow, updated_at),
      PELMOR_DB_FIELD_OPT_TIME(CommandLogRow, deleted_at),
  };
  return detail::decode_fields(v, "Model", FIELDS);
}

}  // namespace pelmor::db
