#include "modules/remote_control/services/recording_hand_off.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "modules/remote_control/services/remote_runs.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "services/runs/run_log.hpp"

namespace pelmor::remote {

namespace {

void say(AppContext& app, std::string_view nickname, std::string_view text) {
  runs::emit_run_log(app, RECORD_RUN.rules, nickname, text);
}

// The run's log on screen says a part that is not installed in words; where it was looked for goes
// to the run log file.
std::string shown_cause(const std::string& error) {
  constexpr std::string_view NO_MODULE = "LeRobot Dataset Sync module is unavailable at ";
  constexpr std::string_view NO_PYTHON = "Tandrell Python environment is unavailable at ";
  if (error.starts_with(NO_MODULE)) return "the LeRobot Dataset Sync module is not installed";
  if (error.starts_with(NO_PYTHON)) return "the Tandrell Python environment is not installed";
  return error;
}

// Whether this program has told the run log that a part of the sync is not installed: a state of
// the setup, said with the first recording that meets it, not again with every one.
struct SyncPartMissingSaid {
  static constexpr const char* STATE_NAME = "SyncPartMissingSaid";
  std::atomic<bool> said{false};
};

bool first_to_say_missing(AppContext& app) {
  auto state = app.states().get<SyncPartMissingSaid>();
  if (!state) {
    // A second caller's manage() fails; both then read the one that holds.
    (void)app.states().manage(std::make_shared<SyncPartMissingSaid>());
    state = app.states().get<SyncPartMissingSaid>();
  }
  return state && !state->said.exchange(true);
}

}  // namespace

void queue_completed_recording_metadata(AppContext& app, const std::string& robot_id, const std::string& repo_id,
                                        const std::string& nickname, const Db& db) {
  const auto sync = app.states().get<hand_offs::CompletedRecordingSync>();
  Result<std::string> queued = hand_offs::dataset_name_from_repo_id(repo_id);
  if (queued) {
    queued =
        sync && sync->queue
            ? sync->queue(app.base_dir(), db, robot_id, repo_id)
            : Result<std::string>(std::unexpected(std::string("LeRobot Dataset Sync is not available in this build")));
  }
  if (!queued) {
    const std::string shown = shown_cause(queued.error());
    const bool part_missing = shown != queued.error();
    if (part_missing) {
      runs::log_line(app, RECORD_RUN.rules,
                     fmt::format("[{}] Completed dataset was not queued: {}", nickname, queued.error()));
    }
    if (!part_missing || first_to_say_missing(app))
      say(app, nickname, fmt::format("Completed dataset was not queued: {}", shown));
    return;
  }
  say(app, nickname, fmt::format("Completed dataset metadata queued for sync: {}", *queued));
  if (sync && sync->transmit) {
    auto sent = sync->transmit(db, 20);
    if (!sent) say(app, nickname, fmt::format("Dataset metadata remains queued: {}", sent.error()));
  }
}

}  // namespace pelmor::remote
