#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "command/run_kinds.hpp"
#include "integration/remote_harness.hpp"
#include "support/database_answers.hpp"
#include "support/files.hpp"
#include "support/secret_spellings.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class RemoteRuns : public ::testing::Test {
 protected:
  void SetUp() override { write_fake_runtime(home.root(), home.app_data()); }

  fs::path project() const { return home.root() / "project"; }
  fs::path runtime() const { return project() / "modules" / "lerobot-pelmor"; }
  fs::path run_dir() const { return home.root() / "run"; }
  fs::path uv_path() const { return home.app_data() / "bin" / "uv"; }
  fs::path fake_log() const { return home.root() / "fake-uv.log"; }
  fs::path private_dir() const { return run_dir() / "pelmor-studio"; }
  fs::path key_file(const std::string& n) const { return private_dir() / ("tandrell-keyboard-" + n + ".json"); }
  fs::path stop_file(const std::string& n) const { return private_dir() / ("pelmor-studio-rollout-" + n + ".stop"); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home().string()},           {"XDG_DATA_HOME", home.data_home().string()},
            {"XDG_RUNTIME_DIR", run_dir().string()},  {"TANDRELL_PROJECT_ROOT", project().string()},
            {"FAKE_UV_LOG", fake_log().string()},     {"PYTHONUNBUFFERED", "0"},
            {"PELMOR_EXIT_WATCH_DELAY_S", "0"},       {"PELMOR_EXIT_WATCH_POLL_MS", "200"},
            {"PELMOR_RECORD_STOP_WINDOW_MS", "1500"}, {"PELMOR_ROLLOUT_STOP_WINDOW_MS", "1500"},
            {"PELMOR_DISPATCH_DRAIN_SECONDS", "5"},   {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  }

  // The fake uv's record of the run whose address is `ip`.
  json fake_call(const std::string& ip) {
    json found;
    eventually([&] {
      for (const auto& c : read_json_lines(fake_log())) {
        for (const auto& a : c["argv"]) {
          if (a == "--robot.remote_ip=" + ip) {
            found = c;
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }

  bool run_gone(const json& call) {
    return eventually([&] {
      return !pid_alive(call.value("pid", 0L)) &&
             (call["grandchild"].is_null() || !pid_alive(call["grandchild"].get<long>()));
    });
  }

  std::vector<std::string> run_log(const std::string& kind) {
    std::vector<std::string> out;
    std::ifstream in(project() / "logs" / (kind + ".log"));
    std::string line;
    while (std::getline(in, line)) {
      // "YYYY-MM-DD HH:MM:SS.mmm " then the tagged message
      out.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    return out;
  }

  // status and exit code of the command-log record whose command names `ip`.
  std::optional<std::pair<std::string, std::optional<int>>> command_log(const std::string& ip) {
    std::optional<std::pair<std::string, std::optional<int>>> out;
    try {
      SQLite::Database db((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(db, "SELECT status, exit_code FROM command_log WHERE command LIKE ?");
      q.bind(1, "%--robot.remote_ip=" + ip + " %");
      if (q.executeStep()) {
        std::optional<int> code;
        if (!q.getColumn(1).isNull()) code = q.getColumn(1).getInt();
        out.emplace(q.getColumn(0).getString(), code);
      }
    } catch (const std::exception&) {
    }
    return out;
  }

  bool completed_with(const std::string& ip, const std::string& status, std::optional<int> code) {
    return eventually([&] {
      auto r = command_log(ip);
      return r && r->first == status && r->second == code;
    });
  }

  static std::vector<std::string> of(const std::vector<json>& events, const std::string& nickname) {
    std::vector<std::string> out;
    const std::string prefix = "[" + nickname + "] ";
    for (const auto& e : events) {
      if (e.is_string() && e.get<std::string>().rfind(prefix, 0) == 0)
        out.push_back(e.get<std::string>().substr(prefix.size()));
    }
    return out;
  }

  TempHome home;
};

json teleop_config(const std::string& nick, const std::string& ip) {
  return {
      {"nickname", nick},       {"remote_ip", ip}, {"left_arm_port", " /dev/ttyA "}, {"right_arm_port", "/dev/ttyB"},
      {"keyboard", "keyboard"}, {"fps", 30}};
}
json record_config(const std::string& nick, const std::string& ip) {
  return {{"robot_id", "rid-1"},
          {"nickname", nick},
          {"remote_ip", ip},
          {"left_arm_port", "/dev/ttyA"},
          {"right_arm_port", "/dev/ttyB"},
          {"keyboard", "keyboard"},
          {"repo_id", "me/cubes"},
          {"single_task", " pick the cube "},
          {"num_episodes", 5},
          {"episode_time_s", 60},
          {"reset_time_s", 12.5}};
}
json replay_config(const std::string& nick, const std::string& ip) {
  return {{"nickname", nick}, {"remote_ip", ip}, {"repo_id", "pelmor-studio/cubes"},
          {"root", nullptr},  {"episode", 0},    {"fps", 30}};
}
json rollout_config(const std::string& nick, const std::string& ip) {
  return {{"nickname", nick}, {"remote_ip", ip}, {"model_path", "owner/policy"}, {"task", "pick"}, {"duration", 3600}};
}
json inference_config(const std::string& nick, const std::string& ip) {
  return {{"nickname", nick}, {"remote_ip", ip},       {"model_path", "owner/policy"},       {"single_task", "pick"},
          {"fps", 15},        {"display_data", false}, {"display_compressed_images", false}, {"episode_time_s", 30}};
}

TEST_F(RemoteRuns, TeleoperationRunsReportsAndEnds) {
  DispatchSession s(env());
  EXPECT_EQ(s.call(1, "start_remote_teleop", {{"config", teleop_config("my bot#1", "grandchild")}})["ok"],
            "Remote teleop command started successfully for nickname: my bot#1");
  ASSERT_TRUE(s.wait_event("teleop-log", "[my bot#1] after ready"));
  const std::string key = key_file("my_bot_1").string();
  const Strings argv = {"run",
                        "--no-sync",
                        "lerobot-teleoperate",
                        "--robot.type=tandrell_client",
                        "--robot.id=tandrell",
                        "--robot.remote_ip=grandchild",
                        "--teleop.type=bi_tandrell_leader",
                        "--teleop.id=tandrell_leader",
                        "--teleop.left_arm_port=/dev/ttyA",
                        "--teleop.right_arm_port=/dev/ttyB",
                        "--teleop_keyboard.type=keyboard",
                        "--teleop_keyboard.id=keyboard",
                        "--teleop_keyboard.input_state_path=" + key,
                        "--fps=30",
                        "--display_data=false"};
  std::string command = "uv";
  for (const auto& a : argv) command += " " + a;
  const json call = fake_call("grandchild");
  EXPECT_EQ(call["argv"].get<Strings>(), argv);
  EXPECT_EQ(call["cwd"], runtime().string());
  EXPECT_EQ(call["env"]["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(call["env"]["VIRTUAL_ENV"], (runtime() / ".venv").string());
  const std::string start =
      "Starting remote teleop: nickname=my bot#1, remote_ip=grandchild, left_arm_port= /dev/ttyA , "
      "right_arm_port=/dev/ttyB, keyboard=keyboard, fps=30";
  EXPECT_EQ(of(s.events("teleop-log"), "my bot#1"),
            (Strings{start, "Command: " + command, "starting lerobot-teleoperate", "  warming up",
                     "Teleop ready: control loop is running.", "after ready"}));
  const Strings teleop_log = {"[teleop] " + start, "[teleop] Command: " + command,
                              "[teleop] starting lerobot-teleoperate", "[teleop]   warming up", "[teleop] after ready"};
  EXPECT_TRUE(eventually([&] { return run_log("teleop") == teleop_log; }))
      << ::testing::PrintToString(run_log("teleop"));

  EXPECT_EQ(s.call(2, "set_remote_teleop_keys", {{"nickname", "my bot#1"}, {"keys", {"w", "space"}}})["ok"], nullptr);
  std::ifstream keys(key);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(keys)), {}), R"(["w","space"])");

  EXPECT_EQ(s.call(3, "stop_remote_teleop", {{"nickname", "my bot#1"}})["ok"],
            "Teleop command stop sent for nickname: my bot#1");
  EXPECT_TRUE(run_gone(call));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_EQ(s.call(4, "stop_remote_teleop", {{"nickname", "my bot#1"}})["ok"],
            "Teleop process not found. Stop command sent for nickname: my bot#1");

  // A run that ends by itself is reported with its real code and completed in the command log.
  s.send(5, "start_remote_teleop", {{"config", teleop_config("solo", "exit=4")}});
  EXPECT_TRUE(s.wait_event("teleop-process-shutdown", {{"exit_code", 4},
                                                       {"message", "Teleop process died unexpectedly"},
                                                       {"nickname", "solo"},
                                                       {"reason", "exited with code 4"},
                                                       {"signal", nullptr}}));
  EXPECT_TRUE(s.wait_event("teleop-log", "[solo] Teleop process terminated (code=Some(4), signal=None)"));
  EXPECT_TRUE(completed_with("exit=4", "failed", 4));
  EXPECT_TRUE(completed_with("grandchild", "success", std::nullopt));
  // The stopped run never reported a death.
  for (const auto& e : s.events("teleop-process-shutdown")) EXPECT_EQ(e["nickname"], "solo");
}

// A run killed from outside ends at once for the page, whatever the exit watch's timing would have
// waited (its overrides are left out here): the end comes from the child's own exit status, as a
// crash with its signal, and its record is completed as failed.
TEST_F(RemoteRuns, AKilledRunOfEveryKindIsReportedAtOnceAsACrash) {
  auto e = env();
  e.erase("PELMOR_EXIT_WATCH_DELAY_S");
  e.erase("PELMOR_EXIT_WATCH_POLL_MS");
  DispatchSession s(e);
  struct Case {
    const char* start;
    json config;
    const char* log;
    const char* event;
    const char* message;
  };
  const Case cases[] = {
      {"start_remote_teleop", teleop_config("k1", "kill-teleop"), "teleop-log", "teleop-process-shutdown",
       "Teleop process died unexpectedly"},
      {"start_remote_record", record_config("k2", "kill-record"), "record-log", "record-process-shutdown",
       "Record process died unexpectedly"},
      {"start_remote_replay", replay_config("k3", "kill-replay"), "replay-log", "replay-process-shutdown",
       "Replay process exited"},
      {"start_remote_rollout", rollout_config("k4", "kill-rollout"), "rollout-log", "rollout-process-shutdown",
       "Rollout process died unexpectedly"},
      {"start_remote_inference", inference_config("k5", "kill-inference"), "inference-log",
       "inference-process-shutdown", "Inference process died unexpectedly"},
  };
  int id = 1;
  for (const auto& c : cases) {
    const std::string nick = c.config["nickname"], ip = c.config["remote_ip"];
    ASSERT_TRUE(s.call(id++, c.start, {{"config", c.config}}).contains("ok")) << c.start;
    ASSERT_TRUE(s.wait_event(c.log, "[" + nick + "] after ready")) << c.start;
    ASSERT_EQ(::kill(fake_call(ip)["pid"].get<pid_t>(), SIGKILL), 0) << c.start;
    EXPECT_TRUE(s.wait_event(c.event,
                             {{"exit_code", nullptr},
                              {"message", c.message},
                              {"nickname", nick},
                              {"reason", "ended by signal 9 (SIGKILL)"},
                              {"signal", 9}},
                             1s))
        << c.start;
    EXPECT_TRUE(completed_with(ip, "failed", std::nullopt)) << c.start;
    EXPECT_EQ(s.events(c.event).size(), 1u) << c.start;
  }
}

TEST_F(RemoteRuns, RecordingStopsGracefullyOrByForce) {
  DispatchSession s(env());
  EXPECT_EQ(s.call(1, "start_remote_record", {{"config", record_config("bot", "grandchild")}})["ok"],
            "Recording command started successfully for nickname: bot");
  EXPECT_EQ(s.call(2, "start_remote_record", {{"config", record_config("arm", "ignore,grandchild")}})["ok"],
            "Recording command started successfully for nickname: arm");
  s.send(3, "start_remote_record", {{"config", record_config("solo", "exit=5")}});
  ASSERT_TRUE(s.wait_event("record-log", "[bot] after ready"));
  ASSERT_TRUE(s.wait_event("record-log", "[arm] after ready"));
  const json bot = fake_call("grandchild"), arm = fake_call("ignore,grandchild");
  const Strings argv = {"run",
                        "--no-sync",
                        "lerobot-record",
                        "--robot.type=tandrell_client",
                        "--robot.id=tandrell",
                        "--robot.remote_ip=grandchild",
                        "--teleop.type=bi_tandrell_leader",
                        "--teleop.id=tandrell_leader",
                        "--teleop.left_arm_port=/dev/ttyA",
                        "--teleop.right_arm_port=/dev/ttyB",
                        "--teleop_keyboard.type=keyboard",
                        "--teleop_keyboard.id=keyboard",
                        "--teleop_keyboard.input_state_path=" + key_file("bot").string(),
                        "--dataset.repo_id=me/cubes",
                        "--dataset.num_episodes=5",
                        "--dataset.episode_time_s=60",
                        "--dataset.reset_time_s=12.5",
                        "--dataset.single_task=pick the cube",
                        "--dataset.fps=30",
                        "--display_data=false",
                        "--dataset.push_to_hub=false"};
  EXPECT_EQ(bot["argv"].get<Strings>(), argv);
  const std::string start =
      "Starting remote record: nickname=bot, remote_ip=grandchild, repo_id=me/cubes, num_episodes=5, "
      "episode_time_s=60, "
      "reset_time_s=12.5";
  // The marker comes on standard error: the ready message is sent right before it.
  const auto first = of(s.events("record-log"), "bot");
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], start);
  const auto ready = std::find(first.begin(), first.end(), "Recording ready: capture loop is running.");
  ASSERT_NE(ready, first.end());
  EXPECT_EQ(*(ready + 1), "Recording episode 0");
  for (const char* l : {"starting lerobot-record", "  warming up", "after ready"}) {
    EXPECT_NE(std::find(first.begin(), first.end(), l), first.end()) << l;
  }

  EXPECT_EQ(s.call(4, "stop_remote_record", {{"nickname", "bot"}})["ok"],
            "Record command stop requested for nickname: bot");
  EXPECT_EQ(s.call(5, "stop_remote_record", {{"nickname", "arm"}})["ok"],
            "Record command stop requested for nickname: arm");
  EXPECT_EQ(s.call(6, "stop_remote_record", {{"nickname", "bot"}})["ok"],
            "Record process not found. Stop command sent for nickname: bot");
  // The program that ignored the request was forced: the page must not report it as saved.
  ASSERT_TRUE(s.wait_event("record-process-finalized", {{"forced", false}, {"nickname", "bot"}}));
  ASSERT_TRUE(s.wait_event("record-process-finalized", {{"forced", true}, {"nickname", "arm"}}));
  // The graceful stop saved; its exit 0 after the ready line goes to the hand-off.
  auto bot_lines = of(s.events("record-log"), "bot");
  auto at = [&](const Strings& v, const std::string& t) { return std::find(v.begin(), v.end(), t) - v.begin(); };
  EXPECT_LT(at(bot_lines, "Stopping recording and finalizing captured data..."), at(bot_lines, "saving episode"));
  EXPECT_TRUE(s.wait_event("record-log", "[bot] Record process terminated (code=Some(0), signal=None)"));
  EXPECT_LT(at(bot_lines, "Recording stopped and captured data is saved."), static_cast<long>(bot_lines.size()));
  // No upload module in this project: the hand-off says why nothing was queued, in words on screen
  // and with the folder it looked in in the run log file.
  EXPECT_TRUE(s.wait_event("record-log",
                           "[bot] Completed dataset was not queued: the LeRobot Dataset Sync module is not installed"));
  // The forced stop is never reported as saved.
  const auto arm_lines = of(s.events("record-log"), "arm");
  EXPECT_NE(std::find(arm_lines.begin(), arm_lines.end(), "Recording stopped before dataset finalization completed."),
            arm_lines.end());
  EXPECT_TRUE(s.wait_event("record-log", "[arm] Record process terminated (code=None, signal=Some(9))"));
  EXPECT_EQ(std::count(arm_lines.begin(), arm_lines.end(), "Recording stopped and captured data is saved."), 0);
  const auto log = run_log("record");
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "[record] [bot] Completed dataset was not queued: LeRobot Dataset Sync module is unavailable at " +
                    (project() / "modules" / "lerobot-dataset-sync").string()),
      log.end());
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "[record] Recording did not finish finalizing within 30 seconds; forcing its process tree to stop."),
      log.end());
  EXPECT_TRUE(run_gone(bot));
  EXPECT_TRUE(run_gone(arm));
  EXPECT_FALSE(fs::exists(key_file("bot")));

  EXPECT_TRUE(s.wait_event("record-process-shutdown", {{"exit_code", 5},
                                                       {"message", "Record process died unexpectedly"},
                                                       {"nickname", "solo"},
                                                       {"reason", "exited with code 5"},
                                                       {"signal", nullptr}}));
  EXPECT_TRUE(completed_with("exit=5", "failed", 5));
}

TEST_F(RemoteRuns, ReplayEndsByItselfOrIsStopped) {
  DispatchSession s(env());
  EXPECT_EQ(s.call(1, "start_remote_replay", {{"config", replay_config("bot", "exit=2")}})["ok"],
            "Dataset replay started for nickname: bot");
  ASSERT_TRUE(s.wait_event("replay-process-shutdown", {{"exit_code", 2},
                                                       {"message", "Replay process exited"},
                                                       {"nickname", "bot"},
                                                       {"reason", "exited with code 2"},
                                                       {"signal", nullptr}}));
  // The end's log line may come just after the end event.
  ASSERT_TRUE(s.wait_event("replay-log", "[bot] Replay process terminated (code=Some(2), signal=None)"));
  EXPECT_EQ(fake_call("exit=2")["argv"].get<Strings>(),
            (Strings{"run", "--no-sync", "lerobot-replay", "--robot.type=tandrell_client", "--robot.id=tandrell",
                     "--robot.remote_ip=exit=2", "--dataset.repo_id=pelmor-studio/cubes", "--dataset.episode=0",
                     "--dataset.fps=30", "--play_sounds=true"}));
  EXPECT_EQ(
      of(s.events("replay-log"), "bot"),
      (Strings{
          "Starting dataset replay: nickname=bot, remote_ip=exit=2, repo_id=pelmor-studio/cubes, episode=0, fps=30",
          "starting lerobot-replay", "  warming up", "Replay ready: action loop is running.", "Replaying episode 0",
          "after ready", "Replay process terminated (code=Some(2), signal=None)"}));
  EXPECT_TRUE(completed_with("exit=2", "failed", 2));

  EXPECT_EQ(s.call(2, "start_remote_replay", {{"config", replay_config("bot", "grandchild")}})["ok"],
            "Dataset replay started for nickname: bot");
  ASSERT_TRUE(s.wait_event("replay-log", "[bot] Replay ready: action loop is running."));
  const json call = fake_call("grandchild");
  EXPECT_EQ(s.call(3, "stop_remote_replay", {{"nickname", "bot"}})["ok"],
            "Dataset replay stop requested for nickname: bot");
  EXPECT_TRUE(s.wait_event("replay-log", "[bot] Stopping dataset replay..."));
  EXPECT_TRUE(run_gone(call));
  EXPECT_EQ(s.call(4, "stop_remote_replay", {{"nickname", "bot"}})["ok"], "No active dataset replay for nickname: bot");
  EXPECT_TRUE(completed_with("grandchild", "success", std::nullopt));
  // Only the run that ended by itself reported an end.
  EXPECT_EQ(s.events("replay-process-shutdown").size(), 1u);
}

TEST_F(RemoteRuns, RolloutStopsThroughItsStopFileOrByForce) {
  DispatchSession s(env());
  EXPECT_EQ(s.call(1, "start_remote_rollout", {{"config", rollout_config("@Lab Bot", "grandchild")}})["ok"],
            "Rollout command started successfully for nickname: @Lab Bot");
  EXPECT_EQ(s.call(2, "start_remote_rollout", {{"config", rollout_config("arm", "ignore")}})["ok"],
            "Rollout command started successfully for nickname: arm");
  s.send(3, "start_remote_rollout", {{"config", rollout_config("solo", "exit=6")}});
  ASSERT_TRUE(s.wait_event("rollout-log", "[@Lab Bot] Rollout ready: control loop is running."));
  ASSERT_TRUE(s.wait_event("rollout-log", "[arm] Rollout ready: control loop is running."));
  const json bot = fake_call("grandchild"), arm = fake_call("ignore");
  EXPECT_EQ(
      bot["argv"].get<Strings>(),
      (Strings{"run", "--no-sync", "lerobot-rollout", "--strategy.type=episodic",
               "--dataset.repo_id=pelmor-studio/rollout_lab-bot", "--dataset.num_episodes=1",
               "--dataset.episode_time_s=3600", "--dataset.single_task=pick", "--dataset.push_to_hub=false",
               "--dataset.streaming_encoding=true", "--shutdown_event_path=" + stop_file("lab-bot").string(),
               "--policy.path=owner/policy", "--robot.type=tandrell_client", "--robot.id=tandrell",
               "--robot.remote_ip=grandchild", "--task=pick", "--display_data=false", "--duration=3600", "--fps=30"}));
  ASSERT_TRUE(s.wait_event("rollout-log", "[@Lab Bot] after ready"));
  EXPECT_EQ(
      of(s.events("rollout-log"), "@Lab Bot"),
      (Strings{"Starting rollout: nickname=@Lab Bot, remote_ip=grandchild, model_path=owner/policy, duration=3600, "
               "task=pick, recording=true",
               "starting lerobot-rollout", "  warming up", "Rollout ready: control loop is running.",
               "Rollout setup complete, starting rollout", "after ready"}));

  EXPECT_EQ(s.call(4, "stop_remote_rollout", {{"nickname", "@Lab Bot"}})["ok"],
            "Rollout command stop sent for nickname: @Lab Bot");
  EXPECT_EQ(s.call(5, "stop_remote_rollout", {{"nickname", "arm"}})["ok"],
            "Rollout command stop sent for nickname: arm");
  EXPECT_EQ(s.call(6, "stop_remote_rollout", {{"nickname", "ghost"}})["err"],
            "Rollout process not found for nickname: ghost");
  ASSERT_TRUE(s.wait_event("rollout-process-finalized", {{"forced", false}, {"nickname", "@Lab Bot"}}));
  ASSERT_TRUE(s.wait_event("rollout-process-finalized", {{"forced", true}, {"nickname", "arm"}}));
  EXPECT_TRUE(s.wait_event("rollout-log", "[@Lab Bot] Rollout stopped and recorded data is saved."));
  EXPECT_TRUE(s.wait_event("rollout-log", "[arm] Rollout stopped before dataset finalization completed."));
  EXPECT_TRUE(run_gone(bot));
  EXPECT_TRUE(run_gone(arm));
  EXPECT_FALSE(fs::exists(stop_file("lab-bot")));
  EXPECT_FALSE(fs::exists(stop_file("arm")));

  EXPECT_TRUE(s.wait_event("rollout-process-shutdown", {{"exit_code", 6},
                                                        {"message", "Rollout process died unexpectedly"},
                                                        {"nickname", "solo"},
                                                        {"reason", "exited with code 6"},
                                                        {"signal", nullptr}}));
  EXPECT_TRUE(completed_with("exit=6", "failed", 6));
}

TEST_F(RemoteRuns, InferenceEndsItsWholeGroupWhenStopped) {
  DispatchSession s(env());
  EXPECT_EQ(s.call(1, "start_remote_inference", {{"config", inference_config("bot", "grandchild")}})["ok"],
            "Inference command started successfully for nickname: bot");
  ASSERT_TRUE(s.wait_event("inference-log", "[bot] after ready"));
  const json call = fake_call("grandchild");
  EXPECT_EQ(call["argv"].get<Strings>(),
            (Strings{"run", "--no-sync", "lerobot-rollout", "--strategy.type=base", "--policy.path=owner/policy",
                     "--robot.type=tandrell_client", "--robot.id=tandrell", "--robot.remote_ip=grandchild",
                     "--task=pick", "--fps=15", "--duration=30", "--display_data=false"}));
  EXPECT_EQ(call["env"]["PYTHONUNBUFFERED"], "0");
  EXPECT_EQ(
      of(s.events("inference-log"), "bot"),
      (Strings{"Starting inference: nickname=bot, remote_ip=grandchild, model_path=owner/policy, task=pick, fps=15, "
               "duration=Some(30.0)",
               "starting lerobot-rollout", "  warming up", "after ready"}));
  EXPECT_EQ(s.call(2, "stop_remote_inference", {{"nickname", "bot"}})["ok"],
            "Inference command stop sent for nickname: bot");
  EXPECT_TRUE(run_gone(call));
  EXPECT_EQ(s.call(3, "stop_remote_inference", {{"nickname", "bot"}})["ok"],
            "Inference process not found. Stop command sent for nickname: bot");

  s.send(4, "start_remote_inference", {{"config", inference_config("solo", "badbytes,exit=3")}});
  EXPECT_TRUE(s.wait_event("inference-log", "[solo] bad \xEF\xBF\xBD byte"));
  EXPECT_TRUE(s.wait_event("inference-process-shutdown", {{"exit_code", 3},
                                                          {"message", "Inference process died unexpectedly"},
                                                          {"nickname", "solo"},
                                                          {"reason", "exited with code 3"},
                                                          {"signal", nullptr}}));
  EXPECT_TRUE(completed_with("badbytes,exit=3", "failed", 3));
}

// A chatty run: every line reaches the events and the run log once, in order, through the size
// rotation; each event line is exactly what the JSON writer makes of it, and each run-log line what
// the one-line log writer makes of it, whatever bytes the child printed.
TEST_F(RemoteRuns, AChattyRunReachesEventsAndTheRunLogLineForLine) {
  constexpr int LINES = 3000;
  constexpr std::uintmax_t LIMIT = 20000;
  auto e = env();
  e["TANDRELL_LOG_MAX_BYTES"] = std::to_string(LIMIT);
  e["TANDRELL_LOG_MAX_FILES"] = "50";
  DispatchSession s(e);
  const std::string ip = "tricky,lines=" + std::to_string(LINES) + ",exit=0";
  EXPECT_EQ(s.call(1, "start_remote_inference", {{"config", inference_config("chat", ip)}})["ok"],
            "Inference command started successfully for nickname: chat");
  const std::string end = "Inference process terminated (code=Some(0), signal=None)";
  ASSERT_TRUE(s.wait_event("inference-log", "[chat] " + end, 60s));

  std::size_t event_lines = 0;
  for (const auto& raw : s.stdout_lines()) {
    const json line = json::parse(raw, nullptr, false);
    if (!line.is_object() || line.value("event", "") != "inference-log") continue;
    ++event_lines;
    EXPECT_EQ(raw, line.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  const Strings events = of(s.events("inference-log"), "chat");
  EXPECT_EQ(event_lines, events.size());
  Strings numbered;
  for (const auto& t : events) {
    if (t.rfind("line ", 0) == 0) numbered.push_back(t);
  }
  ASSERT_EQ(numbered.size(), static_cast<std::size_t>(LINES));
  for (int i = 0; i < LINES; ++i) EXPECT_EQ(numbered[static_cast<std::size_t>(i)], "line " + std::to_string(i));
  EXPECT_EQ(events.back(), end);
  const auto at = [&](const std::string& t) { return std::find(events.begin(), events.end(), t) - events.begin(); };
  EXPECT_LT(at("quote \" and back \\ slash"), at("line 0"));
  EXPECT_LT(at("line " + std::to_string(LINES - 1)), at("after ready"));
  EXPECT_NE(at(std::string("tab\there bell\x07 esc\x1b[0m del\x7f nul\0 end", 36)),
            static_cast<std::ptrdiff_t>(events.size()));
  EXPECT_NE(at("\r in \r the middle"), static_cast<std::ptrdiff_t>(events.size()));

  // The run log, oldest copy first: the same lines, each copy cut at the line that reached the limit.
  const fs::path log = project() / "logs" / "inference.log";
  std::vector<fs::path> files;
  for (int n = 50; n >= 1; --n) {
    const fs::path copy = log.string() + "." + std::to_string(n);
    if (fs::exists(copy)) files.push_back(copy);
  }
  EXPECT_GE(files.size(), 5u);
  files.push_back(log);
  Strings logged;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line)) {
      ASSERT_GT(line.size(), 24u);
      logged.push_back(line.substr(24));
      last = line;
    }
    if (f != log) {
      EXPECT_GE(fs::file_size(f), LIMIT) << f;
      EXPECT_LT(fs::file_size(f) - last.size() - 1, LIMIT) << f;
    }
  }
  // The command line is logged, not sent.
  ASSERT_GT(logged.size(), 1u);
  EXPECT_EQ(logged[1].rfind("[inference] Command: uv run ", 0), 0u) << logged[1];
  logged.erase(logged.begin() + 1);
  // Each written as every run-log line is, its control characters escaped.
  Strings want;
  for (const auto& t : events) want.push_back("[inference] " + escape_controls(t));
  EXPECT_EQ(logged, want);
}

// Calls written ahead while a chatty run prints: the answers held for the burst and the run's lines
// share one output, every line whole, the answers in call order and the run's lines in theirs.
TEST_F(RemoteRuns, CallsWrittenAheadDuringAChattyRunKeepEveryLineWholeAndInOrder) {
  constexpr int LINES = 20000;
  constexpr int LAST = 2001;  // the start, then a burst of quick calls
  DispatchSession s(env());
  const std::string ip = "lines=" + std::to_string(LINES) + ",exit=0";
  EXPECT_EQ(s.call(1, "start_remote_inference", {{"config", inference_config("chat", ip)}})["ok"],
            "Inference command started successfully for nickname: chat");
  std::string burst;
  for (int id = 2; id <= LAST; ++id)
    burst += json{{"id", id}, {"cmd", "get_pi_username"}, {"args", json::object()}, {"async", true}}.dump() + "\n";
  s.send_text(burst);
  ASSERT_TRUE(s.wait_event("inference-log", "[chat] Inference process terminated (code=Some(0), signal=None)", 60s));
  ASSERT_EQ(s.answer(LAST)["ok"], "unknown");

  std::vector<int> ids;
  Strings numbered;
  for (const auto& raw : s.stdout_lines()) {
    if (!raw.starts_with('{')) continue;  // the start-up lines
    const json line = json::parse(raw, nullptr, false);
    ASSERT_TRUE(line.is_object()) << raw;
    if (line.contains("id")) ids.push_back(line["id"].get<int>());
    const std::string text = line.value("payload", json()).is_string() ? line["payload"].get<std::string>() : "";
    if (text.starts_with("[chat] line ")) numbered.push_back(text.substr(7));
  }
  std::vector<int> want_ids(LAST);
  for (int i = 0; i < LAST; ++i) want_ids[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(ids, want_ids);
  Strings want_lines;
  for (int i = 0; i < LINES; ++i) want_lines.push_back("line " + std::to_string(i));
  EXPECT_EQ(numbered, want_lines);
}

TEST_F(RemoteRuns, RefusalsAndKeyCommands) {
  DispatchSession s(env());
  auto bad = teleop_config("bot", "x");
  bad["fps"] = 0;
  EXPECT_EQ(s.call(1, "start_remote_teleop", {{"config", bad}})["err"], "Teleoperation requires FPS greater than 0.");
  EXPECT_EQ(s.call(2, "start_remote_teleop", {{"config", teleop_config("bot", std::string("10.0.0.1\0x", 10))}})["err"],
            "The request field `remote_ip` must not contain a NUL character.");
  auto missing = record_config("bot", "x");
  missing.erase("repo_id");
  EXPECT_EQ(s.call(3, "start_remote_record", {{"config", missing}})["err"],
            "invalid args `config` for command `start_remote_record`: missing field `repo_id`");
  auto windows = rollout_config("bot", "x");
  windows["model_path"] = "a\\b";
  EXPECT_EQ(s.call(4, "start_remote_rollout", {{"config", windows}})["err"],
            "The selected model uses a relative Windows path: a\\b. Rollout requires the absolute local model path.");

  // Two nicknames that name one key-state file cannot run at once.
  EXPECT_EQ(s.call(5, "start_remote_teleop", {{"config", teleop_config("arm-1", "grandchild")}})["ok"],
            "Remote teleop command started successfully for nickname: arm-1");
  ASSERT_TRUE(s.wait_event("teleop-log", "[arm-1] after ready"));
  const std::string clash = s.call(6, "start_remote_record", {{"config", record_config("arm 1", "x")}})["err"];
  EXPECT_EQ(clash, "Robot \"arm-1\" is already running with the same key-state file (" + key_file("arm_1").string() +
                       "). Stop that run or give one of the robots a more distinct nickname.");
  EXPECT_EQ(s.call(7, "stop_remote_teleop", {{"nickname", "arm-1"}})["ok"],
            "Teleop command stop sent for nickname: arm-1");
  EXPECT_TRUE(run_gone(fake_call("grandchild")));

  EXPECT_EQ(s.call(8, "stop_remote_record", {{"nickname", "ghost"}})["ok"],
            "Record process not found. Stop command sent for nickname: ghost");
  EXPECT_EQ(s.call(9, "stop_remote_inference", {{}})["err"],
            "invalid args `nickname` for command `stop_remote_inference`: command stop_remote_inference missing "
            "required key nickname");
  EXPECT_EQ(s.call(10, "set_remote_teleop_keys", {{"nickname", "nobody"}, {"keys", json::array()}})["ok"], nullptr);
  EXPECT_TRUE(fs::exists(key_file("nobody")));
  EXPECT_EQ(s.call(11, "discover_replay_datasets", json::object())["ok"], json::array());
}

// The command answers from what it kept while nothing changed, and every change shows in the next
// answer: a dataset added, its meta/info.json rewritten, the dataset removed.
TEST_F(RemoteRuns, TheReplayDatasetAnswerFollowsEveryChange) {
  const fs::path root = home.home() / ".cache" / "huggingface" / "lerobot" / "pelmor-studio";
  fs::create_directories(root);
  DispatchSession s(env());
  int id = 0;
  const auto episodes = [&] {
    json out = json::array();
    const json answer = s.call(++id, "discover_replay_datasets", json::object());
    EXPECT_TRUE(answer.contains("ok")) << answer;
    for (const auto& d : answer.value("ok", json::array())) out.push_back(json::array({d["name"], d["totalEpisodes"]}));
    return out;
  };
  EXPECT_EQ(episodes(), json::array());
  EXPECT_EQ(episodes(), json::array());
  const fs::path info = root / "cubes" / "meta" / "info.json";
  fs::create_directories(info.parent_path());
  std::ofstream(info) << R"({"total_episodes":2,"total_frames":60})";
  EXPECT_TRUE(eventually([&] { return episodes() == json::array({{"cubes", 2}}); }));
  EXPECT_EQ(episodes(), json::array({{"cubes", 2}}));
  std::ofstream(info) << R"({"total_episodes":5,"total_frames":150})";
  EXPECT_TRUE(eventually([&] { return episodes() == json::array({{"cubes", 5}}); }));
  fs::remove_all(root / "cubes");
  EXPECT_TRUE(eventually([&] { return episodes() == json::array(); }));
}

TEST_F(RemoteRuns, ASecondStartReplacesTheRunningOne) {
  DispatchSession s(env());
  EXPECT_EQ(s.call(1, "start_remote_teleop", {{"config", teleop_config("bot", "grandchild")}})["ok"],
            "Remote teleop command started successfully for nickname: bot");
  ASSERT_TRUE(s.wait_event("teleop-log", "[bot] after ready"));
  const json first = fake_call("grandchild");
  EXPECT_EQ(s.call(2, "start_remote_teleop", {{"config", teleop_config("bot", "grandchild,second")}})["ok"],
            "Remote teleop command started successfully for nickname: bot");
  EXPECT_TRUE(run_gone(first));
  ASSERT_TRUE(s.wait_event("teleop-log", "[bot] after ready"));
  const json second = fake_call("grandchild,second");
  EXPECT_TRUE(pid_alive(second["pid"].get<long>()));
  std::ifstream keys(key_file("bot"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(keys)), {}), "[]");

  // A replay is replaced without the pause; the old one is ended by its watchdog.
  EXPECT_EQ(s.call(3, "start_remote_replay", {{"config", replay_config("rp", "r1,grandchild")}})["ok"],
            "Dataset replay started for nickname: rp");
  ASSERT_TRUE(s.wait_event("replay-log", "[rp] after ready"));
  const json r1 = fake_call("r1,grandchild");
  EXPECT_EQ(s.call(4, "start_remote_replay", {{"config", replay_config("rp", "r2")}})["ok"],
            "Dataset replay started for nickname: rp");
  EXPECT_TRUE(run_gone(r1));
  const auto lines = of(s.events("replay-log"), "rp");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stopping dataset replay..."), lines.end());

  // A replaced recording and rollout get to finish through their key-state and stop files first.
  EXPECT_EQ(s.call(8, "start_remote_record", {{"config", record_config("rec", "rec1")}})["ok"],
            "Recording command started successfully for nickname: rec");
  EXPECT_EQ(s.call(9, "start_remote_rollout", {{"config", rollout_config("ro", "ro1")}})["ok"],
            "Rollout command started successfully for nickname: ro");
  ASSERT_TRUE(s.wait_event("record-log", "[rec] after ready"));
  ASSERT_TRUE(s.wait_event("rollout-log", "[ro] after ready"));
  EXPECT_EQ(s.call(10, "start_remote_record", {{"config", record_config("rec", "rec2")}})["ok"],
            "Recording command started successfully for nickname: rec");
  EXPECT_EQ(s.call(11, "start_remote_rollout", {{"config", rollout_config("ro", "ro2")}})["ok"],
            "Rollout command started successfully for nickname: ro");
  EXPECT_TRUE(s.wait_event("record-log", "[rec] Recording stopped and captured data is saved."));
  EXPECT_TRUE(s.wait_event("rollout-process-finalized", {{"forced", false}, {"nickname", "ro"}}));
  const auto rec_lines = of(s.events("record-log"), "rec");
  EXPECT_NE(std::find(rec_lines.begin(), rec_lines.end(), "saving episode"), rec_lines.end());
  EXPECT_TRUE(pid_alive(fake_call("rec2")["pid"].get<long>()));
  EXPECT_TRUE(pid_alive(fake_call("ro2")["pid"].get<long>()));
  EXPECT_EQ(s.call(12, "stop_remote_record", {{"nickname", "rec"}})["ok"],
            "Record command stop requested for nickname: rec");
  EXPECT_EQ(s.call(13, "stop_remote_rollout", {{"nickname", "ro"}})["ok"],
            "Rollout command stop sent for nickname: ro");
  EXPECT_TRUE(run_gone(fake_call("rec2")));
  EXPECT_TRUE(run_gone(fake_call("ro2")));

  EXPECT_EQ(s.call(5, "stop_remote_teleop", {{"nickname", "bot"}})["ok"], "Teleop command stop sent for nickname: bot");
  EXPECT_EQ(s.call(6, "stop_remote_replay", {{"nickname", "rp"}})["ok"],
            "Dataset replay stop requested for nickname: rp");
  EXPECT_TRUE(run_gone(second));
  // A later run's reported end shows the earlier watchers have looked too: none reported a death.
  s.send(7, "start_remote_teleop", {{"config", teleop_config("solo", "exit=4")}});
  EXPECT_TRUE(s.wait_event("teleop-process-shutdown", {{"exit_code", 4},
                                                       {"message", "Teleop process died unexpectedly"},
                                                       {"nickname", "solo"},
                                                       {"reason", "exited with code 4"},
                                                       {"signal", nullptr}}));
  EXPECT_EQ(s.events("teleop-process-shutdown").size(), 1u);
  EXPECT_TRUE(s.events("replay-process-shutdown").empty());
}

// Two programs never drive one robot: while a run of one kind is live on a nickname, a start of any
// other kind there is refused with the live run's name, and nothing is spawned for it; so is one
// while a stopped run still finishes there. A run of another robot still starts.
TEST_F(RemoteRuns, AnotherKindOnARobotWithALiveRunIsRefused) {
  struct Kind {
    std::string name, start, log_event, stop, running, starting, finalized;
    std::function<json(const std::string&, const std::string&)> config;
  };
  auto calibration_config = [](const std::string& nick, const std::string& flags) {
    return json{{"nickname", nick},
                {"teleop_type", "bi_tandrell_leader"},
                {"left_arm_port", flags},
                {"right_arm_port", "/dev/ttyB"}};
  };
  const std::vector<Kind> kinds = {
      {"teleop", "start_remote_teleop", "teleop-log", "stop_remote_teleop", "Teleoperation", "teleoperation", "",
       teleop_config},
      {"record", "start_remote_record", "record-log", "stop_remote_record", "A recording", "a recording",
       "record-process-finalized", record_config},
      {"replay", "start_remote_replay", "replay-log", "stop_remote_replay", "A replay", "a replay", "", replay_config},
      {"rollout", "start_remote_rollout", "rollout-log", "stop_remote_rollout", "A rollout", "a rollout",
       "rollout-process-finalized", rollout_config},
      {"inference", "start_remote_inference", "inference-log", "stop_remote_inference", "Inference", "inference", "",
       inference_config},
      {"calibration", "desktop_auto_calibrate_teleoperator", "", "", "A calibration", "a calibration", "",
       calibration_config},
  };
  auto spawned_with = [&](const std::string& flags) {
    for (const auto& c : read_json_lines(fake_log())) {
      for (const auto& a : c["argv"]) {
        if (a == "--robot.remote_ip=" + flags || a == "--left-arm-port=" + flags) return c;
      }
    }
    return json();
  };

  DispatchSession s(env());
  int id = 1;
  for (const auto& live : kinds) {
    SCOPED_TRACE(live.name);
    const fs::path release = home.root() / (live.name + ".release");
    const std::string flags = "live-" + live.name + ",hold=" + release.string();
    const int live_id = id++;
    s.send(live_id, live.start, {{"config", live.config("bot", flags)}});
    json run;
    ASSERT_TRUE(eventually([&] { return !(run = spawned_with(flags)).is_null(); }));
    if (!live.log_event.empty()) {
      ASSERT_TRUE(s.wait_event(live.log_event, "[bot] after ready"));
    }

    for (const auto& other : kinds) {
      if (other.name == live.name) continue;
      SCOPED_TRACE(other.name);
      const std::string refused_flags = "refused-" + live.name + "-" + other.name;
      EXPECT_EQ(s.call(id++, other.start, {{"config", other.config("bot", refused_flags)}})["err"],
                live.running + " is running on bot. Stop it before starting " + other.starting + ".");
      EXPECT_TRUE(spawned_with(refused_flags).is_null());
    }
    // Another robot is not held up.
    const Kind& neighbour = live.name == "teleop" ? kinds[2] : kinds[0];
    const std::string next_door = "next-door-" + live.name;
    EXPECT_TRUE(s.call(id++, neighbour.start, {{"config", neighbour.config("other", next_door)}}).contains("ok"));
    EXPECT_TRUE(eventually([&] { return !spawned_with(next_door).is_null(); }));
    EXPECT_TRUE(s.call(id++, neighbour.stop, {{"nickname", "other"}}).contains("ok"));

    if (live.stop.empty()) {
      write_file(release, "");
    } else {
      EXPECT_TRUE(s.call(id++, live.stop, {{"nickname", "bot"}}).contains("ok"));
    }
    EXPECT_TRUE(run_gone(run));
    // A graceful stop is over once its saving is reported.
    if (!live.finalized.empty()) {
      EXPECT_TRUE(s.wait_event(live.finalized, {{"forced", false}, {"nickname", "bot"}}));
    }
    if (live.stop.empty()) {
      EXPECT_FALSE(s.answer(live_id).is_null());
    }
  }
  // A recording stopped and still saving (this one ignores the request until its watchdog forces it)
  // holds the robot until it has ended: a start now would reset the key-state file it reads.
  EXPECT_TRUE(s.call(id++, "start_remote_record", {{"config", record_config("bot", "ignore,saving")}}).contains("ok"));
  json saving;
  ASSERT_TRUE(eventually([&] { return !(saving = spawned_with("ignore,saving")).is_null(); }));
  EXPECT_TRUE(s.call(id++, "stop_remote_record", {{"nickname", "bot"}}).contains("ok"));
  EXPECT_EQ(s.call(id++, "start_remote_teleop", {{"config", teleop_config("bot", "too-soon")}})["err"],
            "A recording is finishing on bot. Wait for it to end before starting teleoperation.");
  EXPECT_TRUE(s.wait_event("record-process-finalized", {{"forced", true}, {"nickname", "bot"}}));
  EXPECT_TRUE(run_gone(saving));
  EXPECT_TRUE(spawned_with("too-soon").is_null());

  // With nothing live or finishing any kind starts again.
  // Its run guard ends a moment after the program it ran.
  json after;
  EXPECT_TRUE(eventually([&] {
    after = s.call(id++, "start_remote_teleop", {{"config", teleop_config("bot", "after")}});
    return after.contains("ok");
  })) << after;
  EXPECT_EQ(after.value("ok", json()), "Remote teleop command started successfully for nickname: bot");
  EXPECT_TRUE(s.call(id++, "stop_remote_teleop", {{"nickname", "bot"}}).contains("ok"));
}

TEST_F(RemoteRuns, AFailedSpawnIsLoggedAndAnswered) {
  // This uv passes its check and then disappears, so the run's own spawn fails.
  auto vanishing_uv = [&] {
    std::ofstream uv(uv_path());
    uv << "#!/bin/sh\nif [ \"$1\" = --version ]; then rm -f \"$0\"; echo uv; exit 0; fi\nexit 1\n";
    uv.close();
    fs::permissions(uv_path(), fs::perms::owner_all);
  };
  DispatchSession s(env());
  vanishing_uv();
  const std::string err = s.call(1, "start_remote_teleop", {{"config", teleop_config("bot", "x")}})["err"];
  const std::string command =
      "uv run --no-sync lerobot-teleoperate --robot.type=tandrell_client --robot.id=tandrell --robot.remote_ip=x "
      "--teleop.type=bi_tandrell_leader --teleop.id=tandrell_leader --teleop.left_arm_port=/dev/ttyA "
      "--teleop.right_arm_port=/dev/ttyB --teleop_keyboard.type=keyboard --teleop_keyboard.id=keyboard "
      "--teleop_keyboard.input_state_path=" +
      key_file("bot").string() + " --fps=30 --display_data=false";
  const std::string tail = ". Command: " + command + ". Working dir: " + runtime().string();
  EXPECT_EQ(err.rfind("Failed to start teleop (shell): ", 0), 0u) << err;
  ASSERT_GT(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
  const auto log = run_log("teleop");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "[teleop] Command: " + command);
  EXPECT_EQ(log[2], "[teleop] " + err);
  EXPECT_EQ(of(s.events("teleop-log"), "bot").size(), 2u);

  vanishing_uv();
  const std::string replay_err = s.call(2, "start_remote_replay", {{"config", replay_config("bot", "x")}})["err"];
  EXPECT_EQ(replay_err.rfind("Failed to start replay: ", 0), 0u) << replay_err;
  EXPECT_EQ(of(s.events("replay-log"), "bot").size(), 1u);
  EXPECT_EQ(s.call(3, "stop_remote_replay", {{"nickname", "bot"}})["ok"], "No active dataset replay for nickname: bot");
}

TEST_F(RemoteRuns, WithoutADatabase) {
  // The database cannot open: its file name is taken by a folder.
  fs::create_directories(home.app_data() / "pelmor-studio.db");
  DispatchSession s(env());
  EXPECT_THAT(
      s.call(1, "start_remote_teleop", {{"config", teleop_config("bot", "grandchild")}})["err"].get<std::string>(),
      StartsWith(BROKEN_DATABASE_ANSWER));
  // The recording start runs on and fails at its command-log record, leaving no child behind.
  const std::string err = s.call(2, "start_remote_record", {{"config", record_config("bot", "grandchild")}})["err"];
  EXPECT_EQ(err.rfind("Failed to add command log: ", 0), 0u) << err;
  EXPECT_EQ(s.call(3, "stop_remote_record", {{"nickname", "bot"}})["ok"],
            "Record process not found. Stop command sent for nickname: bot");
  const auto calls = read_json_lines(fake_log());
  for (const auto& c : calls) {
    if (c.contains("pid")) {
      EXPECT_TRUE(run_gone(c));
    }
  }
  // Stops answer with their routine's text, never "Database not initialized".
  EXPECT_EQ(s.call(4, "stop_remote_teleop", {{"nickname", "bot"}})["ok"],
            "Teleop process not found. Stop command sent for nickname: bot");
}

// Two starts of different kinds sent together for one robot: exactly one goes on, and the other's
// refusal names the kind that won, which is live. Every pair of kinds, in both orders, many times.
TEST_F(RemoteRuns, OfTwoStartsAtOnceOnARobotExactlyOneWins) {
  struct Kind {
    std::string name, start, stop, running;
    std::function<json(const std::string&, const std::string&)> config;
  };
  const std::vector<Kind> kinds = {
      {"teleop", "start_remote_teleop", "stop_remote_teleop", "Teleoperation", teleop_config},
      {"record", "start_remote_record", "stop_remote_record", "A recording", record_config},
      {"replay", "start_remote_replay", "stop_remote_replay", "A replay", replay_config},
      {"rollout", "start_remote_rollout", "stop_remote_rollout", "A rollout", rollout_config},
      {"inference", "start_remote_inference", "stop_remote_inference", "Inference", inference_config},
  };
  constexpr int TRIALS = 6;
  // Read once: the refused start's run would have been written before its refusal came.
  auto spawned = [&](const std::string& ip) {
    for (const auto& c : read_json_lines(fake_log())) {
      for (const auto& arg : c["argv"]) {
        if (arg == "--robot.remote_ip=" + ip) return true;
      }
    }
    return false;
  };
  DispatchSession s(env());
  int id = 1;
  std::vector<std::string> winners;
  for (const auto& a : kinds) {
    for (const auto& b : kinds) {
      if (a.name == b.name) continue;
      for (int t = 0; t < TRIALS; ++t) {
        // A robot of its own per trial: no trial waits for the one before to finish saving.
        const std::string nick = a.name + "-" + b.name + "-" + std::to_string(t);
        SCOPED_TRACE(nick);
        const int ia = id++, ib = id++;
        const json la = {
            {"id", ia}, {"cmd", a.start}, {"args", {{"config", a.config(nick, nick + "-a")}}}, {"async", true}};
        const json lb = {
            {"id", ib}, {"cmd", b.start}, {"args", {{"config", b.config(nick, nick + "-b")}}}, {"async", true}};
        s.send_text(la.dump() + "\n" + lb.dump() + "\n");
        const json ra = s.answer(ia), rb = s.answer(ib);
        ASSERT_FALSE(ra.is_null());
        ASSERT_FALSE(rb.is_null());
        ASSERT_NE(ra.contains("ok"), rb.contains("ok")) << ra << " " << rb;
        const Kind& won = ra.contains("ok") ? a : b;
        const Kind& lost = ra.contains("ok") ? b : a;
        const json& refusal = ra.contains("ok") ? rb : ra;
        EXPECT_EQ(refusal.value("err", "").rfind(won.running + " is running on " + nick + ".", 0), 0u) << refusal;
        const std::string winner = nick + (ra.contains("ok") ? "-a" : "-b");
        // The winner really runs (its program has written its call) before it is stopped.
        EXPECT_TRUE(eventually([&] { return spawned(winner); })) << won.name << " never ran";
        EXPECT_TRUE(s.call(id++, won.stop, {{"nickname", nick}}).contains("ok"));
        winners.push_back(winner);
        EXPECT_FALSE(spawned(nick + (ra.contains("ok") ? "-b" : "-a"))) << lost.name << " was spawned";
      }
    }
  }
  for (const auto& w : winners) EXPECT_TRUE(run_gone(fake_call(w))) << w;
}

// A run's last end is kept per kind and nickname until the next start of that kind there: how it
// ended, its code or signal, the first line of its error output that gave a cause. Every kind, each
// way a run ends; the next start forgets it.
TEST_F(RemoteRuns, ARunsLastEndIsKeptUntilItsKindStartsAgain) {
  struct Kind {
    std::string name, start, stop, log_event;
    std::function<json(const std::string&, const std::string&)> config;
    bool graceful;
  };
  const std::vector<Kind> kinds = {
      {"teleop", "start_remote_teleop", "stop_remote_teleop", "teleop-log", teleop_config, false},
      {"record", "start_remote_record", "stop_remote_record", "record-log", record_config, true},
      {"replay", "start_remote_replay", "stop_remote_replay", "replay-log", replay_config, false},
      {"rollout", "start_remote_rollout", "stop_remote_rollout", "rollout-log", rollout_config, true},
      {"inference", "start_remote_inference", "stop_remote_inference", "inference-log", inference_config, false},
  };
  enum class End { Stop, Kill, Wait };
  struct Case {
    std::string name, flags;
    End end;
    std::string how;
    std::optional<int> code, signal;
    bool graceful_only = false;
  };
  const std::string cause = "OSError: [Errno 98] Address already in use: bridge port";
  const std::vector<Case> cases = {
      {"asked", "", End::Stop, "stopped", std::nullopt, std::nullopt},
      {"signal", "cause", End::Kill, "died", std::nullopt, 9},
      {"exit", "cause,exit=3", End::Wait, "died", 3, std::nullopt},
      {"forced", "ignore", End::Stop, "forced", std::nullopt, std::nullopt, true},
  };
  DispatchSession s(env());
  int id = 1;
  auto kept = [&](const Kind& k, const std::string& nick) {
    const json r = s.call(id++, "get_run_end", {{"kind", k.name}, {"nickname", nick}});
    return r.is_object() ? r.value("ok", json()) : json("no answer");
  };
  // A key of a kept end, null while nothing is kept.
  auto of_end = [](const json& end, const char* key) { return end.is_object() ? end.value(key, json()) : json(); };
  for (const auto& k : kinds) {
    for (const auto& c : cases) {
      if (c.graceful_only && !k.graceful) continue;
      const std::string nick = k.name + "-" + c.name;
      SCOPED_TRACE(nick);
      ASSERT_TRUE(s.call(id++, k.start, {{"config", k.config(nick, nick + "," + c.flags)}}).contains("ok"));
      ASSERT_TRUE(s.wait_event(k.log_event, "[" + nick + "] after ready"));
      // Running: nothing kept.
      EXPECT_TRUE(kept(k, nick).is_null());
      if (c.end == End::Stop) {
        EXPECT_TRUE(s.call(id++, k.stop, {{"nickname", nick}}).contains("ok"));
      } else if (c.end == End::Kill) {
        // Killed once it has said why, as a crash that follows its own error does.
        ASSERT_TRUE(s.wait_event(k.log_event, "[" + nick + "] " + cause));
        ASSERT_EQ(::kill(static_cast<pid_t>(fake_call(nick + "," + c.flags)["pid"].get<long>()), SIGKILL), 0);
      }
      json end;
      ASSERT_TRUE(eventually([&] { return (end = kept(k, nick)).is_object(); })) << end;
      EXPECT_EQ(end["kind"], k.name);
      EXPECT_EQ(end["nickname"], nick);
      EXPECT_EQ(end["how"], c.how);
      if (c.code) {
        EXPECT_EQ(end["exitCode"], *c.code);
      }
      if (c.signal) {
        EXPECT_EQ(end["signal"], *c.signal);
        EXPECT_EQ(end["reason"], "ended by signal 9 (SIGKILL)");
      }
      if (c.how == "died") {
        EXPECT_FALSE(end["message"].get<std::string>().empty());
        // The cause may trail the end by a moment: the exit can outrun the last lines.
        EXPECT_TRUE(eventually([&] { return of_end(kept(k, nick), "cause") == cause; })) << kept(k, nick);
      }
      EXPECT_TRUE(run_gone(fake_call(nick + "," + c.flags)));
      // A graceful stop is over once its saving is reported (until then it still clears the request
      // file the next run shares).
      if (k.graceful && c.end == End::Stop) {
        EXPECT_TRUE(eventually([&] {
          for (const auto& e : s.events(k.name + "-process-finalized"))
            if (e.value("nickname", "") == nick) return true;
          return false;
        }));
      }
      // Kept while nothing starts, and another kind's start on another robot does not touch it.
      EXPECT_EQ(kept(k, nick)["how"], c.how);
      // The next start of the kind forgets it; that run's own end is kept in its place.
      ASSERT_TRUE(s.call(id++, k.start, {{"config", k.config(nick, nick + ",again")}}).contains("ok"));
      EXPECT_TRUE(kept(k, nick).is_null());
      const json again = fake_call(nick + ",again");
      ASSERT_FALSE(again.is_null());
      // Ready, so a graceful stop finds it watching for its request.
      ASSERT_TRUE(eventually([&] {
        const auto lines = of(s.events(k.log_event), nick);
        return std::count(lines.begin(), lines.end(), "after ready") >= 2;
      }));
      EXPECT_TRUE(s.call(id++, k.stop, {{"nickname", nick}}).contains("ok"));
      EXPECT_TRUE(eventually([&] { return of_end(kept(k, nick), "how") == "stopped"; })) << kept(k, nick);
      EXPECT_TRUE(run_gone(again));
    }
  }
}

// An end of a run's own says what happened, on its event and as it is kept: a kind that finishes its
// work (all but teleoperation) completes on a clean exit; any other code, a signal, or any end of a
// run that runs until it is stopped is a failure in that kind's words. Every kind, by exit code and
// signal.
TEST_F(RemoteRuns, AnEndOfItsOwnSaysWhatHappened) {
  struct Kind {
    std::string name, start, log_event;
    std::function<json(const std::string&, const std::string&)> config;
    std::string failed, completed;  // completed empty: a clean exit is a failure too
  };
  const std::vector<Kind> kinds = {
      {"teleop", "start_remote_teleop", "teleop-log", teleop_config, "Teleop process died unexpectedly", ""},
      {"record", "start_remote_record", "record-log", record_config, "Record process died unexpectedly",
       "Record process completed"},
      {"replay", "start_remote_replay", "replay-log", replay_config, "Replay process exited",
       "Replay process completed"},
      {"rollout", "start_remote_rollout", "rollout-log", rollout_config, "Rollout process died unexpectedly",
       "Rollout process completed"},
      {"inference", "start_remote_inference", "inference-log", inference_config, "Inference process died unexpectedly",
       "Inference process completed"},
  };
  struct End {
    std::string name, flags;
    std::optional<int> code, signal;
  };
  const std::vector<End> ends = {
      {"clean", "exit=0", 0, std::nullopt},
      {"code", "exit=1", 1, std::nullopt},
      {"signal", "", std::nullopt, 9},
  };
  DispatchSession s(env());
  int id = 1;
  for (const auto& k : kinds) {
    for (const auto& e : ends) {
      const std::string nick = k.name + "-" + e.name;
      SCOPED_TRACE(nick);
      ASSERT_TRUE(s.call(id++, k.start, {{"config", k.config(nick, nick + "," + e.flags)}}).contains("ok"));
      ASSERT_TRUE(s.wait_event(k.log_event, "[" + nick + "] after ready"));
      if (e.signal) {
        ASSERT_EQ(::kill(fake_call(nick + ",")["pid"].get<pid_t>(), *e.signal), 0);
      }
      const bool completed = e.code == 0 && !k.completed.empty();
      const std::string message = completed ? k.completed : k.failed;
      const json no = nullptr;
      EXPECT_TRUE(
          s.wait_event(k.name + "-process-shutdown", {{"exit_code", e.code ? json(*e.code) : no},
                                                      {"message", message},
                                                      {"nickname", nick},
                                                      {"reason", e.code ? fmt::format("exited with code {}", *e.code)
                                                                        : std::string("ended by signal 9 (SIGKILL)")},
                                                      {"signal", e.signal ? json(*e.signal) : no}}));
      json kept;
      ASSERT_TRUE(eventually([&] {
        kept = s.call(id++, "get_run_end", {{"kind", k.name}, {"nickname", nick}}).value("ok", json());
        return kept.is_object();
      }));
      EXPECT_EQ(kept["how"], completed ? "completed" : "died");
      EXPECT_EQ(kept["message"], message);
    }
  }
}

// Every spelling of the one table as a run of each kind prints it, on its output and on its error
// output: each line is masked where it is read, so its event and its run-log line hold it masked (a
// secret split over two lines too), and the cause kept for a run's end, a line of its error output,
// holds none either.
TEST_F(RemoteRuns, EveryKindsOutputIsSentLoggedAndKeptMasked) {
  struct Kind {
    std::string name, start, log_event, label;
    std::function<json(const std::string&, const std::string&)> config;
  };
  const std::vector<Kind> kinds = {
      {"teleop", "start_remote_teleop", "teleop-log", "Teleop", teleop_config},
      {"record", "start_remote_record", "record-log", "Record", record_config},
      {"replay", "start_remote_replay", "replay-log", "Replay", replay_config},
      {"rollout", "start_remote_rollout", "rollout-log", "Rollout", rollout_config},
      {"inference", "start_remote_inference", "inference-log", "Inference", inference_config},
  };
  const PrintedSpellings table = printed_spellings();
  const auto& causes = cause_spellings();
  ASSERT_EQ(causes.size(), 8u);
  const auto write_text = [](const fs::path& p, const std::vector<std::string>& lines) {
    std::ofstream out(p, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  };
  write_text(home.root() / "table.txt", table.printed);
  for (std::size_t i = 0; i < causes.size(); ++i)
    write_text(home.root() / fmt::format("cause-{}.txt", i), {causes[i].text});
  // Each stored line once per stream, as the monitor sends it: its end trimmed, an empty one left out.
  std::map<std::string, int> want;
  for (const auto& l : table.stored)
    if (const std::string line(trim_end(l)); !line.empty()) want[line] += 2;

  DispatchSession s(env());
  int id = 1;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string nick = k.name + "-table";
    const std::string flags = "print=" + (home.root() / "table.txt").string() + ",exit=0";
    ASSERT_TRUE(s.call(id++, k.start, {{"config", k.config(nick, flags)}}).contains("ok"));
    for (std::size_t i = 0; i < causes.size(); ++i) {
      const std::string cause_flags =
          fmt::format("print={},exit=3", (home.root() / fmt::format("cause-{}.txt", i)).string());
      ASSERT_TRUE(s.call(id++, k.start, {{"config", k.config(fmt::format("{}-cause-{}", k.name, i), cause_flags)}})
                      .contains("ok"));
    }
    ASSERT_TRUE(s.wait_event(k.log_event,
                             "[" + nick + "] " + k.label + " process terminated (code=Some(0), signal=None)", 60s));
    std::map<std::string, int> sent, logged;
    for (const auto& e : of(s.events(k.log_event), nick)) ++sent[e];
    for (const auto& l : run_log(k.name)) ++logged[l];
    // Escaped, two lines may read the same in the log ("password\t***" with a tab or as written).
    std::map<std::string, int> want_logged;
    for (const auto& [line, count] : want) want_logged["[" + k.name + "] " + escape_controls(line)] += count;
    for (const auto& [line, count] : want) EXPECT_EQ(sent[line], count) << line;
    for (const auto& [line, count] : want_logged) EXPECT_EQ(logged[line], count) << line;
    for (std::size_t i = 0; i < causes.size(); ++i) {
      const std::string cause_nick = fmt::format("{}-cause-{}", k.name, i);
      json kept;
      EXPECT_TRUE(eventually([&] {
        kept = s.call(id++, "get_run_end", {{"kind", k.name}, {"nickname", cause_nick}}).value("ok", json());
        return kept.is_object() && kept.value("cause", json()) == causes[i].stored();
      })) << causes[i].text
          << " kept as " << kept;
    }
  }
}

// Every split spelling of the one table as a run prints it over its two streams, the name's line on
// one and the value's at once on the other, each way round (a pair once the one before came
// through): its events and its run-log lines hold the value masked, and the plain line after each
// pair stays as it is.
TEST_F(RemoteRuns, ASecretSplitOverTheTwoStreamsIsSentAndLoggedMasked) {
  const auto crossed = printed_spellings().crossed;
  ASSERT_FALSE(crossed.empty());
  const fs::path pairs = home.root() / "crossed.txt";
  std::map<std::string, int> want;
  std::size_t count = 0;
  {
    std::ofstream out(pairs, std::ios::binary);
    for (const auto& c : crossed) {
      for (const char* way : {"out", "err"}) {
        out << way << '\n' << c.name_line << '\n' << c.value_line << '\n';
        for (const auto& l :
             {c.stored_name, c.stored_value, std::string("all done here"), std::string("all done here")})
          if (const std::string line(trim_end(l)); !line.empty()) ++want[line];
        ++count;
      }
    }
  }
  DispatchSession s(env());
  const std::string nick = "crossed";
  ASSERT_TRUE(
      s.call(1, "start_remote_teleop", {{"config", teleop_config(nick, "crossed=" + pairs.string() + ",exit=0")}})
          .contains("ok"));
  ASSERT_TRUE(s.wait_event("teleop-log", "[" + nick + "] after ready"));
  const auto done_lines = [&] {
    const auto lines = of(s.events("teleop-log"), nick);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "all done here"));
  };
  for (std::size_t n = 0; n < count; ++n) {
    std::ofstream(pairs.string() + fmt::format(".go.{}", n)).put('\n');
    ASSERT_TRUE(eventually([&] { return done_lines() == 2 * (n + 1); }, 30s)) << "pair " << n;
  }
  ASSERT_TRUE(s.wait_event("teleop-log", "[" + nick + "] Teleop process terminated (code=Some(0), signal=None)", 60s));
  std::map<std::string, int> sent, logged, want_logged;
  for (const auto& e : of(s.events("teleop-log"), nick)) ++sent[e];
  for (const auto& l : run_log("teleop")) ++logged[l];
  for (const auto& [line, n] : want) want_logged["[teleop] " + escape_controls(line)] += n;
  for (const auto& [line, n] : want) EXPECT_EQ(sent[line], n) << line;
  for (const auto& [line, n] : want_logged) EXPECT_EQ(logged[line], n) << line;
  for (const auto& [line, n] : sent)
    EXPECT_TRUE(line.find("hunter2") == std::string::npos && line.find("Qv7m004") == std::string::npos) << line;
}

// What the open descriptors of the process `pid` lead to.
std::vector<std::string> open_descriptors(pid_t pid) {
  std::error_code ec;
  std::vector<std::string> out;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec))
    out.push_back(fs::read_symlink(it->path(), ec).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs of every kind on robot after robot, each stopped or ended by itself: once their ends are kept,
// the program holds no more descriptors than after the first run of each kind, so a kept end holds
// none of its child's.
TEST_F(RemoteRuns, AKeptEndHoldsNoDescriptorOfItsRun) {
  struct Kind {
    std::string name, start, stop, log_event;
    std::function<json(const std::string&, const std::string&)> config;
  };
  const std::vector<Kind> kinds = {
      {"teleop", "start_remote_teleop", "stop_remote_teleop", "teleop-log", teleop_config},
      {"record", "start_remote_record", "stop_remote_record", "record-log", record_config},
      {"replay", "start_remote_replay", "stop_remote_replay", "replay-log", replay_config},
      {"rollout", "start_remote_rollout", "stop_remote_rollout", "rollout-log", rollout_config},
      {"inference", "start_remote_inference", "stop_remote_inference", "inference-log", inference_config},
  };
  DispatchSession s(env());
  int id = 1;
  const auto run = [&](const Kind& k, const std::string& nick, bool by_itself) {
    SCOPED_TRACE(nick);
    const std::string flags = by_itself ? "exit=0" : "";
    ASSERT_TRUE(s.call(id++, k.start, {{"config", k.config(nick, nick + "," + flags)}}).contains("ok"));
    ASSERT_TRUE(s.wait_event(k.log_event, "[" + nick + "] after ready"));
    if (!by_itself) {
      EXPECT_TRUE(s.call(id++, k.stop, {{"nickname", nick}}).contains("ok"));
    }
    EXPECT_TRUE(eventually([&] {
      const json r = s.call(id++, "get_run_end", {{"kind", k.name}, {"nickname", nick}});
      return r.value("ok", json()).is_object();
    }));
    EXPECT_TRUE(run_gone(fake_call(nick + "," + flags)));
  };
  for (const auto& k : kinds) run(k, k.name + "-first", false);
  const auto settled = open_descriptors(s.pid());
  ASSERT_FALSE(settled.empty());
  for (const auto& k : kinds) {
    for (int i = 0; i < 4; ++i) run(k, fmt::format("{}-{}", k.name, i), i % 2 == 1);
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors(s.pid()).size() <= settled.size(); }))
      << testing::PrintToString(open_descriptors(s.pid())) << " open, " << testing::PrintToString(settled)
      << " after the first runs";
}

// A start that fails is kept as that start's end, with its error as the cause, until the next one.
TEST_F(RemoteRuns, AFailedStartIsKeptAsItsEnd) {
  // This uv passes its check and then disappears, so the run's own spawn fails.
  std::ofstream uv(uv_path());
  uv << "#!/bin/sh\nif [ \"$1\" = --version ]; then rm -f \"$0\"; echo uv; exit 0; fi\nexit 1\n";
  uv.close();
  fs::permissions(uv_path(), fs::perms::owner_all);
  DispatchSession s(env());
  const std::string err = s.call(1, "start_remote_teleop", {{"config", teleop_config("bot", "x")}})["err"];
  const json end = s.call(2, "get_run_end", {{"kind", "teleop"}, {"nickname", "bot"}})["ok"];
  EXPECT_EQ(end["how"], "failedStart");
  EXPECT_EQ(end["cause"], err.substr(0, err.find('\n')));
  EXPECT_TRUE(end["exitCode"].is_null());
  // Another kind's end on the robot is its own.
  EXPECT_TRUE(s.call(3, "get_run_end", {{"kind", "record"}, {"nickname", "bot"}})["ok"].is_null());
  // A dismissed end is no longer told.
  EXPECT_TRUE(s.call(4, "dismiss_run_end", {{"kind", "teleop"}, {"nickname", "bot"}})["ok"].is_null());
  EXPECT_TRUE(s.call(5, "get_run_end", {{"kind", "teleop"}, {"nickname", "bot"}})["ok"].is_null());
}

// The kind is a name of the run kinds' list: every listed kind is asked after (none ended yet: null),
// and any other name is refused with the kinds it could have been, never answered as "no end".
TEST_F(RemoteRuns, TheKeptEndsTakeEveryRunKindAndRefuseAnyOtherName) {
  DispatchSession s(env());
  int id = 1;
  for (const RunKind kind : RUN_KINDS) {
    for (const char* command : {"get_run_end", "dismiss_run_end"}) {
      const json r = s.call(id++, command, {{"kind", run_kind_name(kind)}, {"nickname", "bot"}});
      EXPECT_TRUE(r.contains("ok") && r["ok"].is_null()) << command << " " << run_kind_name(kind) << ": " << r;
    }
  }
  const std::string kinds = "teleop, record, replay, rollout, inference, kiosk-host, kiosk-manual-drive, calibration";
  // Misspellings, the page's former names and near misses of a listed one.
  for (const char* name : {"no-such-kind", "recording", "manual-drive", "kiosk-torque", "Teleop", " teleop", ""}) {
    for (const char* command : {"get_run_end", "dismiss_run_end"}) {
      const json r = s.call(id++, command, {{"kind", name}, {"nickname", "bot"}});
      EXPECT_EQ(r.value("err", json()), fmt::format("Unknown run kind '{}' (the run kinds: {})", name, kinds))
          << command << " " << r;
    }
  }
  EXPECT_TRUE(s.call(id++, "get_run_end", {{"kind", 3}, {"nickname", "bot"}}).contains("err"));
}

// A run stopped gracefully that ends only after a newer run of its nickname has started, and been
// asked to stop, leaves that run's stop request in place: the newer run saves instead of being forced.
TEST_F(RemoteRuns, AFinishingRunLeavesTheNextRunsStopRequestInPlace) {
  struct Kind {
    std::string name, start, stop, log_event;
    std::function<json(const std::string&, const std::string&)> config;
  };
  for (const Kind& k :
       {Kind{"record", "start_remote_record", "stop_remote_record", "record-log", record_config},
        Kind{"rollout", "start_remote_rollout", "stop_remote_rollout", "rollout-log", rollout_config}}) {
    SCOPED_TRACE(k.name);
    auto e = env();
    // Longer than the test's steps: a run that has to be forced shows as forced, not as a slow save.
    e["PELMOR_RECORD_STOP_WINDOW_MS"] = "20000";
    e["PELMOR_ROLLOUT_STOP_WINDOW_MS"] = "20000";
    DispatchSession s(e);
    const fs::path release = home.root() / (k.name + "-release"), look = home.root() / (k.name + "-look");
    const auto ready_runs = [&] {
      const auto lines = of(s.events(k.log_event), "bot");
      return std::count(lines.begin(), lines.end(), "after ready");
    };
    // The first run ignores the request and ends only once `release` exists.
    ASSERT_TRUE(s.call(1, k.start, {{"config", k.config("bot", "ignore,hold=" + release.string())}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return ready_runs() == 1; }));
    ASSERT_TRUE(s.call(2, k.stop, {{"nickname", "bot"}}).contains("ok"));
    // The second looks for its stop request only once the first has ended and been finalized.
    ASSERT_TRUE(s.call(3, k.start, {{"config", k.config("bot", "after=" + look.string())}}).contains("ok"));
    ASSERT_TRUE(eventually([&] { return ready_runs() == 2; }));
    ASSERT_TRUE(s.call(4, k.stop, {{"nickname", "bot"}}).contains("ok"));
    write_file(release, "go");
    const std::string finalized = k.name + "-process-finalized";
    ASSERT_TRUE(eventually([&] { return s.events(finalized).size() == 1; }, std::chrono::seconds(15)));
    write_file(look, "go");
    ASSERT_TRUE(eventually([&] { return s.events(finalized).size() == 2; }, std::chrono::seconds(40)));
    for (const auto& f : s.events(finalized))
      EXPECT_EQ(f, (json{{"forced", false}, {"nickname", "bot"}})) << json(of(s.events(k.log_event), "bot")).dump(1);
  }
}

}  // namespace
}  // namespace pelmor::test
