/*
 * Checks how the end of a child process turns into an event, an on-exit action and a finished
 * command log record. Real /bin/sh children are started and watched by pid on the fixture's
 * context, and each watcher test waits for the action, the record or the end of the watcher thread
 * before it reads the event sink. In the registry test the stored entry and the watcher share one
 * stop flag, and the entry is matched to the ended run by its child's pid.
 */
#include "services/process/exit_watcher.hpp"

#include <gtest/gtest.h>

#include "process/process_fixtures.hpp"
#include "services/process/run_registry.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

TEST(ExitPayload, SortsKeysAndReplacesExitCode) {
  Json p = Json::object();
  p["nickname"] = "bot";
  p["exit_code"] = nullptr;
  p["message"] = "Teleop process died unexpectedly";
  EXPECT_EQ(exit_payload(p, 3).dump(),
            R"({"exit_code":3,"message":"Teleop process died unexpectedly","nickname":"bot"})");
  // -1 is a code like any other and is kept as a number; only an absent code becomes null.
  EXPECT_EQ(exit_payload(p, -1).dump(),
            R"({"exit_code":-1,"message":"Teleop process died unexpectedly","nickname":"bot"})");
  EXPECT_EQ(exit_payload(p, std::nullopt).dump(),
            R"({"exit_code":null,"message":"Teleop process died unexpectedly","nickname":"bot"})");
  // A payload that is not an object has no place for the code and comes back unchanged.
  EXPECT_EQ(exit_payload(Json("text"), 3), Json("text"));
  EXPECT_EQ(exit_payload(Json::array({1}), 3), Json::array({1}));
}

ChildProcess spawn_watched_sh(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  auto c = spawn_process(o);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// The code starts as null, and the watcher's report puts the real one in its place.
Json payload(const std::string& nick, const std::string& message) {
  Json p = Json::object();
  p["nickname"] = nick;
  p["exit_code"] = nullptr;
  p["message"] = message;
  return p;
}

TEST(ExitWatcher, ReportsAChildThatEndsOnItsOwnWithItsRealCode) {
  test::ProcessFixture f;
  ChildProcess child = spawn_watched_sh("exit 3");
  std::atomic<int> actions{0};
  spawn_process_exit_watcher(child.pid(), *f.app, make_stop_flag(), "teleop-process-shutdown",
                             payload("bot", "Teleop process died unexpectedly"), 0, 10, [&] { ++actions; });
  // The sink is read right after this wait, so the test relies on the event being sent before the
  // on-exit action runs.
  ASSERT_TRUE(wait_until([&] { return actions.load() == 1; }));
  auto events = f.sink->payloads("teleop-process-shutdown");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"exit_code":3,"message":"Teleop process died unexpectedly","nickname":"bot"})");
}

TEST(ExitWatcher, ASignalDeathHasNoCode) {
  test::ProcessFixture f;
  // The shell kills itself with signal 9, so its status carries a signal and no exit code.
  ChildProcess child = spawn_watched_sh("kill -9 $$");
  std::atomic<bool> done{false};
  spawn_process_exit_watcher(child.pid(), *f.app, make_stop_flag(), "ev", payload("b", "m"), 0, 10,
                             [&] { done = true; });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  EXPECT_EQ(f.sink->payloads("ev").at(0)["exit_code"], Json(nullptr));
}

TEST(ExitWatcher, AStopEndsTheWatcherSilently) {
  test::ProcessFixture f;
  ChildProcess child = spawn_watched_sh("sleep 30");
  auto stop = make_stop_flag();
  std::atomic<bool> acted{false};
  spawn_process_exit_watcher(child.pid(), *f.app, stop, "ev", payload("b", "m"), 0, 10, [&] { acted = true; });
  // The flag has to be set before the kill: in the other order a 10 ms poll could find the child
  // dead with the flag still clear and report it.
  stop->store(true);
  ASSERT_TRUE(kill_process_tree(child.pid()));
  child.wait();
  // The watcher's own end: past it no report can come.
  ASSERT_TRUE(wait_until([&] { return f.app->threads().live_count() == 0; })) << "the watcher kept watching";
  EXPECT_FALSE(acted.load());
  EXPECT_TRUE(f.sink->all().empty());
}

TEST(ExitWatcher, RegistryActionRemovesOnlyTheWatchedRunAndCompletesItsRecord) {
  test::ProcessFixture f;
  auto dbm = f.open_db();
  ASSERT_TRUE(dbm);
  auto id = create_command_log(*dbm, "uv run tandrell-teleop", std::string("tandrell"), std::string("bot"));
  ASSERT_TRUE(id) << id.error();

  auto registry = std::make_shared<RemoteTeleopProcess>();
  auto child = std::make_shared<ChildProcess>(spawn_watched_sh("echo hi; exit 4"));
  auto stop = make_stop_flag();
  // The entry carries the same stop flag and record id that the watcher gets below. It is stored
  // without the lock because no watcher is running yet.
  registry->entries["bot"] = std::make_shared<RemoteProcessEntry>(RemoteProcessEntry{child, stop, *id});
  // A newer run of another nickname, and one under the same nickname but another child.
  auto other = std::make_shared<ChildProcess>(spawn_watched_sh("sleep 30"));
  registry->entries["other"] = std::make_shared<RemoteProcessEntry>(RemoteProcessEntry{other, make_stop_flag(), "x"});

  ::setenv("PELMOR_EXIT_WATCH_DELAY_S", "0", 1);
  ::setenv("PELMOR_EXIT_WATCH_POLL_MS", "10", 1);
  // The delay of 0 s and the poll of 10 ms come from the two variables set just above, which are
  // in place only around this call.
  watch_remote_process_exit(child->pid(), *f.app, registry, stop, "bot", "teleop-process-shutdown",
                            payload("bot", "Teleop process died unexpectedly"), *id, dbm);
  ::unsetenv("PELMOR_EXIT_WATCH_DELAY_S");
  ::unsetenv("PELMOR_EXIT_WATCH_POLL_MS");

  // The record leaving "running" is the only signal waited for. The registry and the sink are read
  // afterwards with no further wait, so the entry's removal and the event must come before the
  // record is completed.
  ASSERT_TRUE(wait_until([&] {
    auto row = db::command_log_find_any(*dbm->connection(), *id);
    return row && *row && (*row)->status != "running";
  }));
  auto row = **db::command_log_find_any(*dbm->connection(), *id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.exit_code, 4);
  EXPECT_EQ(row.error_message, "Process exited with code: 4");
  EXPECT_TRUE(row.completed_at.has_value());
  ASSERT_TRUE(row.execution_time_ms.has_value());
  EXPECT_GE(*row.execution_time_ms, 0);
  {
    // The registry is shared with the watcher's thread, so its entries are read under its mutex.
    std::lock_guard lock(registry->mutex);
    EXPECT_EQ(registry->entries.count("bot"), 0u);
    EXPECT_EQ(registry->entries.count("other"), 1u);
  }
  EXPECT_EQ(f.sink->payloads("teleop-process-shutdown").at(0)["exit_code"], Json(4));

  // A run stored under the same nickname after the watched one is left alone.
  auto first = std::make_shared<ChildProcess>(spawn_watched_sh("exit 0"));
  first->wait();
  auto newer = std::make_shared<ChildProcess>(spawn_watched_sh("sleep 30"));
  registry->entries["bot"] = std::make_shared<RemoteProcessEntry>(RemoteProcessEntry{newer, make_stop_flag(), "y"});
  testing::internal::CaptureStderr();
  // Called directly with the pid of the first child while "bot" now holds the newer one: the
  // nickname matches but the pid does not, so the entry must stay. The database is given and the
  // record id is not, which is enough for the message checked below.
  detail::on_registry_process_exit(*registry, "bot", first->pid(), std::nullopt, dbm);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(registry->entries.count("bot"), 1u);
  EXPECT_EQ(err, "Failed to update command log: No database connection or command log ID\n");
  // Both children would otherwise sleep on for up to 30 s after the test.
  ASSERT_TRUE(kill_process_tree(newer->pid()));
  ASSERT_TRUE(kill_process_tree(other->pid()));
}

}  // namespace
}  // namespace pelmor
