#pragma once
// The completed-recording hand-off. Dataset sync registers its queue and transmission steps as the
// shared state `hand_offs::CompletedRecordingSync`; without it, the hand-off reports that the dataset was not
// queued. Runs on the thread the recording's monitor starts for it.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "modules/remote_control/models/run_requests.hpp"
#include "services/hand_offs/hand_offs.hpp"

namespace pelmor::remote {

void queue_completed_recording_metadata(AppContext& app, const std::string& robot_id, const std::string& repo_id,
                                        const std::string& nickname, const Db& db);

}  // namespace pelmor::remote
