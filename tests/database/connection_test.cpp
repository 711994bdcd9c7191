// The one connection: FIFO order of waiting callers, the wait limit and its text, nested use, the
// start-up (fresh, second start, unusable paths) and the "Database not initialized" gate.
#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "command/app_context.hpp"
#include "database/database_manager.hpp"
#include "db_fixture.hpp"

namespace pelmor::test {
namespace {

using db::Connection;

// Holds the connection on a thread of its own from construction until release() (or the end of the
// test, so a failed assertion does not leave the thread waiting for ever).
class Holder {
 public:
  explicit Holder(Connection& conn)
      : m_thread([this, &conn] {
          (void)conn.run([&](SQLite::Database&) -> Result<int> {
            m_started.count_down();
            m_gate.wait();
            return 0;
          });
        }) {
    m_started.wait();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { release(); }
  // Lets the connection go; returns once the holding job has returned.
  void release() {
    if (!m_thread.joinable()) return;
    m_release.set_value();
    m_thread.join();
  }

 private:
  std::promise<void> m_release;
  std::shared_future<void> m_gate = m_release.get_future().share();
  std::latch m_started{1};
  std::jthread m_thread;  // last: it uses the members above
};

TEST(Connection, CallersAreServedFirstComeFirstServed) {
  TempHome home;
  auto conn = Connection::open(home.root() / "q.db");
  ASSERT_TRUE(conn) << conn.error();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::jthread> callers;  // before the holder: it lets them through before they are joined
  // Hold the connection, then queue callers one after another.
  Holder holder(**conn);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      (void)(*conn)->run([&](SQLite::Database&) -> Result<int> {
        std::lock_guard lock(m);
        order.push_back(i);
        return 0;
      });
    });
    // Each caller is in the queue before the next one starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((*conn)->waiting() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ((*conn)->waiting(), static_cast<std::size_t>(i + 1));
  }
  holder.release();
  callers.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Connection, WaitingPastTheLimitFailsWithThePoolTextAndTheJobNeverRuns) {
  TempHome home;
  auto conn = Connection::open(home.root() / "t.db", std::chrono::milliseconds(100));
  ASSERT_TRUE(conn);
  Holder holder(**conn);
  std::atomic<bool> ran{false};
  auto r = (*conn)->run([&](SQLite::Database&) -> Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to acquire connection from pool: Connection pool timed out");
  holder.release();
  // The connection is usable afterwards, and the dropped job was never run.
  auto after = (*conn)->run([](SQLite::Database&) -> Result<int> { return 2; });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 2);
  EXPECT_FALSE(ran);
}

TEST(Connection, NestedUseRunsInPlaceAndExceptionsBecomeTexts) {
  TempHome home;
  auto conn = Connection::open(home.root() / "n.db");
  ASSERT_TRUE(conn);
  auto r = (*conn)->run([&](SQLite::Database&) -> Result<int> {
    return (*conn)->run([](SQLite::Database&) -> Result<int> { return 7; });
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  auto bad = (*conn)->run([](SQLite::Database& db) -> Result<int> { return db.exec("SELECT * FROM nowhere"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Execution Error: error returned from database: (code: 1) no such table: nowhere");
  auto fk = (*conn)->run(
      [](SQLite::Database& db) -> Result<std::string> { return db.execAndGet("PRAGMA foreign_keys").getString(); });
  EXPECT_EQ(fk.value_or(""), "1");
}

TEST(Connection, OpensThePathAsAFileNameNotAUri) {
  TempHome home;
  const auto odd = home.root() / "a?mode=ro#x%20" / "pelmor-studio.db";
  std::filesystem::create_directories(odd.parent_path());
  auto conn = Connection::open(odd);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE((*conn)->run([](SQLite::Database& db) -> Result<int> { return db.exec("CREATE TABLE t (x)"); }));
  EXPECT_TRUE(std::filesystem::exists(odd));
}

TEST(DatabaseManager, FirstStartCreatesFolderFileAndOneIdentityRowThatLaterStartsKeep) {
  TempHome home;
  ASSERT_FALSE(std::filesystem::exists(home.app_data()));
  {
    auto m = db::database_manager_new(home.app_data());
    ASSERT_TRUE(m) << m.error();
  }
  auto read_identity = [&] {
    auto db = open_raw(db_path(home));
    return rows(*db,
                "SELECT singleton_key, installation_id, customer_id, created_at, updated_at FROM "
                "installation_identity");
  };
  const auto first = read_identity();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], "1");
  EXPECT_EQ(first[0][1].size(), 36u);
  EXPECT_EQ(first[0][1][14], '7');
  EXPECT_EQ(first[0][2], "NULL");
  EXPECT_EQ(first[0][3], first[0][4]);
  EXPECT_TRUE(first[0][3].ends_with("+00:00")) << first[0][3];
  {
    auto m = db::database_manager_new(home.app_data());
    ASSERT_TRUE(m) << m.error();
  }
  EXPECT_EQ(read_identity(), first);
}

// (A file that is not a database is set aside and replaced: startup_recovery_test.cpp.)
TEST(DatabaseManager, UnusableDatabaseFilesFailWithTheLayerText) {
  struct Case {
    const char* what;
    void (*prepare)(const std::filesystem::path& file);
    const char* prefix;
  };
  const Case cases[] = {
      {"a folder in the file's place", [](const std::filesystem::path& f) { std::filesystem::create_directories(f); },
       "Connection Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    c.prepare(db_path(home));
    auto m = db::database_manager_new(home.app_data());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with(c.prefix)) << m.error();
  }
}

TEST(DatabaseManager, FolderProblemsHaveTheirTexts) {
  TempHome home;
  auto none = db::database_manager_new(std::optional<std::filesystem::path>{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Failed to get app data directory: ")) << none.error();
  std::ofstream(home.root() / "file") << "x";
  auto blocked = db::database_manager_new(home.root() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create app data directory: ")) << blocked.error();
}

TEST(DatabaseManager, CommandsWithoutTheStateAnswerDatabaseNotInitialized) {
  TempHome home;
  AppContext app(false, nullptr, 1);
  auto missing = db::require_connection(app);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Database not initialized");
  auto m = db::database_manager_new(app);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(app.states().manage(*m));
  auto found = db::require_connection(app);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), (*m)->connection().get());
  EXPECT_TRUE(std::filesystem::exists(db_path(home)));
}

}  // namespace
}  // namespace pelmor::test
