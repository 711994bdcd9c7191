// Rollout: a policy drives the robot and records its episode. "stop" in the stop file asks it to
// finish; its watchdog forces the tree after the finishing window.
#include <fmt/format.h>

#include "modules/remote_control/services/policy_path.hpp"
#include "modules/remote_control/services/remote_files.hpp"
#include "modules/remote_control/services/remote_requests.hpp"
#include "modules/remote_control/services/remote_runs.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/stop_routines.hpp"

namespace pelmor::remote {

namespace {

// Two rollouts sharing a stop file could not be stopped apart, and preparing one would delete a
// request meant for the other.
std::optional<std::string> clash(AppContext& app, const RemoteRolloutConfig& c) {
  return stop_file_clash(app, c.nickname);
}

// A stale stop file would end the new rollout at once.
Result<void> prepare(RemoteRolloutConfig& c, const runs::PythonCommandEnvironment& env) {
  remove_private_file(rollout_stop_file_path(c.nickname));
  // The resolved path replaces the requested one in the config, so whatever reads the config after
  // this step sees the resolved path. A failure is returned to the caller; the stop file has
  // already been removed by then.
  c.model_path = PELMOR_TRY(resolve_policy_path(c.model_path, env.working_dir));
  return {};
}

// The duration goes through format_f64, so a whole number of seconds shows without a fraction or
// exponent: 60.0 reads as 60.
std::string start_line(const RemoteRolloutConfig& c) {
  return fmt::format("Starting rollout: nickname={}, remote_ip={}, model_path={}, duration={}, task={}, recording={}",
                     c.nickname, c.remote_ip, c.model_path, format_f64(c.duration), c.task,
                     c.record_data ? "true" : "false");
}

// Only places the request and returns; it does not wait for the rollout to finish. A failed write
// is reported with the file's path, so the caller can tell that the rollout was never asked.
Result<void> ask_rollout_to_finish(std::string_view nickname) {
  const auto stop_file = rollout_stop_file_path(nickname);
  auto written = write_private_file(stop_file, "stop");
  if (!written) {
    return std::unexpected(
        fmt::format("Failed to request graceful rollout shutdown through {}: {}", stop_file.string(), written.error()));
  }
  return {};
}

// Serves both as the stop rules' clear step and as the clean-up when a run's output ends, so the
// same file may be removed twice.
void remove_stop_file(std::string_view nickname) { remove_private_file(rollout_stop_file_path(nickname)); }

class RolloutSteps final : public runs::KindSteps {
 public:
  // Its stop file goes with every end, unless a newer run of the nickname owns it by then.
  void output_ended(const runs::MonitorInputs& in) const override {
    // An unset superseded check counts as not superseded, and the file is removed. Deleting it
    // under a newer run could lose a stop request already written for that run.
    if (!(in.superseded && in.superseded())) remove_stop_file(in.nickname);
  }
  // A stop of no rollout fails with the text.
  Result<std::string> not_found(std::string text) const override { return std::unexpected(std::move(text)); }
};
// ROLLOUT_RUN keeps this object's address, so it must live as long as the description. It holds no
// state of its own, so one const instance can serve several rollouts.
const RolloutSteps ROLLOUT_STEPS;

}  // namespace

// Ties the functions above to the shared run supervisor: clash and prepare serve the start, ask
// and clear serve the stop. The {} places in the texts are filled in elsewhere, so rewording must
// keep their number and order. The finishing window is 60,000 ms, one minute. The extern
// declaration in remote_runs.hpp gives this const object external linkage; without it the name
// would be local to this source file.
const runs::RunDescription<RemoteRolloutConfig> ROLLOUT_RUN{
    .rules =
        {
            .kind = RunKind::Rollout,
            .log_event = events::ROLLOUT_LOG,
            .label = "tandrell-rollout",
            .start = {.waits_for_replaced = true,
                      .spawn_failure = "Failed to start rollout (shell): {}. Command: {}. Working dir: {}",
                      .answer = "Rollout command started successfully for nickname: {}"},
            .output = {.ready_test = runs::ReadyTest::UntilReady,
                       .marker = "Rollout setup complete, starting rollout",
                       .ready_message = "Rollout ready: control loop is running.",
                       .shell_error = "Rollout shell error: {}",
                       .terminated = "Rollout process terminated (code={}, signal={})"},
            .exit = {.event = events::ROLLOUT_PROCESS_SHUTDOWN,
                     .message = "Rollout process died unexpectedly",
                     .completed = "Rollout process completed"},
            .stop = {.method = runs::StopMethod::Watchdog,
                     .not_found = "Rollout process not found for nickname: {}",
                     .not_found_logged = true,
                     .stopping = "Stopping rollout and finalizing recorded data...",
                     .answer = "Rollout command stop sent for nickname: {}",
                     .kill_failure = "Failed to kill rollout process tree: {}",
                     .ask = ask_rollout_to_finish,
                     .clear = remove_stop_file,
                     .window = {std::chrono::milliseconds(60'000), "PELMOR_ROLLOUT_STOP_WINDOW_MS"},
                     .forcing = "Rollout did not finish within its shutdown window; forcing its process tree to stop.",
                     .saved = "Rollout stopped and recorded data is saved.",
                     .not_saved = "Rollout stopped before dataset finalization completed.",
                     .finalized_event = events::ROLLOUT_PROCESS_FINALIZED,
                     .finalized_reports_forced = true,
                     .closing = "the rollout"},
            .robot = {.running = "A rollout", .starting = "a rollout"},
            .steps = &ROLLOUT_STEPS,
        },
    .validate = validate_rollout_config,
    .clash = clash,
    .prepare = prepare,
    .arguments = build_rollout_args,
    .start_line = start_line,
};

// The config is taken by value because prepare rewrites its model path.
Result<std::string> start_remote_rollout(AppContext& app, std::shared_ptr<RemoteRolloutProcess> reg,
                                         RemoteRolloutConfig config) {
  return runs::start_run(app, ROLLOUT_RUN, std::move(reg), std::move(config));
}

// The result is passed on whole, not dereferenced as for a replay: RolloutSteps::not_found makes a
// stop without a rollout an error, and dereferencing an error is undefined.
Result<std::string> stop_rollout_process(AppContext& app, const Db& db, RemoteRolloutProcess& reg,
                                         const std::string& nickname) {
  return runs::stop_run(app, ROLLOUT_RUN.rules, reg, db, nickname);
}

}  // namespace pelmor::remote
