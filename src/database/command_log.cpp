#include "database/command_log.hpp"

#include "database/uuid.hpp"

namespace pelmor::db {

CommandLogChangeset new_command_log() {
  CommandLogRow r;
  r.id = new_uuid_v7();
  r.status = "running";
  r.started_at = utc_now();
  r.created_at = utc_now();
  r.updated_at = utc_now();
  return CommandLogChangeset::all_set(std::move(r));
}

namespace {

DbResult<std::optional<CommandLogRow>> find_one(Connection& conn, const std::string& where, const std::string& id) {
  return first_of(select_rows<CommandLogRow>(conn, " WHERE " + where + " LIMIT 1", {id}));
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
