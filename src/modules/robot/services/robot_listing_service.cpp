#include "modules/robot/services/robot_listing_service.hpp"

namespace pelmor {

std::expected<std::vector<db::OwnedRobotWithRobot>, std::string> list_owned_robots(db::Connection& conn) {
  return db::owned_robot_list_with_robot(conn);
}

std::expected<std::optional<db::OwnedRobotWithRobot>, std::string> find_owned_robot_by_nickname(
    db::Connection& conn, const std::string& nickname) {
  return db::owned_robot_find_with_robot_by_nickname(conn, nickname);
}

std::expected<void, std::string> remove_owned_robot(db::Connection& conn, const std::string& id) {
  auto n = db::owned_robot_delete(conn, id);
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<std::vector<db::RobotRow>, std::string> list_robot_templates(db::Connection& conn) {
  return db::robot_list_live(conn);
}

}  // namespace pelmor
