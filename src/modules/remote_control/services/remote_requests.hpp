#pragma once
// The five run requests as the front end sends them, their checks and their command lines.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "modules/remote_control/models/run_requests.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor::remote {

// Each gives nothing or the first failing check's sentence. A text holding NUL is refused last.
std::expected<void, std::string> validate_teleop_config(const RemoteTeleopConfig& c);
std::expected<void, std::string> validate_record_config(const RemoteRecordConfig& c);
std::expected<void, std::string> validate_replay_config(const RemoteReplayConfig& c);
std::expected<void, std::string> validate_rollout_config(const RemoteRolloutConfig& c);
std::expected<void, std::string> validate_inference_config(const RemoteInferenceConfig& c);

// The uv program's arguments, in order.
std::vector<std::string> build_teleop_args(const RemoteTeleopConfig& c);
std::vector<std::string> build_record_args(const RemoteRecordConfig& c);
std::vector<std::string> build_replay_args(const RemoteReplayConfig& c);
std::vector<std::string> build_rollout_args(const RemoteRolloutConfig& c);
std::vector<std::string> build_inference_args(const RemoteInferenceConfig& c);

// "uv" and the arguments joined by single blanks; display only, never executed.
using pelmor::format_uv_command;

}  // namespace pelmor::remote
