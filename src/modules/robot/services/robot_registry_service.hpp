#pragma once
// Robot templates and owned robots: find-or-create, look-ups by id, creation. Runs on the caller's
// task; every statement goes through the one connection.
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "database/owned_robot.hpp"
#include "database/robot.hpp"

namespace pelmor::robot {

// Blank or absent texts count as not given; the others are trimmed. A type must pass the path-segment
// check ("robot_type"). Type first, then name, else a new row. The look-ups and the insert run as one job on the
// connection, so two calls cannot both insert.
Result<db::RobotRow> upsert_robot_template(db::Connection& conn, const std::optional<std::string>& robot_type,
                                           const std::optional<std::string>& robot_name);

Result<std::optional<db::RobotRow>> get_robot_by_id(db::Connection& conn, const std::string& id);

// The live owned robot with its template (a deleted template still nested), or none.
Result<std::optional<db::OwnedRobotWithRobot>> get_owned_robot_by_id(db::Connection& conn, const std::string& id);

// Stores robot_id and nickname unchanged; a nickname must pass robot::check_nickname, the rest is the
// database's constraints.
Result<db::OwnedRobotRow> add_owned_robot(db::Connection& conn, std::string robot_id,
                                          std::optional<std::string> nickname);

}  // namespace pelmor::robot
