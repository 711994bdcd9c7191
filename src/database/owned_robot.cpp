#include "database/owned_robot.hpp"

#include "database/uuid.hpp"

namespace pelmor::db {

OwnedRobotChangeset OwnedRobotChangeset::from_row(const OwnedRobotRow& r) {
  OwnedRobotChangeset c;
  c.id = Entry<std::string>::unchanged_as(r.id);
  c.robot_id = Entry<std::string>::unchanged_as(r.robot_id);
  c.nickname = decltype(c.nickname)::unchanged_as(r.nickname);
  c.registration_date = Entry<UtcTime>::unchanged_as(r.registration_date);
  c.confirmation_date = Entry<UtcTime>::unchanged_as(r.confirmation_date);
  c.last_active_date = Entry<UtcTime>::unchanged_as(r.last_active_date);
  c.created_at = decltype(c.created_at)::unchanged_as(r.created_at);
  c.updated_at = decltype(c.updated_at)::unchanged_as(r.updated_at);
  c.deleted_at = decltype(c.deleted_at)::unchanged_as(r.deleted_at);
  return c;
}

std::vector<ChangeEntry> OwnedRobotChangeset::entries() const {
  return {change_entry(id),
          change_entry(robot_id),
          change_entry(nickname),
          change_entry(registration_date),
          change_entry(confirmation_date),
          change_entry(last_active_date),
          change_entry(created_at),
          change_entry(updated_at),
          change_entry(deleted_at)};
}

OwnedRobotChangeset new_owned_robot(std::string robot_id) {
  const UtcTime now = utc_now();
  OwnedRobotChangeset c;
  c.id.set(new_uuid_v7());
  c.robot_id.set(std::move(robot_id));
  c.nickname.set(std::nullopt);
  c.registration_date.set(now);
  c.confirmation_date.set(now);
  c.last_active_date.set(now);
  c.created_at.set(now);
  c.updated_at.set(now);
  c.deleted_at.set(std::nullopt);
  return c;
}

DbResult<OwnedRobotRow> owned_robot_insert(Connection& conn, OwnedRobotChangeset cs) {
  return insert_with_read_back<OwnedRobotRow>(conn, OWNED_ROBOT_ENTITY, cs.entries(), &owned_robot_from_query_result);
}

DbResult<OwnedRobotRow> owned_robot_update(Connection& conn, OwnedRobotChangeset cs) {
  return update_with_read_back<OwnedRobotRow>(conn, OWNED_ROBOT_ENTITY, cs.entries(), &owned_robot_from_query_result);
}

namespace {

const std::string LIVE = "\"owned_robot\".\"deleted_at\" IS NULL";

DbResult<std::vector<OwnedRobotWithRobot>> joined_select(Connection& conn, const std::string& where,
                                                         const std::vector<SqlValue>& values, const std::string& tail) {
  const std::string sql = "SELECT " + select_columns(OWNED_ROBOT_ENTITY, "A_") + add_robot_columns_to_select() +
                          " FROM \"owned_robot\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = \"owned_robot\".\"robot_id\""
                          " WHERE " +
                          where + tail;
  return conn.run([&](SQLite::Database& db) {
    return query_rows<OwnedRobotWithRobot>(db, sql, values, [](const RowReader& r) {
      return read_joined(r, &OwnedRobotWithRobot::owned, &OwnedRobotWithRobot::robot);
    });
  });
}

DbResult<std::vector<OwnedRobotRow>> plain_select(Connection& conn, const std::string& where,
                                                  const std::vector<SqlValue>& values) {
  const std::string sql = select_all_from(OWNED_ROBOT_ENTITY) + " WHERE " + where + " LIMIT 1";
  return conn.run([&](SQLite::Database& db) {
    return query_rows<OwnedRobotRow>(db, sql, values,
                                     [](const RowReader& r) { return owned_robot_from_query_result(r, ""); });
  });
}

template <class T>
DbResult<std::optional<T>> first_of(DbResult<std::vector<T>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>{std::move(rows->front())};
}

}  // namespace

DbResult<std::vector<OwnedRobotWithRobot>> owned_robot_list_with_robot(Connection& conn) {
  return joined_select(conn, LIVE, {}, " ORDER BY \"owned_robot\".\"id\" ASC");
}

DbResult<std::optional<OwnedRobotWithRobot>> owned_robot_find_with_robot_by_id(Connection& conn,
                                                                               const std::string& id) {
  return first_of(joined_select(conn, "\"owned_robot\".\"id\" = ? AND " + LIVE, {id}, " LIMIT 1"));
}

DbResult<std::optional<OwnedRobotWithRobot>> owned_robot_find_with_robot_by_nickname(Connection& conn,
                                                                                     const std::string& nickname) {
  return first_of(joined_select(conn, "\"owned_robot\".\"nickname\" = ? AND " + LIVE, {nickname}, " LIMIT 1"));
}

DbResult<std::optional<OwnedRobotRow>> owned_robot_find_live_by_nickname(Connection& conn,
                                                                         const std::string& nickname) {
  return first_of(plain_select(conn, "\"owned_robot\".\"nickname\" = ? AND " + LIVE, {nickname}));
}

DbResult<std::optional<OwnedRobotRow>> owned_robot_find_live_by_id(Connection& conn, const std::string& id) {
  return first_of(plain_select(conn, "\"owned_robot\".\"id\" = ? AND " + LIVE, {id}));
}

DbResult<std::uint64_t> owned_robot_delete(Connection& conn, const std::string& id) {
  return conn.run([&](SQLite::Database& db) -> DbResult<std::uint64_t> {
    SQLite::Statement st(db, "DELETE FROM \"owned_robot\" WHERE \"id\" = ?");
    st.bind(1, id);
    return static_cast<std::uint64_t>(st.exec());
  });
}

}  // namespace pelmor::db
