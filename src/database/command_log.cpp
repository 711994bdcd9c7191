#include "database/command_log.hpp"

#include "database/uuid.hpp"

namespace pelmor::db {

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

DbResult<CommandLogRow> command_log_insert(Connection& conn, const CommandLogChangeset& cs) {
  return insert_with_read_back<CommandLogRow>(conn, COMMAND_LOG_ENTITY, cs.entries(), &command_log_from_query_result);
}

DbResult<CommandLogRow> command_log_update(Connection& conn, const CommandLogChangeset& cs) {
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

  // The join meets robot on its primary key, so it never changes the number of rows: the count and
  // the page's row ids come from command_log alone (the (deleted_at, started_at) index answers both),
  // and only the page's rows are joined, in the order the ids were found.
  // Rows of equal started_at come in the order of the index the query walks. The unfiltered listing
  // walks the new index in the order the started_at index gave it; a filtered one keeps the plan it
  // always had (the unary + keeps the new index out of it), so no page changes.
  const std::string ids_where = values.empty() ? where : "+" + where;
  const std::string count_sql = "SELECT COUNT(*) FROM \"command_log\" WHERE " + where;
  const std::string ids_sql = "SELECT \"command_log\".rowid AS \"page_row\" FROM \"command_log\" WHERE " + ids_where +
                              " ORDER BY \"command_log\".\"started_at\" DESC LIMIT ? OFFSET ?";
  const std::string page_sql =
      "SELECT " + select_columns(COMMAND_LOG_ENTITY, "A_") + add_robot_columns_to_select() +
      " FROM json_each(?) AS \"page\" CROSS JOIN \"command_log\" ON \"command_log\".rowid = "
      "\"page\".\"value\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = \"command_log\".\"robot_id\" "
      "ORDER BY \"page\".\"key\"";
  return conn.run([&](SQLite::Database& db) -> DbResult<CommandLogPage> {
    CommandLogPage page;
    page.total = PELMOR_TRY(query_count(db, count_sql, values));
    std::vector<SqlValue> page_values = values;
    page_values.emplace_back(clamp_to_i64(limit));
    page_values.emplace_back(clamp_to_i64(offset));
    const auto ids =
        PELMOR_TRY(query_rows<std::int64_t>(db, ids_sql, page_values, [](const RowReader& r) -> DbResult<std::int64_t> {
          auto id = PELMOR_TRY(r.opt_i64("", "page_row"));
          return id.value_or(0);
        }));
    if (ids.empty()) return page;
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
    list += "]";
    page.items = PELMOR_TRY(query_rows<CommandLogWithRobot>(db, page_sql, {list}, [](const RowReader& r) {
      return read_joined(r, &CommandLogWithRobot::log, &CommandLogWithRobot::robot);
    }));
    return page;
  });
}

}  // namespace pelmor::db
