#pragma once
// Owned robots listed, found by nickname and deleted; robot templates listed. Caller's thread;
// failures are the database layer's texts, unchanged.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "database/connection.hpp"
#include "database/owned_robot.hpp"
#include "database/robot.hpp"

namespace pelmor {

// Live owned robots with their templates (a deleted template still joins), oldest id first.
Result<std::vector<db::OwnedRobotWithRobot>> list_owned_robots(db::Connection& conn);
// Exact nickname: no trimming, no "@" stripping; a NULL nickname never matches.
Result<std::optional<db::OwnedRobotWithRobot>> find_owned_robot_by_nickname(db::Connection& conn,
                                                                            const std::string& nickname);
// Hard delete; succeeds when nothing matched. Command logs keep their rows (reference set to null).
Result<void> remove_owned_robot(db::Connection& conn, const std::string& id);
// Live templates, in the order the database returns them.
Result<std::vector<db::RobotRow>> list_robot_templates(db::Connection& conn);

}  // namespace pelmor
