#include "database/robot.hpp"

#include "database/uuid.hpp"

namespace pelmor::db {

RobotChangeset RobotChangeset::from_row(const RobotRow& r) {
  RobotChangeset c;
  c.id = Entry<std::string>::unchanged_as(r.id);
  c.name = decltype(c.name)::unchanged_as(r.name);
  c.long_name = decltype(c.long_name)::unchanged_as(r.long_name);
  c.description = decltype(c.description)::unchanged_as(r.description);
  c.short_description = decltype(c.short_description)::unchanged_as(r.short_description);
  c.image = decltype(c.image)::unchanged_as(r.image);
  c.robot_type = decltype(c.robot_type)::unchanged_as(r.robot_type);
  c.github_url = decltype(c.github_url)::unchanged_as(r.github_url);
  c.created_at = decltype(c.created_at)::unchanged_as(r.created_at);
  c.updated_at = decltype(c.updated_at)::unchanged_as(r.updated_at);
  c.deleted_at = decltype(c.deleted_at)::unchanged_as(r.deleted_at);
  return c;
}

std::vector<ChangeEntry> RobotChangeset::entries() const {
  return {change_entry(id),
          change_entry(name),
          change_entry(long_name),
          change_entry(description),
          change_entry(short_description),
          change_entry(image),
          change_entry(robot_type),
          change_entry(github_url),
          change_entry(created_at),
          change_entry(updated_at),
          change_entry(deleted_at)};
}

std::vector<std::string> robot_primary_key_names() { return {"id"}; }

RobotChangeset new_robot() {
  RobotChangeset c;
  c.id.set(new_uuid_v7());
  c.name.set(std::nullopt);
  c.long_name.set(std::nullopt);
  c.description.set(std::nullopt);
  c.short_description.set(std::nullopt);
  c.image.set(std::nullopt);
  c.robot_type.set(std::nullopt);
  c.github_url.set(std::nullopt);
  c.created_at.set(utc_now());
  c.updated_at.set(utc_now());
  c.deleted_at.set(std::nullopt);
  return c;
}

std::string add_robot_columns_to_select() { return ", " + select_columns(ROBOT_ENTITY, "B_"); }

DbResult<RobotRow> robot_insert(Connection& conn, RobotChangeset cs) {
  return insert_with_read_back<RobotRow>(conn, ROBOT_ENTITY, cs.entries(), &robot_from_query_result);
}

DbResult<RobotRow> robot_update(Connection& conn, RobotChangeset cs) {
  return update_with_read_back<RobotRow>(conn, ROBOT_ENTITY, cs.entries(), &robot_from_query_result);
}

namespace {

DbResult<std::vector<RobotRow>> robot_select(Connection& conn, const std::string& where,
                                             const std::vector<SqlValue>& values, bool one) {
  std::string sql = select_all_from(ROBOT_ENTITY) + " WHERE " + where;
  if (one) sql += " LIMIT 1";
  return conn.run([&](SQLite::Database& db) {
    return query_rows<RobotRow>(db, sql, values, [](const RowReader& r) { return robot_from_query_result(r, ""); });
  });
}

DbResult<std::optional<RobotRow>> first_of(DbResult<std::vector<RobotRow>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<RobotRow>{};
  return std::optional<RobotRow>{std::move(rows->front())};
}

const std::string LIVE = "\"robot\".\"deleted_at\" IS NULL";

}  // namespace

DbResult<std::vector<RobotRow>> robot_list_live(Connection& conn) { return robot_select(conn, LIVE, {}, false); }

DbResult<std::optional<RobotRow>> robot_find_live_by_id(Connection& conn, const std::string& id) {
  return first_of(robot_select(conn, "\"robot\".\"id\" = ? AND " + LIVE, {id}, true));
}

DbResult<std::optional<RobotRow>> robot_find_live_by_type(Connection& conn, const std::string& robot_type) {
  return first_of(robot_select(conn, "\"robot\".\"robot_type\" = ? AND " + LIVE, {robot_type}, true));
}

DbResult<std::optional<RobotRow>> robot_find_live_by_name(Connection& conn, const std::string& name) {
  return first_of(robot_select(conn, "\"robot\".\"name\" = ? AND " + LIVE, {name}, true));
}

}  // namespace pelmor::db
