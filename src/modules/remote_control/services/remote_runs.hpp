#pragma once
// The five kinds of runs against a robot on the network, each one description for the run
// supervisor (services/runs): teleop_run.cpp, record_run.cpp, replay_run.cpp, rollout_run.cpp,
// inference_run.cpp. The functions below are the commands' entry points.
//
// Threads: a start runs on the caller's thread (a pool task) and blocks only for its replacement
// and the command-log record; a stop runs on the caller's thread (the sync dispatch thread). Each
// run's monitor, exit watch and readers, and each stop's watchdog, run in the application's
// ThreadGroup; RunSupervisor::stop_all ends every run at shutdown.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "modules/remote_control/models/run_requests.hpp"
#include "modules/remote_control/services/recording_hand_off.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor::remote {

using runs::kill_direct_child;
using runs::run_group_alive;
using runs::spawn_run_child;

extern const runs::RunDescription<RemoteTeleopConfig> TELEOP_RUN;
extern const runs::RunDescription<RemoteRecordConfig> RECORD_RUN;
extern const runs::RunDescription<RemoteReplayConfig> REPLAY_RUN;
extern const runs::RunDescription<RemoteRolloutConfig> ROLLOUT_RUN;
extern const runs::RunDescription<RemoteInferenceConfig> INFERENCE_RUN;

// Starts: the answer text, or the error text the call fails with.
Result<std::string> start_remote_teleop(AppContext& app, std::shared_ptr<RemoteTeleopProcess> reg,
                                        RemoteTeleopConfig config);
Result<std::string> start_remote_record(AppContext& app, std::shared_ptr<RemoteRecordProcess> reg,
                                        RemoteRecordConfig config);
Result<std::string> start_remote_replay(AppContext& app, std::shared_ptr<RemoteReplayProcess> reg,
                                        RemoteReplayConfig config);
Result<std::string> start_remote_rollout(AppContext& app, std::shared_ptr<RemoteRolloutProcess> reg,
                                         RemoteRolloutConfig config);
Result<std::string> start_remote_inference(AppContext& app, std::shared_ptr<RemoteInferenceProcess> reg,
                                           RemoteInferenceConfig config);

// Stops. Without a database the run is still stopped; only its command-log completion is skipped.
std::string stop_teleop_process(AppContext& app, const Db& db, RemoteTeleopProcess& reg, const std::string& nickname);
std::string stop_record_process(AppContext& app, const Db& db, RemoteRecordProcess& reg, const std::string& nickname);
std::string stop_replay_process(AppContext& app, const Db& db, RemoteReplayProcess& reg, const std::string& nickname);
Result<std::string> stop_rollout_process(AppContext& app, const Db& db, RemoteRolloutProcess& reg,
                                         const std::string& nickname);
std::string stop_inference_process(AppContext& app, const Db& db, RemoteInferenceProcess& reg,
                                   const std::string& nickname);

// Refusals of a start whose shared file a run of another nickname already uses: teleoperation and
// recording read the key-state file, rollouts the stop file.
std::optional<std::string> key_state_clash(AppContext& app, const std::string& nickname);
std::optional<std::string> stop_file_clash(AppContext& app, const std::string& nickname);

}  // namespace pelmor::remote
