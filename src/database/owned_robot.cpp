/*
 * Builds new owned robot rows and runs the look-ups and the delete on their table. Look-ups that
 * need the template go through joined_select, the others through plain_select; both take a
 * condition with ? marks plus the values for them in the same order. Reads add the live condition,
 * while the delete goes by id alone.
 */
#include "database/owned_robot.hpp"

#include "database/uuid.hpp"

namespace pelmor::db {

// Since all_set marks every column, nickname and deleted_at are inserted as explicit NULLs and do
// not fall back to schema defaults.
OwnedRobotChangeset new_owned_robot(std::string robot_id) {
  const UtcTime now = utc_now();
  OwnedRobotRow r;
  r.id = new_uuid_v7();
  r.robot_id = std::move(robot_id);
  r.registration_date = now;
  r.confirmation_date = now;
  r.last_active_date = now;
  r.created_at = now;
  r.updated_at = now;
  return OwnedRobotChangeset::all_set(std::move(r));
}

namespace {

// Qualified by table because "robot" has a deleted_at column too; in the join the bare name would
// be ambiguous.
const std::string LIVE_OWNED_ROBOT = "\"owned_robot\".\"deleted_at\" IS NULL";

// The "A_" and "B_" aliases keep the two id columns apart and must match the prefixes read_joined
// uses. `tail` is appended as is, so it starts with a space. The condition tests only the owned
// robot, so a template marked as deleted is still attached.
Result<std::vector<OwnedRobotWithRobot>> joined_select(Connection& conn, const std::string& where,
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

Result<std::vector<OwnedRobotRow>> plain_select(Connection& conn, const std::string& where,
                                                const std::vector<SqlValue>& values) {
  return select_rows<OwnedRobotRow>(conn, " WHERE " + where + " LIMIT 1", values);
}

}  // namespace

Result<std::vector<OwnedRobotWithRobot>> owned_robot_list_with_robot(Connection& conn) {
  return joined_select(conn, LIVE_OWNED_ROBOT, {}, " ORDER BY \"owned_robot\".\"id\" ASC");
}

Result<std::optional<OwnedRobotWithRobot>> owned_robot_find_with_robot_by_id(Connection& conn, const std::string& id) {
  return first_of(joined_select(conn, "\"owned_robot\".\"id\" = ? AND " + LIVE_OWNED_ROBOT, {id}, " LIMIT 1"));
}

Result<std::optional<OwnedRobotWithRobot>> owned_robot_find_with_robot_by_nickname(Connection& conn,
                                                                                   const std::string& nickname) {
  return first_of(
      joined_select(conn, "\"owned_robot\".\"nickname\" = ? AND " + LIVE_OWNED_ROBOT, {nickname}, " LIMIT 1"));
}

Result<std::optional<OwnedRobotRow>> owned_robot_find_live_by_nickname(Connection& conn, const std::string& nickname) {
  return first_of(plain_select(conn, "\"owned_robot\".\"nickname\" = ? AND " + LIVE_OWNED_ROBOT, {nickname}));
}

// Removes the row even when deleted_at is already set. An unknown id is not an error; it gives 0.
Result<std::uint64_t> owned_robot_delete(Connection& conn, const std::string& id) {
  return conn.run([&](SQLite::Database& db) -> Result<std::uint64_t> {
    SQLite::Statement st(db, "DELETE FROM \"owned_robot\" WHERE \"id\" = ?");
    st.bind(1, id);
    return static_cast<std::uint64_t>(st.exec());
  });
}

}  // namespace pelmor::db
