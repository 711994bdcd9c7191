#include "modules/remote_control/services/recording_hand_off.hpp"

#include <mutex>

#include <fmt/format.h>

#include "modules/remote_control/services/remote_runs.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "services/runs/run_log.hpp"

namespace pelmor::remote {

namespace {

std::mutex& sync_mutex() {
  static std::mutex m;
  return m;
}
CompletedRecordingSync& sync_slot() {
  static CompletedRecordingSync s;
  return s;
}

void say(AppContext& app, std::string_view nickname, std::string_view text) {
  runs::emit_run_log(app, RECORD_RUN.rules, nickname, text);
}

}  // namespace

void set_completed_recording_sync(CompletedRecordingSync sync) {
  std::lock_guard lock(sync_mutex());
  sync_slot() = std::move(sync);
}

Result<std::string> dataset_name_from_repo_id(std::string_view repo_id) {
  std::string t = trim(repo_id);
  while (!t.empty() && t.back() == '/') t.pop_back();
  const auto slash = t.rfind('/');
  std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string("Recording repo ID does not contain a valid dataset name"));
  }
  return name;
}

void queue_completed_recording_metadata(AppContext& app, std::string robot_id, std::string repo_id,
                                        std::string nickname, Db db) {
  CompletedRecordingSync sync;
  {
    std::lock_guard lock(sync_mutex());
    sync = sync_slot();
  }
  Result<std::string> queued = dataset_name_from_repo_id(repo_id);
  if (queued) {
    queued =
        sync.queue
            ? sync.queue(db, robot_id, repo_id)
            : Result<std::string>(std::unexpected(std::string("LeRobot Dataset Sync is not available in this build")));
  }
  if (!queued) {
    say(app, nickname, fmt::format("Completed dataset was not queued: {}", queued.error()));
    return;
  }
  say(app, nickname, fmt::format("Completed dataset metadata queued for sync: {}", *queued));
  if (sync.transmit) {
    auto sent = sync.transmit(db, 20);
    if (!sent) say(app, nickname, fmt::format("Dataset metadata remains queued: {}", sent.error()));
  }
}

}  // namespace pelmor::remote
