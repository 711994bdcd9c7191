#pragma once
// The five run requests as the front end sends them, their checks and their command lines.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "modules/remote_control/models/run_requests.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor::remote {

// Each gives nothing or the first failing check's sentence. A text holding NUL is refused last.
Result<void> validate_teleop_config(const RemoteTeleopConfig& c);
Result<void> validate_record_config(const RemoteRecordConfig& c);
Result<void> validate_replay_config(const RemoteReplayConfig& c);
Result<void> validate_rollout_config(const RemoteRolloutConfig& c);
Result<void> validate_inference_config(const RemoteInferenceConfig& c);

// The uv program's arguments, in order.
std::vector<std::string> build_teleop_args(const RemoteTeleopConfig& c);
std::vector<std::string> build_record_args(const RemoteRecordConfig& c);
std::vector<std::string> build_replay_args(const RemoteReplayConfig& c);
std::vector<std::string> build_rollout_args(const RemoteRolloutConfig& c);
std::vector<std::string> build_inference_args(const RemoteInferenceConfig& c);

// "uv" and the arguments joined by single blanks; display only, never executed.
using pelmor::runs::format_uv_command;

}  // namespace pelmor::remote
