#pragma once
// The five kinds of runs against a robot on the network: starts, output monitors, stops, stop
// watchdogs and the completed-recording hand-off.
//
// Threads: a start runs on the caller's thread (a pool task) and blocks only for its replacement
// pause and the command-log record; a stop runs on the caller's thread (the sync dispatch thread).
// Each run then has one monitor thread, one exit-watcher thread and its reader threads; each stop
// of a record, rollout or replay one watchdog thread. All are detached and need `app` to outlive them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/app_context.hpp"
#include "database/database_manager.hpp"
#include "services/process/run_registry.hpp"
#include "modules/remote_control/services/remote_requests.hpp"
#include "modules/remote_control/services/run_child.hpp"
#include "services/process/runtime_child.hpp"

namespace pelmor::remote {

using Db = std::shared_ptr<DatabaseManager>;

enum class Kind { Teleop, Record, Replay, Rollout, Inference };
RunKind run_kind(Kind kind);
std::string_view kind_name(Kind kind);       // "teleop" ...
std::string_view log_event_name(Kind kind);  // "teleop-log" ...

// "[{nickname}] {message}" as a JSON string on the kind's log event; nothing written to a file.
void emit_run_log(AppContext& app, Kind kind, std::string_view nickname, std::string_view message);
inline void emit_teleop_log(AppContext& a, std::string_view n, std::string_view m) { emit_run_log(a, Kind::Teleop, n, m); }
inline void emit_record_log(AppContext& a, std::string_view n, std::string_view m) { emit_run_log(a, Kind::Record, n, m); }
inline void emit_replay_log(AppContext& a, std::string_view n, std::string_view m) { emit_run_log(a, Kind::Replay, n, m); }
inline void emit_rollout_log(AppContext& a, std::string_view n, std::string_view m) { emit_run_log(a, Kind::Rollout, n, m); }
inline void emit_inference_log(AppContext& a, std::string_view n, std::string_view m) { emit_run_log(a, Kind::Inference, n, m); }

// Waits and windows of the starts and stop watchdogs. The two finishing windows can be shortened for
// tests through PELMOR_RECORD_STOP_WINDOW_MS and PELMOR_ROLLOUT_STOP_WINDOW_MS.
struct RemoteTimings {
  std::chrono::milliseconds replace_pause{500};
  std::chrono::milliseconds record_window{30'000};
  std::chrono::milliseconds rollout_window{60'000};
  std::chrono::milliseconds replay_unit{5'000};
  std::chrono::milliseconds poll{100};
};
RemoteTimings remote_timings();

// Starts: the answer text, or the error text the call fails with.
std::expected<std::string, std::string> start_remote_teleop(AppContext& app, std::shared_ptr<RemoteTeleopProcess> reg,
                                                            RemoteTeleopConfig config);
std::expected<std::string, std::string> start_remote_record(AppContext& app, std::shared_ptr<RemoteRecordProcess> reg,
                                                            RemoteRecordConfig config);
std::expected<std::string, std::string> start_remote_replay(AppContext& app, std::shared_ptr<RemoteReplayProcess> reg,
                                                            RemoteReplayConfig config);
std::expected<std::string, std::string> start_remote_rollout(AppContext& app, std::shared_ptr<RemoteRolloutProcess> reg,
                                                             RemoteRolloutConfig config);
std::expected<std::string, std::string> start_remote_inference(AppContext& app,
                                                               std::shared_ptr<RemoteInferenceProcess> reg,
                                                               RemoteInferenceConfig config);

// Stop routines. Each holds its registry's lock from the removal until it returns. Without a
// database the run is still stopped; only its command-log completion is skipped.
std::string stop_teleop_process(AppContext& app, Db db, RemoteTeleopProcess& reg, const std::string& nickname);
std::string stop_record_process(AppContext& app, Db db, RemoteRecordProcess& reg, const std::string& nickname);
std::string stop_replay_process(AppContext& app, Db db, RemoteReplayProcess& reg, const std::string& nickname);
std::expected<std::string, std::string> stop_rollout_process(AppContext& app, Db db, RemoteRolloutProcess& reg,
                                                             const std::string& nickname);
std::string stop_inference_process(AppContext& app, Db db, RemoteInferenceProcess& reg, const std::string& nickname);

// Watchdog bodies (run on a detached thread of their own by the stops).
void record_stop_watchdog(AppContext& app, std::string nickname, std::shared_ptr<ChildProcess> child, std::uint32_t pid,
                          bool escape_written, std::chrono::milliseconds window, std::chrono::milliseconds poll);
void rollout_stop_watchdog(AppContext& app, std::filesystem::path stop_file, std::string nickname,
                           std::shared_ptr<ChildProcess> child, std::uint32_t pid, bool stop_written,
                           std::chrono::milliseconds window, std::chrono::milliseconds poll);
void replay_stop_watchdog(AppContext& app, std::shared_ptr<ChildProcess> child, std::uint32_t pid, std::uint8_t grace_count,
                          std::chrono::milliseconds unit, std::chrono::milliseconds poll);

// The completed-recording hand-off. The dataset-sync service installs its queue and transmission
// steps; until it does, the hand-off reports that the dataset was not queued.
struct CompletedRecordingSync {
  // (db, robot id, repo id) -> object key of the queued upload, or the error text.
  std::function<std::expected<std::string, std::string>(Db, const std::string&, const std::string&)> queue;
  // (db, limit) -> nothing or the error text of the transmission as a whole.
  std::function<std::expected<void, std::string>(Db, unsigned)> transmit;
};
void set_completed_recording_sync(CompletedRecordingSync sync);
// "Recording repo ID does not contain a valid dataset name" when the last part is empty, "." or "..".
std::expected<std::string, std::string> dataset_name_from_repo_id(std::string_view repo_id);
void queue_completed_recording_metadata(AppContext& app, std::string robot_id, std::string repo_id,
                                        std::string nickname, Db db);

}  // namespace pelmor::remote
