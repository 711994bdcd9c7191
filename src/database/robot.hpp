#pragma once
// Robot templates (table "robot"): the row (described once, see row.hpp, which gives its changeset,
// insert and update), reads alone or as the "B_" half of a join, the live look-ups and the JSON form.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "database/row.hpp"
#include "database/sql.hpp"

namespace pelmor::db {

struct RobotRow {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> long_name;
  std::optional<std::string> description;
  std::optional<std::string> short_description;
  std::optional<std::string> image;
  std::optional<std::string> robot_type;
  std::optional<std::string> github_url;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  std::optional<UtcTime> deleted_at;
  bool operator==(const RobotRow&) const = default;

  static constexpr std::string_view TABLE = "robot";
  static constexpr std::string_view RECORD_NAME = "Model";
  static constexpr auto fields() {
    using records::field;
    return std::tuple{field("id", &RobotRow::id),
                      field("name", &RobotRow::name),
                      field("long_name", &RobotRow::long_name),
                      field("description", &RobotRow::description),
                      field("short_description", &RobotRow::short_description),
                      field("image", &RobotRow::image),
                      field("robot_type", &RobotRow::robot_type),
                      field("github_url", &RobotRow::github_url),
                      field("created_at", &RobotRow::created_at),
                      field("updated_at", &RobotRow::updated_at),
                      field("deleted_at", &RobotRow::deleted_at)};
  }
};

inline constexpr EntityDef ROBOT_ENTITY = table_of<RobotRow>;

using RobotChangeset = Changeset<RobotRow>;

// Every column set: new id, texts absent, created_at then updated_at from two clock readings.
RobotChangeset new_robot();

// Adds "robot"."c" AS "B_c", ... for the eleven columns (comma first).
std::string add_robot_columns_to_select();

inline Result<RobotRow> robot_insert(Connection& conn, const RobotChangeset& cs) { return insert(conn, cs); }

// Live rows only (deleted_at IS NULL). Look-ups take the first row SQLite gives (LIMIT 1).
Result<std::vector<RobotRow>> robot_list_live(Connection& conn);
Result<std::optional<RobotRow>> robot_find_live_by_id(Connection& conn, const std::string& id);
Result<std::optional<RobotRow>> robot_find_live_by_type(Connection& conn, const std::string& robot_type);
Result<std::optional<RobotRow>> robot_find_live_by_name(Connection& conn, const std::string& name);

// The 11 keys in column order, times in the JSON time form, none as null.
inline Json serialize_robot(const RobotRow& r) { return records::encode(r); }
inline Json serialize_optional_robot(const std::optional<RobotRow>& r) { return records::encode(r); }

}  // namespace pelmor::db
