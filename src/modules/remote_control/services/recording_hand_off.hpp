#pragma once
// The completed-recording hand-off. The dataset-sync service installs its queue and transmission
// steps; until it does, the hand-off reports that the dataset was not queued. Runs on the thread
// the recording's monitor starts for it.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "modules/remote_control/models/run_requests.hpp"

namespace pelmor::remote {

struct CompletedRecordingSync {
  // (db, robot id, repo id) -> object key of the queued upload, or the error text.
  std::function<Result<std::string>(Db, const std::string&, const std::string&)> queue;
  // (db, limit) -> nothing or the error text of the transmission as a whole.
  std::function<Result<void>(Db, unsigned)> transmit;
};
void set_completed_recording_sync(CompletedRecordingSync sync);

// "Recording repo ID does not contain a valid dataset name" when the last part is empty, "." or "..".
Result<std::string> dataset_name_from_repo_id(std::string_view repo_id);
void queue_completed_recording_metadata(AppContext& app, std::string robot_id, std::string repo_id,
                                        std::string nickname, Db db);

}  // namespace pelmor::remote
