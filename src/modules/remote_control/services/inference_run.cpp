// Inference: a policy drives the robot without recording. The direct child is uv: ending it alone
// would leave the policy program driving the robot, so the stop ends the whole tree.
#include <fmt/format.h>

#include "modules/remote_control/services/policy_path.hpp"
#include "modules/remote_control/services/remote_requests.hpp"
#include "modules/remote_control/services/remote_runs.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/stop_routines.hpp"

namespace pelmor::remote {

namespace {

// Puts the resolved path into the config itself, so whatever reads the config afterwards sees that
// path and not the one requested. A path that cannot be resolved is returned as the error and
// model_path stays as it was.
Result<void> prepare(RemoteInferenceConfig& c, const runs::PythonCommandEnvironment& env) {
  c.model_path = PELMOR_TRY(resolve_policy_path(c.model_path, env.working_dir));
  return {};
}

std::string start_line(const RemoteInferenceConfig& c) {
  // The duration shown is the config's episode_time_s.
  return fmt::format("Starting inference: nickname={}, remote_ip={}, model_path={}, task={}, fps={}, duration={}",
                     c.nickname, c.remote_ip, c.model_path, c.single_task, c.fps, format_some_f64(c.episode_time_s));
}

// The steps in which inference supplies its own behaviour to the shared run code. It has no fields
// and its methods are const, so one object serves every inference run.
class InferenceSteps final : public runs::KindSteps {
 public:
  // The runtime's Python command as it is, buffered.
  Result<runs::PythonCommandEnvironment> environment(AppContext& app) const override {
    return runs::python_command_environment(app);
  }
  // The direct kill's error when that failed too.
  std::string kill_failure_cause(const Result<void>& tree, const Result<void>& direct) const override {
    // Expects a tree kill that failed, since its error is read whenever the direct kill succeeded.
    // With the tree failing with A, a direct kill that works gives A, and one that fails with B
    // gives B.
    return direct ? tree.error() : direct.error();
  }
};
// INFERENCE_RUN keeps this object's address, so it has to live as long as that description.
const InferenceSteps INFERENCE_STEPS;

}  // namespace

// Ties the functions above to the texts and events of this kind. Starting takes the whole
// description, while stopping and supervision take only its rules. The {} marks in the texts are
// filled in by position, so a reworded text has to keep their number and order.
const runs::RunDescription<RemoteInferenceConfig> INFERENCE_RUN{
    .rules =
        {
            .kind = RunKind::Inference,
            .log_event = events::INFERENCE_LOG,
            .label = "tandrell-inference",
            .start = {.spawn_failure = "Failed to start inference (shell): {}. Command: {}. Working dir: {}",
                      .answer = "Inference command started successfully for nickname: {}"},
            .output = {.shell_error = "Inference shell error: {}",
                       .terminated = "Inference process terminated (code={}, signal={})",
                       .stop_flag = runs::MonitorStop::EndsAtNextEvent},
            .exit = {.event = events::INFERENCE_PROCESS_SHUTDOWN,
                     .message = "Inference process died unexpectedly",
                     .completed = "Inference process completed"},
            .stop = {.method = runs::StopMethod::KillTree,
                     .not_found = "Inference process not found. Stop command sent for nickname: {}",
                     .not_found_logged = true,
                     .answer = "Inference command stop sent for nickname: {}",
                     .kill_failure = "Failed to kill inference process: {}"},
            .robot = {.running = "Inference", .starting = "inference"},
            .steps = &INFERENCE_STEPS,
        },
    .validate = validate_inference_config,
    .prepare = prepare,
    .arguments = build_inference_args,
    .start_line = start_line,
};

Result<std::string> start_remote_inference(AppContext& app, std::shared_ptr<RemoteInferenceProcess> reg,
                                           RemoteInferenceConfig config) {
  return runs::start_run(app, INFERENCE_RUN, std::move(reg), std::move(config));
}

// Needs no config, only the nickname to find the run by. The stop command passes db on unchecked,
// so it can be null here.
std::string stop_inference_process(AppContext& app, const Db& db, RemoteInferenceProcess& reg,
                                   const std::string& nickname) {
  return *runs::stop_run(app, INFERENCE_RUN.rules, reg, db, nickname);
}

}  // namespace pelmor::remote
