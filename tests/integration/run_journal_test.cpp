// Robot programs must not outlive the program that started them. pelmor-dispatch is killed as a
// crash would (SIGKILL) while a teleoperation runs whose program ignores SIGTERM and starts one
// child in its group and one in a session of its own: the run's guard ends the whole tree at once,
// and the next start completes the run's record as failed from the runs journal (ending anything
// still left) before it answers anything.
#include "services/runs/run_journal.hpp"

#include <random>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

class RunJournalCrash : public ::testing::Test {
 protected:
  void SetUp() override { write_fake_runtime(home.root(), home.app_data()); }

  void TearDown() override {
    for (long pid : every_pid())
      if (pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  fs::path fake_log() const { return home.root() / "fake-uv.log"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", home.data_home().string()},
            {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
            {"TANDRELL_PROJECT_ROOT", (home.root() / "project").string()},
            {"FAKE_UV_LOG", fake_log().string()},
            {"PELMOR_EXIT_WATCH_DELAY_S", "0"},
            {"PELMOR_DISPATCH_DRAIN_SECONDS", "5"},
            {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  }

  // Every process the fake runtime reported: the direct child and its two children.
  std::vector<long> every_pid() const {
    std::vector<long> out;
    for (const auto& c : read_json_lines(fake_log())) {
      for (const char* key : {"pid", "grandchild", "detached"})
        if (c.contains(key) && c[key].is_number()) out.push_back(c[key].get<long>());
    }
    return out;
  }

  std::vector<std::string> record_statuses() const {
    std::vector<std::string> out;
    try {
      SQLite::Database db((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(db, "SELECT status, COALESCE(error_message, '') FROM command_log ORDER BY created_at");
      while (q.executeStep()) out.push_back(q.getColumn(0).getString() + ": " + q.getColumn(1).getString());
    } catch (const std::exception&) {
    }
    return out;
  }

  static json teleop(const std::string& nickname) {
    return {{"config",
             {{"nickname", nickname},
              {"remote_ip", "ignore,grandchild,detached"},
              {"left_arm_port", "/dev/ttyA"},
              {"right_arm_port", "/dev/ttyB"},
              {"keyboard", "keyboard"},
              {"fps", 30}}}};
  }

  TempHome home;
};

TEST_F(RunJournalCrash, DirectChildDiesWithTheProgramAndTheNextStartEndsTheRest) {
  {
    DispatchSession first(env());
    ASSERT_EQ(first.call(1, "start_remote_teleop", teleop("arm")).value("ok", json()),
              "Remote teleop command started successfully for nickname: arm");
    ASSERT_TRUE(eventually([&] { return every_pid().size() == 3; })) << "the fake runtime never reported its children";
    first.crash();
  }
  const auto pids = every_pid();
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(eventually([&] { return !pid_alive(pids[0]); }, 2s)) << "the direct child outlived the program";
  EXPECT_TRUE(eventually([&] { return !pid_alive(pids[2]); }, 2s))
      << "the child in a session of its own outlived the program: its run's guard ends it";
  ASSERT_EQ(record_statuses(), (std::vector<std::string>{"running: "}));

  // The next start ends them before its first answer.
  DispatchSession second(env());
  EXPECT_EQ(second.call(1, "get_app_mode", json::object()).value("ok", json()), false);
  for (long pid : pids) EXPECT_FALSE(pid_alive(pid)) << "pid " << pid << " outlived the next start";
  EXPECT_EQ(record_statuses(), (std::vector<std::string>{std::string("failed: ") + runs::LEFT_RUN_TEXT}));
  // Its stop now finds no run: the stray run is already gone, not merely asked to stop.
  EXPECT_EQ(second.call(2, "stop_remote_teleop", {{"nickname", "arm"}}).value("ok", json()),
            "Teleop process not found. Stop command sent for nickname: arm");
  second.finish();
  EXPECT_TRUE(fs::is_empty(home.app_data() / "run-journal")) << "the journal keeps a file after the runs ended";
}

// The next start finds the database held by another program: the run's processes are ended at
// once, and its record is completed as failed once the database opens, before any call reaches it.
TEST_F(RunJournalCrash, ARunLeftWhileTheDatabaseIsHeldIsCompletedOnceItOpens) {
  {
    DispatchSession first(env());
    ASSERT_TRUE(first.call(1, "start_remote_teleop", teleop("arm")).contains("ok"));
    ASSERT_TRUE(eventually([&] { return every_pid().size() == 3; })) << "the fake runtime never reported its children";
    first.crash();
  }
  ASSERT_EQ(record_statuses(), (std::vector<std::string>{"running: "}));
  auto holder =
      std::make_unique<SQLite::Database>((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READWRITE);
  holder->exec("BEGIN EXCLUSIVE");
  DispatchSession second(env());
  EXPECT_EQ(second.call(1, "get_owned_robots", json::object()).value("err", ""),
            "Waiting for the database: another program holds it");
  for (long pid : every_pid()) EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }, 5s)) << "pid " << pid;
  holder->exec("ROLLBACK");
  holder.reset();
  json logs;
  int id = 1;
  ASSERT_TRUE(eventually([&] {
    logs =
        second.call(++id, "get_command_logs_paginated", {{"filters", json::object()}, {"pagination", json::object()}});
    return logs.contains("ok");
  })) << logs.dump();
  ASSERT_EQ(logs["ok"]["data"].size(), 1u) << logs.dump();
  EXPECT_EQ(logs["ok"]["data"][0]["status"], "failed") << logs.dump();
  second.finish();
  EXPECT_EQ(record_statuses(), (std::vector<std::string>{std::string("failed: ") + runs::LEFT_RUN_TEXT}));
  EXPECT_TRUE(fs::is_empty(home.app_data() / "run-journal")) << "the journal keeps a file after the runs ended";
}

// The system's stop request (SIGTERM, SIGINT, SIGHUP) ends every run through its stop before the
// program exits, its input still open.
TEST_F(RunJournalCrash, StopSignalsEndEveryRunBeforeTheProgramExits) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::size_t before = every_pid().size();
    DispatchSession session(env());
    ASSERT_TRUE(session.call(1, "start_remote_teleop", teleop("arm")).contains("ok"));
    ASSERT_TRUE(eventually([&] { return every_pid().size() == before + 3; }));
    EXPECT_EQ(session.stop_with(sig), 0);
    for (long pid : every_pid()) EXPECT_FALSE(pid_alive(pid)) << "pid " << pid << " outlived the program";
    EXPECT_TRUE(!fs::exists(home.app_data() / "run-journal") || fs::is_empty(home.app_data() / "run-journal"));
  }
  for (const auto& s : record_statuses()) EXPECT_NE(s.rfind("running", 0), 0u) << s;
}

// Kills at random moments around a start: whatever the moment, the next start leaves no process of
// the run alive and no record running.
TEST_F(RunJournalCrash, KillLoopAtRandomMomentsLeavesNothingRunning) {
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_ms(0, 600);
  constexpr int KILLS = 12;
  int inconsistent = 0;
  std::size_t left = 0;
  for (int i = 0; i < KILLS; ++i) {
    {
      DispatchSession session(env());
      session.send(1, "start_remote_teleop", teleop("arm" + std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));  // the random moment itself
      session.crash();
    }
    DispatchSession next(env());
    EXPECT_EQ(next.call(1, "get_app_mode", json::object()).value("ok", json()), false);
    for (long pid : every_pid()) left += pid_alive(pid) ? 1 : 0;
    next.finish();
  }
  for (const auto& s : record_statuses()) inconsistent += s.rfind("running", 0) == 0 ? 1 : 0;
  EXPECT_EQ(left, 0u) << "processes left after " << KILLS << " kills";
  EXPECT_EQ(inconsistent, 0) << "records left running after " << KILLS << " kills";
  std::cout << "kill loop: " << KILLS << " kills, " << inconsistent << " inconsistent states, " << left
            << " processes left\n";
}

// A recording or a rollout stopped gracefully completes its record only after its finishing step,
// which follows its program's exit: the program killed at each moment after that exit, its record
// not completed yet (another program holds the database meanwhile, so the completion waits), leaves
// the record to the next start, which completes it, so none stays running.
TEST_F(RunJournalCrash, AKillJustAfterAGracefulEndLeavesNoRecordRunning) {
  struct Kind {
    const char* name;
    const char *start, *stop, *log_event;
    std::function<json(const std::string&)> config;
  };
  const std::vector<Kind> kinds = {
      {"record", "start_remote_record", "stop_remote_record", "record-log",
       [](const std::string& nick) {
         return json{{"robot_id", "rid-1"},
                     {"nickname", nick},
                     {"remote_ip", nick},
                     {"left_arm_port", "/dev/ttyA"},
                     {"right_arm_port", "/dev/ttyB"},
                     {"keyboard", "keyboard"},
                     {"repo_id", "me/cubes"},
                     {"single_task", "pick"},
                     {"num_episodes", 5},
                     {"episode_time_s", 60},
                     {"reset_time_s", 10}};
       }},
      {"rollout", "start_remote_rollout", "stop_remote_rollout", "rollout-log",
       [](const std::string& nick) {
         return json{{"nickname", nick},
                     {"remote_ip", nick},
                     {"model_path", "owner/policy"},
                     {"task", "pick"},
                     {"duration", 3600}};
       }},
  };
  for (const auto& k : kinds) {
    for (int delay_ms : {0, 50, 150}) {
      const std::string nick = fmt::format("{}-{}", k.name, delay_ms);
      SCOPED_TRACE(nick);
      {
        DispatchSession first(env());
        ASSERT_TRUE(first.call(1, k.start, {{"config", k.config(nick)}}).contains("ok"));
        ASSERT_TRUE(first.wait_event(k.log_event, "[" + nick + "] after ready"));
        long pid = 0;
        ASSERT_TRUE(eventually([&] {
          for (const auto& c : read_json_lines(fake_log()))
            for (const auto& a : c["argv"])
              if (a == "--robot.remote_ip=" + nick) pid = c["pid"].get<long>();
          return pid > 0;
        }));
        SQLite::Database holder((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READWRITE);
        holder.exec("BEGIN EXCLUSIVE");
        first.send(2, k.stop, {{"nickname", nick}});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pid_alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(pid_alive(pid)) << "the run did not end at its stop";
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));  // the moment itself
        first.crash();
        holder.exec("ROLLBACK");
        ASSERT_EQ(record_statuses().back(), "running: ");
      }
      DispatchSession next(env());
      EXPECT_EQ(next.call(1, "get_app_mode", json::object()).value("ok", json()), false);
      next.finish();
      for (const auto& st : record_statuses()) EXPECT_NE(st.rfind("running", 0), 0u) << st;
      EXPECT_TRUE(fs::is_empty(home.app_data() / "run-journal")) << "the journal keeps a file after the runs ended";
    }
  }
}

}  // namespace
}  // namespace pelmor::test
