/*
 * Creates new robot templates, supplies their columns for joins, and looks up live templates. The
 * look-ups share robot_select, which puts their condition behind WHERE, and first_of reduces the
 * single ones to an optional.
 */
#include "database/robot.hpp"

#include "database/uuid.hpp"

namespace pelmor::db {

RobotChangeset new_robot() {
  RobotRow r;
  r.id = new_uuid_v7();
  r.created_at = utc_now();
  r.updated_at = utc_now();
  return RobotChangeset::all_set(std::move(r));
}

// The leading comma lets the text follow another select list directly, and "B_" is the prefix
// read_joined expects for the right half.
std::string add_robot_columns_to_select() { return ", " + select_columns(ROBOT_ENTITY, "B_"); }

namespace {

// No ORDER BY is added, so callers must not rely on the order of the list.
Result<std::vector<RobotRow>> robot_select(Connection& conn, const std::string& where,
                                           const std::vector<SqlValue>& values, bool one) {
  return select_rows<RobotRow>(conn, " WHERE " + where + (one ? " LIMIT 1" : ""), values);
}

const std::string LIVE_ROBOT = "\"robot\".\"deleted_at\" IS NULL";

}  // namespace

Result<std::vector<RobotRow>> robot_list_live(Connection& conn) { return robot_select(conn, LIVE_ROBOT, {}, false); }

Result<std::optional<RobotRow>> robot_find_live_by_id(Connection& conn, const std::string& id) {
  return first_of(robot_select(conn, "\"robot\".\"id\" = ? AND " + LIVE_ROBOT, {id}, true));
}

Result<std::optional<RobotRow>> robot_find_live_by_type(Connection& conn, const std::string& robot_type) {
  return first_of(robot_select(conn, "\"robot\".\"robot_type\" = ? AND " + LIVE_ROBOT, {robot_type}, true));
}

Result<std::optional<RobotRow>> robot_find_live_by_name(Connection& conn, const std::string& name) {
  return first_of(robot_select(conn, "\"robot\".\"name\" = ? AND " + LIVE_ROBOT, {name}, true));
}

}  // namespace pelmor::db
