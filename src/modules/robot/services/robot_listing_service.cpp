/*
 * Passes owned-robot and template requests straight to the database layer on the given connection,
 * keeping no state and adding no checks on nicknames or ids.
 */
#include "modules/robot/services/robot_listing_service.hpp"

namespace pelmor {

Result<std::vector<db::OwnedRobotWithRobot>> list_owned_robots(db::Connection& conn) {
  return db::owned_robot_list_with_robot(conn);
}

Result<std::optional<db::OwnedRobotWithRobot>> find_owned_robot_by_nickname(db::Connection& conn,
                                                                            const std::string& nickname) {
  return db::owned_robot_find_with_robot_by_nickname(conn, nickname);
}

Result<void> remove_owned_robot(db::Connection& conn, const std::string& id) {
  auto n = db::owned_robot_delete(conn, id);
  // Only the error is looked at; the value is dropped.
  PELMOR_TRY_VOID(n);
  return {};
}

Result<std::vector<db::RobotRow>> list_robot_templates(db::Connection& conn) { return db::robot_list_live(conn); }

}  // namespace pelmor
