/*
 * Runs the robot listing, the nickname lookup and the removal against a database in a temporary
 * home, holding two templates of one type and an owned robot whose template is missing.
 */
#include <gtest/gtest.h>

#include "database/database_manager.hpp"
#include "database/owned_robot.hpp"
#include "database/robot.hpp"
#include "modules/robot/services/robot_listing_service.hpp"
#include "support/temp_home.hpp"

namespace pelmor {
namespace {

TEST(RobotListingService, DanglingTemplatesReadAsNullAndDuplicatesAreBothListed) {
  test::TempHome home;
  auto m = db::database_manager_new(std::optional<std::filesystem::path>(home.root()));
  ASSERT_TRUE(m) << m.error();
  auto& c = *(*m)->connection();
  for (int i = 0; i < 2; ++i) {
    auto t = db::new_robot();
    t.set(&db::RobotRow::robot_type, std::string("tandrell"));
    ASSERT_TRUE(db::robot_insert(c, std::move(t)));
  }
  // A row whose template does not exist, written while foreign keys were off.
  auto raw = c.run([](SQLite::Database& d) -> Result<int> {
    // With enforcement on, the robot_id 'missing' would be refused. The setting belongs to the
    // connection, which the calls below share, so it is switched back on after the insert.
    d.exec("PRAGMA foreign_keys=OFF");
    d.exec(
        "INSERT INTO owned_robot (id, robot_id, nickname, registration_date, confirmation_date, last_active_date) "
        "VALUES ('00000000-0000-7000-8000-000000000001', 'missing', 'orphan', '2025-07-14T00:00:00+00:00', "
        "'2025-07-14T00:00:00+00:00', '2025-07-14T00:00:00+00:00')");
    d.exec("PRAGMA foreign_keys=ON");
    return 0;
  });
  ASSERT_TRUE(raw) << raw.error();

  auto list = list_owned_robots(c);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].owned.nickname, "orphan");
  EXPECT_FALSE((*list)[0].robot.has_value());
  auto found = find_owned_robot_by_nickname(c, "orphan");
  // Two layers are checked: the query succeeded, and the optional inside it holds a row.
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->robot);

  auto templates = list_robot_templates(c);
  ASSERT_TRUE(templates);
  EXPECT_EQ(templates->size(), 2u) << "templates sharing a robot type are both listed";
  EXPECT_TRUE(remove_owned_robot(c, "00000000-0000-7000-8000-000000000001"));
  // Whether removal deletes the row or only marks it, the listing must no longer show it.
  EXPECT_TRUE(list_owned_robots(c)->empty());
}

}  // namespace
}  // namespace pelmor
