// Destroying the application context while its background work is busy: the readers of a run child
// that prints without pause (its lines forwarded as a run monitor does) and of one that never writes
// nor closes its output, an exit watch mid-wait, a thread of its own, pool tasks running and queued,
// a command-log completion still queued. The destruction must end (the blocked readers are woken, not waited for),
// every thread must be done before the states it uses go, and the queued completion must still be written.
#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "runs/process_fixtures.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/exit_watch.hpp"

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
  runs::RunChild start(const std::string& body) {
    auto c = runs::spawn_run_child(f.app->threads(), "/bin/sh", {"-c", body}, "/", current_environment());
    EXPECT_TRUE(c) << c.error();
    if (!c) return {};
    pids.push_back(c->child->pid());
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

  // The loud run's lines go out as a run monitor sends them, until the context's stop.
  const runs::RunChild loud = start("while :; do echo line; done");
  ASSERT_TRUE(loud.events);
  witness->start();
  ASSERT_TRUE(app.threads().start([&app, ch = loud.events, w = witness](const std::stop_token& st) {
    std::vector<runs::RunEvent> batch;
    while (ch->next_batch(batch, st))
      for (const auto& e : batch)
        if (e.kind == runs::RunEvent::Kind::Stdout) app.send(events::TELEOP_LOG, e.text);
    ch->close_receiver();
    w->finish();
  }));
  // Its readers wait on a pipe that never ends, its exit watch on a child that never ends; the watch
  // may not report the shutdown as a death.
  const runs::RunChild mute = start("exec sleep 300");
  ASSERT_TRUE(mute.child);
  const runs::RunRules mute_rules{.exit = {.event = events::TELEOP_PROCESS_SHUTDOWN, .message = "died"}};
  witness->start();
  ASSERT_TRUE(app.threads().start([&app, &mute_rules, child = mute.child, w = witness](const std::stop_token& st) {
    runs::ExitWatch watch{.child = child,
                          .registry = std::make_shared<runs::RunRegistry>(),
                          .stop_flag = runs::make_stop_flag(),
                          .nickname = "mute",
                          .command_log_id = {},
                          .db = {},
                          .after = [] { ADD_FAILURE() << "on-exit action at shutdown"; }};
    runs::watch_run_exit(app, mute_rules, watch, st);
    w->finish();
  }));
  // Pool work: two tasks running (the pool has two threads) until the context's stop, more queued
  // behind them (dropped unstarted).
  std::latch pool_busy(2);
  for (int i = 0; i < 6; ++i) {
    app.spawn([&pool_busy, &app, w = witness] {
      w->start();
      pool_busy.count_down();
      (void)sleep_for(app.threads().stop_token(), 1h);
      app.send(events::RECORD_LOG, std::string("done"));
      w->finish();
    });
  }
  // A completion queued behind a connection held until the context's stop, so it is still waiting
  // when the context goes.
  auto id = runs::create_command_log(*db, "uv run lerobot-teleoperate", std::nullopt, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  std::latch holding(1);
  witness->start();
  ASSERT_TRUE(app.threads().start([&holding, conn = db->connection(), w = witness](std::stop_token st) {
    (void)conn->run([&](SQLite::Database&) -> Result<int> {
      holding.count_down();
      (void)sleep_for(st, 1h);
      return 0;
    });
    w->finish();
  }));
  holding.wait();
  runs::complete_process_command_log(mute.child->pid(), db, *id);
  db.reset();

  ASSERT_TRUE(wait_until([&] { return f.sink->payloads(std::string(events::TELEOP_LOG.name())).size() >= 100; }));
  pool_busy.wait();
  witness.reset();
  f.app.reset();

  EXPECT_TRUE(counts.destroyed.load()) << "background work still holds the witness";
  EXPECT_TRUE(counts.all_done_at_destruction.load()) << "background work outlived the context's threads and pool";
  EXPECT_EQ(counts.started.load(), 1 + 1 + 2 + 1) << "queued pool work must not start once the stop began";
  EXPECT_EQ(f.sink->payloads(std::string(events::RECORD_LOG.name())).size(), 2u);
  EXPECT_TRUE(f.sink->payloads(std::string(events::TELEOP_PROCESS_SHUTDOWN.name())).empty())
      << "a shutdown is not a death";

  auto reopened = f.open_db();
  ASSERT_TRUE(reopened);
  auto row = db::command_log_find_any(*reopened->connection(), *id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "success") << "the queued completion was dropped";
  EXPECT_TRUE((*row)->completed_at.has_value());
}

}  // namespace
}  // namespace pelmor
