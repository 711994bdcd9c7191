#include "modules/robot/services/robot_registry_service.hpp"

#include "base/directory.hpp"
#include "base/result.hpp"
#include "modules/robot/services/nickname_files.hpp"

namespace pelmor::robot {

namespace {
std::optional<std::string> normalised(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return t;
}
}  // namespace

Result<db::RobotRow> upsert_robot_template(db::Connection& conn, const std::optional<std::string>& robot_type,
                                           const std::optional<std::string>& robot_name) {
  const auto type = normalised(robot_type);
  const auto name = normalised(robot_name);
  // The type names the calibration folders of every robot of the template.
  if (type) {
    PELMOR_TRY_VOID(directory::validate_robot_type(*type));
  }
  // Nested runs execute at once on the connection thread: nothing else runs between look-up and insert.
  return conn.run([&](SQLite::Database&) -> Result<db::RobotRow> {
    if (type) {
      auto found = db::robot_find_live_by_type(conn, *type);
      PELMOR_TRY_VOID(found);
      if (*found) return std::move(**found);
    }
    if (name) {
      auto found = db::robot_find_live_by_name(conn, *name);
      PELMOR_TRY_VOID(found);
      if (*found) return std::move(**found);
    }
    db::RobotChangeset cs = db::new_robot();
    if (name) cs.set(&db::RobotRow::name, *name);
    if (type) cs.set(&db::RobotRow::robot_type, *type);
    return db::robot_insert(conn, cs);
  });
}

Result<std::optional<db::RobotRow>> get_robot_by_id(db::Connection& conn, const std::string& id) {
  return db::robot_find_live_by_id(conn, id);
}

Result<std::optional<db::OwnedRobotWithRobot>> get_owned_robot_by_id(db::Connection& conn, const std::string& id) {
  return db::owned_robot_find_with_robot_by_id(conn, id);
}

Result<db::OwnedRobotRow> add_owned_robot(db::Connection& conn, std::string robot_id,
                                          std::optional<std::string> nickname) {
  // Refused here, not later by every file command: such a robot could be neither set up nor renamed.
  if (nickname) {
    PELMOR_TRY_VOID(check_nickname(*nickname));
  }
  db::OwnedRobotChangeset cs = db::new_owned_robot(std::move(robot_id));
  cs.set(&db::OwnedRobotRow::nickname, std::move(nickname));
  return db::owned_robot_insert(conn, cs);
}

}  // namespace pelmor::robot
