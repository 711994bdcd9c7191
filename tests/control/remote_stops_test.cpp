/*
 * Checks that stopping a remote run removes its registry entry, raises its stop flag and ends its
 * whole process group, and that watchdogs report how it ended. Real shell processes play the runs,
 * and a sink collects the emitted events for comparison. Processes and watchdogs finish in their
 * own time, so results that may lag are polled with `eventually`. Stops are called with a null
 * database. The later tests follow a finished recording into metadata sync, through hooks
 * registered in the app's state, and compare the log lines it leaves.
 */
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "modules/remote_control/services/remote_files.hpp"
#include "modules/remote_control/services/remote_runs.hpp"
#include "services/runs/stop_routines.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace pelmor::remote {
namespace {

using namespace std::chrono_literals;

// Watchdogs can emit from other threads while a test reads, so the mutex guards each access to the
// list.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
  }
  // Returns a copy, so callers can loop over the events without holding the lock while more
  // arrive.
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  // Takes the lock only through all(); locking here as well would deadlock, as the mutex is not
  // recursive. The payload must match in full.
  bool has(const std::string& event, const Json& payload) {
    for (const auto& [e, p] : all()) {
      if (e == event && p == payload) return true;
    }
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, Json>> m_events;
};

using test::eventually;

// A run whose direct child ignores every graceful request and keeps a grandchild in its group.
std::shared_ptr<runs::RemoteProcessEntry> stubborn_run(ThreadGroup& threads) {
  // An ignored signal stays ignored in child processes, so the background `sleep` shrugs off TERM
  // as well. Only a signal that cannot be ignored, sent to the whole group, clears both.
  auto spawned = spawn_run_child(threads, "/bin/sh", {"-c", "trap '' TERM; sleep 300 & while :; do sleep 1; done"}, "/",
                                 current_environment());
  EXPECT_TRUE(spawned) << spawned.error();
  // Nothing in these tests reads the child's events, so the receiving end is closed at once.
  spawned->events->close_receiver();
  return std::make_shared<runs::RemoteProcessEntry>(
      runs::RemoteProcessEntry{spawned->child, runs::make_stop_flag(), "id-1"});
}

class RemoteStops : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home.root() / "run");
    setenv("XDG_RUNTIME_DIR", (home.root() / "run").c_str(), 1);
    // Short windows keep the forced stops quick. `app` is a member and so is built before SetUp
    // runs, which means these values reach only code that reads them afterwards.
    setenv("PELMOR_RECORD_STOP_WINDOW_MS", "300", 1);
    setenv("PELMOR_ROLLOUT_STOP_WINDOW_MS", "300", 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("PELMOR_RECORD_STOP_WINDOW_MS");
    unsetenv("PELMOR_ROLLOUT_STOP_WINDOW_MS");
  }
  test::TempHome home;
  // Declared before `app`, whose initialiser uses it: members are built in this order and
  // destroyed in reverse, so the app goes first.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AppContext app{false, sink, 2};
};

// Without a database every stop still removes its entry and ends the whole process group.
TEST_F(RemoteStops, EveryStopEndsTheRunWithoutADatabase) {
  RemoteTeleopProcess teleop;
  RemoteRecordProcess record;
  RemoteReplayProcess replay;
  RemoteRolloutProcess rollout;
  RemoteInferenceProcess inference;
  std::vector<std::shared_ptr<runs::RemoteProcessEntry>> runs;
  // Keeps a second reference to each entry, so its flag and child can still be examined once the
  // stop has taken it out of the registry. The same nickname serves every kind because each has
  // its own registry.
  auto add = [&](auto& reg) {
    auto e = stubborn_run(app.threads());
    runs.push_back(e);
    reg.entries["bot"] = e;
  };
  add(teleop);
  add(record);
  add(replay);
  add(rollout);
  add(inference);

  EXPECT_EQ(stop_teleop_process(app, nullptr, teleop, "bot"), "Teleop command stop sent for nickname: bot");
  EXPECT_EQ(stop_record_process(app, nullptr, record, "bot"), "Record command stop requested for nickname: bot");
  EXPECT_EQ(stop_replay_process(app, nullptr, replay, "bot"), "Dataset replay stop requested for nickname: bot");
  EXPECT_EQ(stop_rollout_process(app, nullptr, rollout, "bot").value(), "Rollout command stop sent for nickname: bot");
  EXPECT_EQ(stop_inference_process(app, nullptr, inference, "bot"), "Inference command stop sent for nickname: bot");
  for (const auto& r : runs) {
    // The flag is read without waiting, so it must be set by the time the stop returns. The group
    // may take longer and is polled, and it counts as alive while the grandchild remains.
    EXPECT_TRUE(r->stop_flag->load());
    EXPECT_TRUE(eventually([&] { return !run_group_alive(*r->child); })) << r->child->pid();
  }
  EXPECT_TRUE(teleop.entries.empty() && record.entries.empty() && replay.entries.empty() && rollout.entries.empty() &&
              inference.entries.empty());

  // The record and rollout runs ignored their graceful requests: both are reported as forced.
  EXPECT_TRUE(eventually([&] {
    return sink->has("record-process-finalized", Json{{"forced", true}, {"nickname", "bot"}});
  }));
  EXPECT_TRUE(eventually([&] {
    return sink->has("rollout-process-finalized", Json{{"forced", true}, {"nickname", "bot"}});
  }));
  // Not polled: the log line has to be out before the finalized event awaited above, or this check
  // could fail.
  EXPECT_TRUE(sink->has("record-log", "[bot] Recording stopped before dataset finalization completed."));
  EXPECT_FALSE(sink->has("record-log", "[bot] Recording stopped and captured data is saved."));
  EXPECT_TRUE(sink->has("rollout-log", "[bot] Rollout stopped before dataset finalization completed."));
  // Both files must likewise be gone once the finalized events have been seen.
  EXPECT_FALSE(std::filesystem::exists(keyboard_state_path("bot")));
  EXPECT_FALSE(std::filesystem::exists(rollout_stop_file_path("bot")));
}

TEST_F(RemoteStops, WatchdogsOnARunThatHasAlreadyEnded) {
  auto spawned = spawn_run_child(app.threads(), "/bin/true", {}, "/", current_environment());
  ASSERT_TRUE(spawned);
  spawned->events->close_receiver();
  // The watchdog is meant to meet a child that is already finished, so the test waits for the exit
  // first.
  ASSERT_TRUE(eventually([&] { return spawned->child->has_exited(); }));
  const auto pid = spawned->child->pid();
  // Runs on the test's own thread, so its events are in the sink on return and need no polling.
  // The child ended by itself, hence `forced` is false.
  runs::run_watchdog(app, ROLLOUT_RUN.rules, {"bot", spawned->child, pid, true, 60s, 100ms});
  EXPECT_TRUE(sink->has("rollout-process-finalized", Json{{"forced", false}, {"nickname", "bot"}}));
  EXPECT_TRUE(sink->has("rollout-log", "[bot] Rollout stopped and recorded data is saved."));
  runs::run_watchdog(app, RECORD_RUN.rules, {"bot", spawned->child, pid, false, 30s, 100ms});
  EXPECT_TRUE(sink->has("record-log", "[bot] Recording stopped and captured data is saved."));
  EXPECT_TRUE(sink->has("record-process-finalized", Json{{"forced", false}, {"nickname", "bot"}}));

  // A newer run's key-state file is left alone by an old recording's watchdog.
  ASSERT_TRUE(write_keyboard_state("bot", {"w"}));
  runs::run_watchdog(app, RECORD_RUN.rules, {"bot", spawned->child, pid, true, 30s, 100ms});
  EXPECT_TRUE(std::filesystem::exists(keyboard_state_path("bot")));
}

TEST_F(RemoteStops, UnknownNicknamesAndHandOffTexts) {
  RemoteRolloutProcess rollout;
  RemoteReplayProcess replay;
  // The message repeats the nickname exactly as given, trailing space included. An unknown rollout
  // is an error, while an unknown replay yields an ordinary message.
  EXPECT_EQ(stop_rollout_process(app, nullptr, rollout, "bot ").error(),
            "Rollout process not found for nickname: bot ");
  EXPECT_EQ(stop_replay_process(app, nullptr, replay, "Bot"), "No active dataset replay for nickname: Bot");

  // Spaces and the closing slash are dropped and the last segment is taken, so this gives `name`;
  // an id without a slash is its own name.
  EXPECT_EQ(hand_offs::dataset_name_from_repo_id("  owner/name/ ").value(), "name");
  EXPECT_EQ(hand_offs::dataset_name_from_repo_id("solo").value(), "solo");
  // `.` and `..` are refused as dataset names, and ` / ` leaves no name at all.
  for (const char* bad : {"owner/..", "owner/./", " / "}) {
    EXPECT_EQ(hand_offs::dataset_name_from_repo_id(bad).error(),
              "Recording repo ID does not contain a valid dataset name")
        << bad;
  }
  std::vector<std::string> seen;
  ASSERT_TRUE(app.states().manage(std::make_shared<hand_offs::CompletedRecordingSync>(
      hand_offs::CompletedRecordingSync{.queue = [&](const directory::BaseDir&, Db, const std::string& robot,
                                                     const std::string& repo) -> Result<std::string> {
                                          // The repo id is recorded as received, which shows below
                                          // that it reaches the queue untrimmed.
                                          seen.push_back(robot + "|" + repo);
                                          return std::string("key-1");
                                        },
                                        .transmit = [](Db, unsigned limit) -> Result<void> {
                                          // Putting the limit into the error lets the expected log
                                          // line prove that 20 was passed.
                                          return std::unexpected("offline " + std::to_string(limit));
                                        }})));
  // The first recording is queued and then fails to transmit, which leaves it queued. The second
  // has no valid dataset name and is refused before the queue hook, so `seen` holds one entry.
  queue_completed_recording_metadata(app, "rid", " me/set ", "bot", nullptr);
  queue_completed_recording_metadata(app, "rid", "me/..", "bot", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"rid| me/set "}));
  std::vector<Json> texts;
  for (const auto& [e, p] : sink->all()) {
    if (e == "record-log") texts.push_back(p);
  }
  // The order matters: queued, then still queued after the failed transmit, then the refusal.
  EXPECT_EQ(texts,
            (std::vector<Json>{"[bot] Completed dataset metadata queued for sync: key-1",
                               "[bot] Dataset metadata remains queued: offline 20",
                               "[bot] Completed dataset was not queued: Recording repo ID does not contain a valid "
                               "dataset name"}));
}

// A sync part that is not installed is a state of the setup: the run log says it with the first
// recording that meets it, not with every one; another failure is said each time.
TEST_F(RemoteStops, AMissingSyncPartIsSaidOnce) {
  ASSERT_TRUE(app.states().manage(std::make_shared<hand_offs::CompletedRecordingSync>(hand_offs::CompletedRecordingSync{
      .queue = [](const directory::BaseDir&, Db, const std::string&, const std::string&) -> Result<std::string> {
        // This raw error carries an install path; the expected log line has a short wording
        // without it.
        return std::unexpected(
            std::string("LeRobot Dataset Sync module is unavailable at /opt/x/modules/lerobot-dataset-sync"));
      },
      .transmit = {}})));
  // Three recordings under two nicknames leave a single line, from the first `bot`. The limit
  // therefore holds across nicknames, not for each one.
  for (const char* nickname : {"bot", "bot", "arm"})
    queue_completed_recording_metadata(app, "rid", "me/set", nickname, nullptr);
  // The same refusal twice must give two lines, as only the missing module is reported once.
  queue_completed_recording_metadata(app, "rid", "me/..", "arm", nullptr);
  queue_completed_recording_metadata(app, "rid", "me/..", "arm", nullptr);
  std::vector<Json> texts;
  for (const auto& [e, p] : sink->all()) {
    if (e == "record-log") texts.push_back(p);
  }
  const std::string bad =
      "[arm] Completed dataset was not queued: Recording repo ID does not contain a valid dataset name";
  EXPECT_EQ(texts,
            (std::vector<Json>{
                "[bot] Completed dataset was not queued: the LeRobot Dataset Sync module is not installed", bad, bad}));
}

}  // namespace
}  // namespace pelmor::remote
