/*
 * Checks a command log row from creation to completion against a real database in a temp folder.
 * Creation tests look at how the type and nickname become links and what a fresh row holds;
 * completion tests end real shell children and compare the stored outcome. Completion by pid is
 * written in the background, so those tests poll the row before reading it, while
 * `complete_command_log_now` returns its result directly. The last tests pin the pure helpers for
 * rounding and outcomes.
 */
#include "services/runs/command_log_lifecycle.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "runs/process_fixtures.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// The script runs under `sh -c`, so its exit code or fatal signal is the child's own. The caller
// owns the returned handle and waits on it.
ChildProcess spawn_logged_sh(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  auto c = spawn_process(o);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

db::CommandLogRow load(DatabaseManager& dbm, const std::string& id) {
  auto r = db::command_log_find_any(*dbm.connection(), id);
  EXPECT_TRUE(r && *r);
  return **r;
}

// Polled through `wait_until`: a failed read or an absent row counts as not completed yet, so the
// poll goes on instead of failing the test.
bool completed(DatabaseManager& dbm, const std::string& id) {
  auto r = db::command_log_find_any(*dbm.connection(), id);
  return r && *r && (*r)->completed_at.has_value();
}

TEST(CommandLogCreation, LinksTheLiveTemplateAndOwnedRobotByExactKeys) {
  test::ProcessFixture f;
  auto dbm = f.open_db();
  ASSERT_TRUE(dbm);
  auto& c = *dbm->connection();
  auto tmpl = f.add_template(c, std::string("tandrell"));
  f.add_template(c, std::string("tandrell-record"), /*deleted=*/true);
  auto owned = f.add_owned(c, tmpl.id, std::string("bot"));
  f.add_owned(c, tmpl.id, std::string("gone"), /*deleted=*/true);

  // The first two fields are the input, the last two the expected links. Each link is looked up on
  // its own: "tandrell" with " bot" still finds the template but no owned robot, as the space is
  // not trimmed.
  struct Case {
    std::optional<std::string> type, nick;
    std::optional<std::string> robot_id, owned_robot_id;
  } cases[] = {
      {"tandrell", "bot", tmpl.id, owned.id},
      {"tandrell-record", "bot", std::nullopt, owned.id},  // the matching template is deleted
      {"Tandrell", "Bot", std::nullopt, std::nullopt},     // letter case matters
      {"tandrell", " bot", tmpl.id, std::nullopt},
      {"tandrell", "@bot", tmpl.id, std::nullopt},
      {"tandrell", "gone", tmpl.id, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    auto id = runs::create_command_log(*dbm, "", k.type, k.nick);
    ASSERT_TRUE(id) << id.error();
    auto row = load(*dbm, *id);
    EXPECT_EQ(row.id.size(), 36u);
    EXPECT_EQ(row.command, "");
    EXPECT_EQ(row.status, "running");
    EXPECT_EQ(row.robot_id, k.robot_id) << k.type.value_or("-");
    EXPECT_EQ(row.owned_robot_id, k.owned_robot_id) << k.nick.value_or("-");
    // The optionals are tested for presence, not value, so even a stored exit code of 0 or an
    // empty output would fail here.
    EXPECT_FALSE(row.description || row.exit_code || row.output || row.error_message || row.execution_time_ms ||
                 row.completed_at || row.deleted_at);
    ASSERT_TRUE(row.created_at && row.updated_at);
    EXPECT_LE(row.started_at, *row.created_at);
    EXPECT_LE(*row.created_at, *row.updated_at);
  }
}

TEST(CommandLogCreation, RemoteFormLogsItsFailureToTheRunLog) {
  test::ProcessFixture f;
  const auto root = f.home.root() / "project";
  std::filesystem::create_directories(root / "modules" / "lerobot-pelmor");
  ::setenv("TANDRELL_PROJECT_ROOT", root.c_str(), 1);
  // A database file without the tables: every statement fails.
  auto conn = db::Connection::open(f.home.root() / "empty.db");
  ASSERT_TRUE(conn);
  auto broken = std::make_shared<DatabaseManager>(*conn);
  auto r =
      runs::add_remote_command_log(f.app->base_dir(), "uv run x", "tandrell-rollout", "bot", RunKind::Rollout, broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to add command log: ")) << r.error();
  auto lines = test::read_lines(root / "logs" / "rollout.log");
  ASSERT_EQ(lines.size(), 1u);
  // The first 24 characters are the time in front of the tag, which changes on each run; from the
  // tag on, the line must match the returned error exactly.
  EXPECT_EQ(lines[0].substr(24), "[rollout] " + r.error());

  auto dbm = f.open_db();
  auto ok = runs::add_remote_command_log(f.app->base_dir(), "uv run tandrell-teleop", "tandrell", "bot",
                                         RunKind::Teleop, dbm);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(load(*dbm, *ok).command, "uv run tandrell-teleop");
  ::unsetenv("TANDRELL_PROJECT_ROOT");
}

TEST(CommandLogCompletion, RecordsTheRealOutcome) {
  test::ProcessFixture f;
  auto dbm = f.open_db();
  ASSERT_TRUE(dbm);
  // `code` and `message` stay empty where the row must hold null: a child killed by a signal has a
  // message but no exit code.
  struct Case {
    std::string script;
    std::string status;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
  } cases[] = {
      {"exit 0", "success", 0, std::nullopt},
      {"exit 3", "failed", 3, "Process exited with code: 3"},
      {"kill -9 $$", "failed", std::nullopt, "Process exited with signal: 9 (SIGKILL)"},
  };
  for (const auto& k : cases) {
    ChildProcess child = spawn_logged_sh(k.script);
    auto id = runs::create_command_log(*dbm, k.script, std::nullopt, std::nullopt);
    ASSERT_TRUE(id);
    // Must come before the completion: a child still running is logged as a success without a
    // code, so "exit 3" could otherwise end up as "success".
    child.wait();
    runs::complete_process_command_log(child.pid(), dbm, *id);
    ASSERT_TRUE(wait_until([&] { return completed(*dbm, *id); })) << k.script;
    auto row = load(*dbm, *id);
    EXPECT_EQ(row.status, k.status) << k.script;
    EXPECT_EQ(row.exit_code, k.code) << k.script;
    EXPECT_EQ(row.error_message, k.message) << k.script;
    ASSERT_TRUE(row.execution_time_ms && row.updated_at);
    EXPECT_GE(*row.execution_time_ms, 0);
    EXPECT_LE(*row.completed_at, *row.updated_at);
  }

  // A stop completes while the child still runs: success without a code.
  ChildProcess running = spawn_logged_sh("sleep 30");
  auto id = runs::create_command_log(*dbm, "running", std::nullopt, std::nullopt);
  runs::complete_process_command_log(running.pid(), dbm, *id);
  ASSERT_TRUE(wait_until([&] { return completed(*dbm, *id); }));
  EXPECT_EQ(load(*dbm, *id).status, "success");
  EXPECT_EQ(load(*dbm, *id).exit_code, std::nullopt);
  // The child is killed and then waited for, so the second completion finds a death by signal
  // rather than a running process.
  ASSERT_TRUE(kill_process_tree(running.pid()));
  running.wait();
  // Completing again overwrites the outcome.
  runs::complete_process_command_log(running.pid(), dbm, *id);
  // Waits on the status because `completed_at` is already set by the first completion; `completed`
  // would return true at once, before the overwrite.
  ASSERT_TRUE(wait_until([&] { return load(*dbm, *id).status == "failed"; }));
}

TEST(CommandLogCompletion, DurationCanBeNegativeAndUnknownIdsAreReported) {
  test::ProcessFixture f;
  auto dbm = f.open_db();
  ASSERT_TRUE(dbm);
  auto cs = db::new_command_log();
  cs.set(&db::CommandLogRow::command, std::string("future"));
  auto future_start = utc_now();
  // A start one hour ahead gives about -3,600,000 ms. The bound of -3,590,000 leaves ten seconds
  // for the test's own steps and shows that the duration is not clamped to zero.
  future_start.seconds += 3600;
  cs.set(&db::CommandLogRow::started_at, future_start);
  auto row = db::command_log_insert(*dbm->connection(), std::move(cs));
  ASSERT_TRUE(row);
  ASSERT_TRUE(runs::complete_command_log_now(*dbm, row->id, runs::outcome_of(ExitStatus{0, std::nullopt})));
  auto done = load(*dbm, row->id);
  ASSERT_TRUE(done.execution_time_ms);
  EXPECT_LT(*done.execution_time_ms, -3'590'000);

  auto missing = runs::complete_command_log_now(*dbm, "no-such-id", runs::outcome_of(std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to update command log: RecordNotFound Error: Command log not found");

  // A null database and an absent id give the same message, one line for each call. It is written
  // before the call returns, so the capture can be read without polling.
  testing::internal::CaptureStderr();
  runs::complete_process_command_log(1234, nullptr, std::string("x"));
  runs::complete_process_command_log(1234, dbm, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to update command log: No database connection or command log ID\n"
            "Failed to update command log: No database connection or command log ID\n");
}

// Fractions of a millisecond are cut towards zero, not rounded down: 1999.9 ms gives 1999, -0.5 ms
// gives 0, and -1.5 ms gives -1 where a floor would give -2.
TEST(CommandLogCompletion, Truncation) {
  const UtcTime t0{3600, 0};
  EXPECT_EQ(runs::elapsed_ms(t0, UtcTime{3601, 999'900'000}), 1999);
  EXPECT_EQ(runs::elapsed_ms(t0, UtcTime{3599, 999'500'000}), 0);
  EXPECT_EQ(runs::elapsed_ms(t0, UtcTime{3599, 998'500'000}), -1);
}

// No exit status means success, the case of a run stopped while its child still lives. A negative
// code is reported as it is, and a failure given only by its message has no exit code.
TEST(CommandLogOutcome, Table) {
  EXPECT_EQ(runs::outcome_of(std::nullopt).status, "success");
  EXPECT_EQ(runs::outcome_of(ExitStatus{-1, std::nullopt}).error_message, "Process exited with code: -1");
  auto failed = runs::failed_command_log_outcome("Failed to spawn: x");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.exit_code, std::nullopt);
}

}  // namespace
}  // namespace pelmor
