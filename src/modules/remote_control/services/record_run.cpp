// Recording: the escape key in the key-state file asks the program to finish its episode; its
// watchdog forces the tree after the finishing window. A recording that ends well is handed off.
#include <fmt/format.h>

#include "modules/remote_control/services/recording_hand_off.hpp"
#include "modules/remote_control/services/remote_files.hpp"
#include "modules/remote_control/services/remote_requests.hpp"
#include "modules/remote_control/services/remote_runs.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/stop_routines.hpp"

namespace pelmor::remote {

namespace {

// Shared by the request and its removal: clear_own_request recognises the request by comparing the
// file with this list's encoding, so both must use the same keys.
const std::vector<std::string> ESCAPE = {"escape"};

// The nickname is enough here, because keyboard_state_path builds the key-state file's name from
// it and from no other field of the config.
std::optional<std::string> clash(AppContext& app, const RemoteRecordConfig& c) {
  return key_state_clash(app, c.nickname);
}

// Writes an empty key list, so that an escape left in the file by an earlier stop is not read by
// the new recording as a request to finish. A failed write is returned as the error.
Result<void> clear_keys(RemoteRecordConfig& c, const runs::PythonCommandEnvironment&) {
  return write_keyboard_state(c.nickname, {});
}

// Shows the texts as the request gave them, while build_record_args trims them, so spaces around a
// value are visible here but do not reach the child.
std::string start_line(const RemoteRecordConfig& c) {
  return fmt::format(
      "Starting remote record: nickname={}, remote_ip={}, repo_id={}, num_episodes={}, episode_time_s={}, "
      "reset_time_s={}",
      c.nickname, c.remote_ip, c.repo_id, c.num_episodes, format_f64(c.episode_time_s), format_f64(c.reset_time_s));
}

// The child is given this file's path in --teleop_keyboard.input_state_path, so writing to it is
// how the request reaches the recording. The write replaces the whole list: keys held until then
// are dropped and the file reads ["escape"].
Result<void> ask_recording_to_finish(std::string_view nickname) {
  auto written = write_keyboard_state(nickname, ESCAPE);
  if (!written) return std::unexpected(fmt::format("Failed to request graceful recording stop: {}", written.error()));
  return {};
}

// A newer run of the nickname may have rewritten the file by now: only our own request is removed.
void clear_own_request(std::string_view nickname) {
  // The comparison is on exact bytes: a file holding ["escape"] is removed, while the [] that
  // clear_keys writes for a newer run stays. A file that cannot be read is unlinked as well, which
  // does no harm when it is simply missing.
  const auto key_file = keyboard_state_path(nickname);
  const auto content = read_private_file(key_file);
  if (!content || *content == encode_keyboard_state(ESCAPE)) remove_private_file(key_file);
}

// A recording that ends well is handed off, on a thread of its own.
runs::RunMoments<> hand_off(AppContext& app, const RemoteRecordConfig& c, const std::shared_ptr<runs::RunRegistry>&,
                            const Db& db) {
  // The config and the database handle are captured by value because the callback runs after this
  // function has returned. The app is captured by reference and must outlive the run.
  return {
      .completed = [&app, c, db] { queue_completed_recording_metadata(app, c.robot_id, c.repo_id, c.nickname, db); }};
}

}  // namespace

// What sets a recording apart from the other kinds of run: its texts and events, its way of
// stopping, and the functions above and in remote_requests that check the config and build the
// arguments. The forcing text says 30 seconds in words, so it has to change together with the
// 30'000 ms window. The marker must match what the recording program prints, or the ready message
// would not follow the real start of capture.
const runs::RunDescription<RemoteRecordConfig> RECORD_RUN{
    .rules =
        {
            .kind = RunKind::Record,
            .log_event = events::RECORD_LOG,
            .label = "tandrell-record",
            .start = {.needs_database = false,
                      .waits_for_replaced = true,
                      .spawn_failure = "Failed to start record (shell): {}. Command: {}. Working dir: {}",
                      .answer = "Recording command started successfully for nickname: {}"},
            .output = {.ready_test = runs::ReadyTest::UntilReady,
                       .marker = "Recording episode",
                       .ready_message = "Recording ready: capture loop is running.",
                       .shell_error = "Record shell error: {}",
                       .terminated = "Record process terminated (code={}, signal={})"},
            .exit = {.event = events::RECORD_PROCESS_SHUTDOWN,
                     .message = "Record process died unexpectedly",
                     .completed = "Record process completed"},
            .stop = {.method = runs::StopMethod::Watchdog,
                     .not_found = "Record process not found. Stop command sent for nickname: {}",
                     .not_found_logged = true,
                     .stopping = "Stopping recording and finalizing captured data...",
                     .answer = "Record command stop requested for nickname: {}",
                     .kill_failure = "Failed to kill record process tree: {}",
                     .ask = ask_recording_to_finish,
                     .clear = clear_own_request,
                     .window = {std::chrono::milliseconds(30'000), "PELMOR_RECORD_STOP_WINDOW_MS"},
                     .forcing =
                         "Recording did not finish finalizing within 30 seconds; forcing its process tree to stop.",
                     .saved = "Recording stopped and captured data is saved.",
                     .not_saved = "Recording stopped before dataset finalization completed.",
                     .finalized_event = events::RECORD_PROCESS_FINALIZED,
                     // A forced end lost the episode being saved; the page must not call it saved.
                     .finalized_reports_forced = true,
                     .closing = "the recording"},
            .robot = {.running = "A recording", .starting = "a recording"},
        },
    .validate = validate_record_config,
    .clash = clash,
    .prepare = clear_keys,
    .arguments = build_record_args,
    .start_line = start_line,
    .moments = hand_off,
};

// Takes the config by value and moves it on, so the caller's copy is not needed once the run has
// started.
Result<std::string> start_remote_record(AppContext& app, std::shared_ptr<RemoteRecordProcess> reg,
                                        RemoteRecordConfig config) {
  return runs::start_run(app, RECORD_RUN, std::move(reg), std::move(config));
}

// Passes just the rules, not the whole description: a stop works from the nickname and needs
// nothing of the config the run was started with.
std::string stop_record_process(AppContext& app, const Db& db, RemoteRecordProcess& reg, const std::string& nickname) {
  return *runs::stop_run(app, RECORD_RUN.rules, reg, db, nickname);
}

}  // namespace pelmor::remote
