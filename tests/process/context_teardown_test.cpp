// Destroying the application context while its background work is busy: captures of a child that
// prints without pause and of one that never writes nor closes its output, exit watchers mid-wait,
// a line reader, a thread of its own, pool tasks running and queued, a command-log completion still
// queued. The destruction must end (the blocked readers are woken, not waited for), every thread
// must be done before the states it uses go, and the queued completion must still be written.
#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "process/process_fixtures.hpp"
#include "services/process/command_log_lifecycle.hpp"
#include "services/process/exit_watcher.hpp"
#include "services/process/output_capture.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Kept by the test: what the background work did, and what was true when the witness went.
struct Counts {
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> destroyed{false}, all_done_at_destruction{false};
};

// A state, also held by every piece of background work: it goes with the last of them, and then
// checks that all of them had ended.
struct Witness {
  static constexpr const char* STATE_NAME = "Witness";
  Counts* counts;
  explicit Witness(Counts* c) : counts(c) {}
  ~Witness() {
    counts->all_done_at_destruction = counts->started.load() == counts->finished.load();
    counts->destroyed = true;
  }
  void start() { ++counts->started; }
  void finish() { ++counts->finished; }
};

class ContextTeardown : public ::testing::Test {
 protected:
  ChildProcess start(const std::string& name, const std::string& body) {
    SpawnOptions o;
    o.program = test::write_script(f.home.root() / name, body).string();
    auto c = spawn_process(o);
    EXPECT_TRUE(c) << c.error();
    pids.push_back(c->pid());
    return std::move(*c);
  }
  void TearDown() override {
    for (auto pid : pids) (void)kill_process_tree(pid);
  }

  test::ProcessFixture f;
  std::vector<std::uint32_t> pids;
};

TEST_F(ContextTeardown, BusyBackgroundWorkEndsBeforeTheStatesGo) {
  Counts counts;
  auto witness = std::make_shared<Witness>(&counts);
  ASSERT_TRUE(f.app->states().manage(witness));
  auto db = f.open_db();
  ASSERT_TRUE(db);
  ASSERT_TRUE(f.app->states().manage(db));
  AppContext& app = *f.app;

  auto counted = [&] {
    witness->start();
    return CaptureHooks{[w = witness] { w->finish(); }};
  };
  ChildProcess loud = start("loud.sh", "while :; do echo line; done\n");
  pipe_child_stdout(loud.take_stdout(), app, make_stop_flag(), std::string("loud"), std::string("loud-log"),
                    f.home.root() / "logs" / "loud.log", false, false, counted());
  ChildProcess mute = start("mute.sh", "exec sleep 300\n");
  pipe_child_stdout(mute.take_stdout(), app, make_stop_flag(), std::nullopt, std::string("mute-log"), std::nullopt,
                    false, false, counted());
  witness->start();
  spawn_line_reader(
      app.threads(), mute.take_stderr(), nullptr, [](std::string) {}, [w = witness] { w->finish(); });
  // One watcher in its first delay, one between polls; neither may report the shutdown as a death.
  for (const std::uint64_t delay_s : {3600u, 0u}) {
    spawn_process_exit_watcher(mute.pid(), app, make_stop_flag(), "mute-shutdown", Json::object(), delay_s, 60'000,
                               [] { ADD_FAILURE() << "on-exit action at shutdown"; });
  }
  // Pool work: two tasks running (the pool has two threads) until the context's stop, more queued
  // behind them (dropped unstarted).
  std::latch pool_busy(2);
  for (int i = 0; i < 6; ++i) {
    app.spawn([&pool_busy, &app, w = witness] {
      w->start();
      pool_busy.count_down();
      (void)sleep_for(app.threads().stop_token(), 1h);
      app.emit("pool-task", Json("done"));
      w->finish();
    });
  }
  // A completion queued behind a connection held until the context's stop, so it is still waiting
  // when the context goes.
  auto id = create_command_log(*db, "uv run lerobot-teleoperate", std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  std::latch holding(1);
  witness->start();
  ASSERT_TRUE(app.threads().start([&holding, conn = db->connection(), w = witness](std::stop_token st) {
    (void)conn->run([&](SQLite::Database&) -> db::DbResult<int> {
      holding.count_down();
      (void)sleep_for(st, 1h);
      return 0;
    });
    w->finish();
  }));
  holding.wait();
  complete_process_command_log(mute.pid(), db, *id);
  db.reset();

  ASSERT_TRUE(wait_until([&] { return f.sink->payloads("loud-log").size() >= 100; }));
  pool_busy.wait();
  witness.reset();
  f.app.reset();

  EXPECT_TRUE(counts.destroyed.load()) << "background work still holds the witness";
  EXPECT_TRUE(counts.all_done_at_destruction.load()) << "background work outlived the context's threads and pool";
  EXPECT_EQ(counts.started.load(), 2 + 1 + 2 + 1) << "queued pool work must not start once the stop began";
  EXPECT_EQ(f.sink->payloads("pool-task").size(), 2u);
  EXPECT_TRUE(f.sink->payloads("mute-shutdown").empty()) << "a shutdown is not a death";

  auto reopened = f.open_db();
  ASSERT_TRUE(reopened);
  auto row = db::command_log_find_any(*reopened->connection(), *id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "success") << "the queued completion was dropped";
  EXPECT_TRUE((*row)->completed_at.has_value());
}

}  // namespace
}  // namespace pelmor
