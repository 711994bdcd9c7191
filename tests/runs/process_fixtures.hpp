/*
 * Gives each test its own home folder, event recorder and application context, so nothing is
 * shared between tests. Events sent through the context land in the sink, which the test reads
 * back by name; database rows are added through the static helpers on a connection the test opens
 * itself.
 */
#pragma once
// Shared pieces of the process tests: an event sink that records, an application handle on it,
// and a real database in a temp folder.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command/app_context.hpp"
#include "database/command_log.hpp"
#include "database/database_manager.hpp"
#include "database/owned_robot.hpp"
#include "database/robot.hpp"
#include "platform/process_test_util.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {

// The mutex lets background threads emit while the test thread reads.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> all() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  // Filters a snapshot taken by `all`, in order of arrival. It must not take the lock itself,
  // since `all` does and the mutex is not recursive.
  std::vector<Json> payloads(const std::string& name) const {
    std::vector<Json> out;
    for (auto& [n, p] : all())
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, Json>> m_events;
};

// A temp home, a recording application handle and (on demand) a migrated database.
struct ProcessFixture {
  // Member order matters: `app` is built from `sink`, and destruction runs in reverse, so the
  // context goes first and the folder last.
  TempHome home;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<AppContext> app = std::make_unique<AppContext>(false, sink, 2);

  // Gives null after a recorded failure. Calling it again opens the same folder, so rows written
  // earlier can be read back.
  std::shared_ptr<DatabaseManager> open_db() {
    auto m = db::database_manager_new(std::optional<std::filesystem::path>(home.root() / "data"));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    return m ? *m : nullptr;
  }

  // A deleted template is still inserted, only with `deleted_at` set, so lookups have a matching
  // row to pass over.
  static db::RobotRow add_template(db::Connection& c, std::optional<std::string> type, bool deleted = false) {
    auto cs = db::new_robot();
    cs.set(&db::RobotRow::robot_type, std::move(type));
    cs.set(&db::RobotRow::name, std::string("Tandrell"));
    if (deleted) cs.set(&db::RobotRow::deleted_at, utc_now());
    auto r = db::robot_insert(c, std::move(cs));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return *r;
  }
  static db::OwnedRobotRow add_owned(db::Connection& c, const std::string& robot_id, std::optional<std::string> nick,
                                     bool deleted = false) {
    auto cs = db::new_owned_robot(robot_id);
    cs.set(&db::OwnedRobotRow::nickname, std::move(nick));
    if (deleted) cs.set(&db::OwnedRobotRow::deleted_at, utc_now());
    auto r = db::owned_robot_insert(c, std::move(cs));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return *r;
  }
};

}  // namespace pelmor::test
