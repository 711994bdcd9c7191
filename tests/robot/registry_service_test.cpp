/*
 * Stores robot templates and owned robots in a database in a temporary home and looks them up
 * again. The test marks rows as deleted by plain SQL between calls to the service: lookups of the
 * row itself must then pass over it, while an owned robot still shows its deleted template. It
 * ends with the names that are refused on storing.
 */
#include <gtest/gtest.h>

#include "database/database_manager.hpp"
#include "modules/robot/services/robot_registry_service.hpp"
#include "support/temp_home.hpp"

namespace pelmor::robot {
namespace {

class RegistryService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dbm = db::database_manager_new(home.app_data());
    ASSERT_TRUE(dbm) << dbm.error();
    manager = *dbm;
    conn = manager->connection();
  }
  // Runs one statement with a single placeholder, bound to `id`, so a test can set deleted_at
  // without going through the service.
  void exec(const std::string& sql, const std::string& id) {
    auto r = conn->run([&](SQLite::Database& d) -> Result<bool> {
      SQLite::Statement st(d, sql);
      st.bind(1, id);
      st.exec();
      return true;
    });
    ASSERT_TRUE(r) << r.error();
  }

  test::TempHome home;
  std::shared_ptr<db::DatabaseManager> manager;
  std::shared_ptr<db::Connection> conn;
};

TEST_F(RegistryService, DeletedRowsAreNeverFound) {
  auto old_tpl = upsert_robot_template(*conn, "tandrell", std::nullopt).value();
  exec("UPDATE robot SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = ?", old_tpl.id);
  // The same type as the deleted row: the upsert must not revive or reuse that one, so a new id is
  // expected.
  auto fresh = upsert_robot_template(*conn, "tandrell", "Tandrell").value();
  EXPECT_NE(fresh.id, old_tpl.id);
  EXPECT_EQ(get_robot_by_id(*conn, old_tpl.id).value(), std::nullopt);
  EXPECT_EQ(get_robot_by_id(*conn, fresh.id).value(), fresh);

  // A live row found by name keeps its missing type.
  auto named = upsert_robot_template(*conn, std::nullopt, "Named").value();
  // The name matches although the types differ, and "other-type" is not written into the row that
  // is found.
  auto by_name = upsert_robot_template(*conn, "other-type", "Named").value();
  EXPECT_EQ(by_name.id, named.id);
  EXPECT_EQ(by_name.robot_type, std::nullopt);

  auto owned = add_owned_robot(*conn, fresh.id, "bot").value();
  exec("UPDATE robot SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = ?", fresh.id);
  auto with_deleted_template = get_owned_robot_by_id(*conn, owned.id).value();
  // The outer optional says the owned robot was found, the inner one that its template was joined
  // in.
  ASSERT_TRUE(with_deleted_template && with_deleted_template->robot);
  EXPECT_TRUE(with_deleted_template->robot->deleted_at.has_value());
  exec("UPDATE owned_robot SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = ?", owned.id);
  EXPECT_EQ(get_owned_robot_by_id(*conn, owned.id).value(), std::nullopt);
  // A deleted template is still accepted for a new owned robot; a nickname is stored once.
  EXPECT_TRUE(add_owned_robot(*conn, fresh.id, "spare"));
  EXPECT_FALSE(add_owned_robot(*conn, fresh.id, "spare"));
  // What no file command would take is refused where it would be stored.
  for (const auto& [nickname, text] : std::vector<std::pair<std::string, std::string>>{
           {"", "nickname cannot be empty"},
           {"../x", "Invalid nickname: path separators and null bytes are not allowed"},
           {"-rf", "Invalid nickname: a leading '-' is not allowed"},
           {"*", "Invalid nickname: glob characters are not allowed"},
           {"\uFEFFbot", "Invalid nickname: invisible characters are not allowed"},
           {"@@pairing", "Invalid nickname: 'pairing' names one of the cache home's own folders"}}) {
    // In the table, U+FEFF is a zero-width character in front of "bot", and "@@pairing" is judged
    // as "pairing" because leading '@' signs are stripped first.
    auto refused = add_owned_robot(*conn, fresh.id, nickname);
    ASSERT_FALSE(refused) << nickname;
    EXPECT_EQ(refused.error(), text) << nickname;
  }
  // A robot type is held to the leading '-' rule as well, with its own label in the text.
  auto bad_type = upsert_robot_template(*conn, "-rf", std::nullopt);
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error(), "Invalid robot_type: a leading '-' is not allowed");
}

}  // namespace
}  // namespace pelmor::robot
