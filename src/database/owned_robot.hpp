#pragma once
// Owned robots (table "owned_robot", described once, see row.hpp), alone or joined with their template.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "database/robot.hpp"
#include "database/row.hpp"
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

  static constexpr std::string_view TABLE = "owned_robot";
  static constexpr std::string_view RECORD_NAME = "Model";
  static constexpr auto fields() {
    using records::field;
    return std::tuple{field("id", &OwnedRobotRow::id),
                      field("robot_id", &OwnedRobotRow::robot_id),
                      field("nickname", &OwnedRobotRow::nickname),
                      field("registration_date", &OwnedRobotRow::registration_date),
                      field("confirmation_date", &OwnedRobotRow::confirmation_date),
                      field("last_active_date", &OwnedRobotRow::last_active_date),
                      field("created_at", &OwnedRobotRow::created_at),
                      field("updated_at", &OwnedRobotRow::updated_at),
                      field("deleted_at", &OwnedRobotRow::deleted_at)};
  }
};

// JSON form: the owned robot's nine keys, then "robot" (null when the join found no template).
struct OwnedRobotWithRobot {
  OwnedRobotRow owned;
  std::optional<RobotRow> robot;
  bool operator==(const OwnedRobotWithRobot&) const = default;

  static constexpr std::string_view RECORD_NAME = "OwnedRobotWithRobot";
  static constexpr auto fields() {
    return std::tuple{records::flatten(&OwnedRobotWithRobot::owned),
                      records::field("robot", &OwnedRobotWithRobot::robot)};
  }
};

inline constexpr EntityDef OWNED_ROBOT_ENTITY = table_of<OwnedRobotRow>;

using OwnedRobotChangeset = Changeset<OwnedRobotRow>;

// Every column set; the five times from one clock reading; nickname and deleted_at none.
OwnedRobotChangeset new_owned_robot(std::string robot_id);

inline Result<OwnedRobotRow> owned_robot_from_query_result(const RowReader& row, std::string_view prefix) {
  return read_row<OwnedRobotRow>(row, prefix);
}

// Unique nickname / unknown robot_id fail as "Execution Error: ..." and write nothing.
inline Result<OwnedRobotRow> owned_robot_insert(Connection& conn, const OwnedRobotChangeset& cs) {
  return insert(conn, cs);
}
inline Result<OwnedRobotRow> owned_robot_update(Connection& conn, const OwnedRobotChangeset& cs) {
  return update(conn, cs);
}

// Live owned robots (deleted_at IS NULL) LEFT JOIN robot; the list is ordered by id ascending.
Result<std::vector<OwnedRobotWithRobot>> owned_robot_list_with_robot(Connection& conn);
Result<std::optional<OwnedRobotWithRobot>> owned_robot_find_with_robot_by_id(Connection& conn, const std::string& id);
Result<std::optional<OwnedRobotWithRobot>> owned_robot_find_with_robot_by_nickname(Connection& conn,
                                                                                   const std::string& nickname);
// Exact nickname (no trimming); a NULL nickname never matches.
Result<std::optional<OwnedRobotRow>> owned_robot_find_live_by_nickname(Connection& conn, const std::string& nickname);
// Hard delete; the number of rows removed.
Result<std::uint64_t> owned_robot_delete(Connection& conn, const std::string& id);

inline Json owned_robot_to_json(const OwnedRobotRow& r) { return records::encode(r); }
inline Json serialize_owned_robot_with_robot(const OwnedRobotWithRobot& r) { return records::encode(r); }

}  // namespace pelmor::db
