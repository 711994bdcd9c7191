#pragma once
// Owned robots (table "owned_robot"), alone or joined with their template.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "database/robot.hpp"
#include "database/sql.hpp"

namespace pelmor::db {

struct OwnedRobotRow {
  std::string id;
  std::string robot_id;
  std::optional<std::string> nickname;
  UtcTime registration_date;
  UtcTime confirmation_date;
  UtcTime last_active_date;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  std::optional<UtcTime> deleted_at;
  bool operator==(const OwnedRobotRow&) const = default;
};

struct OwnedRobotWithRobot {
  OwnedRobotRow owned;
  std::optional<RobotRow> robot;
  bool operator==(const OwnedRobotWithRobot&) const = default;
};

inline constexpr std::array<std::string_view, 9> OWNED_ROBOT_COLUMNS = {
    "id",         "robot_id",   "nickname",  "registration_date", "confirmation_date", "last_active_date",
    "created_at", "updated_at", "deleted_at"};
inline constexpr EntityDef OWNED_ROBOT_ENTITY{"owned_robot", OWNED_ROBOT_COLUMNS};

struct OwnedRobotChangeset {
  Entry<std::string> id, robot_id;
  Entry<std::optional<std::string>> nickname;
  Entry<UtcTime> registration_date, confirmation_date, last_active_date;
  Entry<std::optional<UtcTime>> created_at, updated_at, deleted_at;

  static OwnedRobotChangeset from_row(const OwnedRobotRow& r);
  std::vector<ChangeEntry> entries() const;
};

// Every entry set; the five times from one clock reading; nickname and deleted_at none.
OwnedRobotChangeset new_owned_robot(std::string robot_id);

DbResult<OwnedRobotRow> owned_robot_from_query_result(const RowReader& row, std::string_view prefix);

// Unique nickname / unknown robot_id fail as "Execution Error: ..." and write nothing.
DbResult<OwnedRobotRow> owned_robot_insert(Connection& conn, OwnedRobotChangeset cs);
DbResult<OwnedRobotRow> owned_robot_update(Connection& conn, OwnedRobotChangeset cs);

// Live owned robots (deleted_at IS NULL) LEFT JOIN robot; the list is ordered by id ascending.
DbResult<std::vector<OwnedRobotWithRobot>> owned_robot_list_with_robot(Connection& conn);
DbResult<std::optional<OwnedRobotWithRobot>> owned_robot_find_with_robot_by_id(Connection& conn, const std::string& id);
DbResult<std::optional<OwnedRobotWithRobot>> owned_robot_find_with_robot_by_nickname(Connection& conn,
                                                                                      const std::string& nickname);
// Exact nickname (no trimming); a NULL nickname never matches.
DbResult<std::optional<OwnedRobotRow>> owned_robot_find_live_by_nickname(Connection& conn, const std::string& nickname);
DbResult<std::optional<OwnedRobotRow>> owned_robot_find_live_by_id(Connection& conn, const std::string& id);
// Hard delete; the number of rows removed.
DbResult<std::uint64_t> owned_robot_delete(Connection& conn, const std::string& id);

Json owned_robot_to_json(const OwnedRobotRow& r);                      // 9 keys
Json serialize_owned_robot_with_robot(const OwnedRobotWithRobot& r);  // 9 keys + "robot"

}  // namespace pelmor::db
