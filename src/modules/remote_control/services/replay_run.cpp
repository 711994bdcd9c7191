// Replay: plays a recorded episode back. It completes itself when it ends on its own; a stop gives
// it no grace (a watchdog of zero 5-second units ends it at once).
#include <fmt/format.h>

#include "modules/remote_control/services/remote_requests.hpp"
#include "modules/remote_control/services/remote_runs.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/run_log.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/stop_routines.hpp"

namespace pelmor::remote {

namespace {

std::string start_line(const RemoteReplayConfig& c) {
  return fmt::format("Starting dataset replay: nickname={}, remote_ip={}, repo_id={}, episode={}, fps={}", c.nickname,
                     c.remote_ip, c.repo_id, c.episode, c.fps);
}

// No pause after replacing a run; a replay that ends by itself closes itself: nothing may stop it
// any more, its entry and record go, and its end is told as what it was (completed only on a clean
// exit).
class ReplaySteps final : public runs::KindSteps {
 public:
  void after_replace() const override {}
  bool ended_by_itself(AppContext& app, const runs::RunRules& rules, const runs::ExitWatch& w,
                       const ExitStatus& status) const override {
    const runs::EndByItself end = runs::end_by_itself(rules.exit, status);
    runs::keep_end(app, rules, w, end.how, status, end.message);
    if (w.stop_flag) w.stop_flag->store(true);
    runs::unregister_ended(w);
    runs::emit_quietly(app, rules.exit.event, runs::run_ended(end.message, w.nickname, status));
    return true;
  }
};
const ReplaySteps REPLAY_STEPS;

}  // namespace

const runs::RunDescription<RemoteReplayConfig> REPLAY_RUN{
    .rules =
        {
            .kind = RunKind::Replay,
            .log_event = events::REPLAY_LOG,
            .label = "tandrell-replay",
            .start = {.spawn_failure = "Failed to start replay: {}. Command: {}. Working dir: {}",
                      .answer = "Dataset replay started for nickname: {}"},
            .output = {.ready_test = runs::ReadyTest::UntilReady,
                       .marker = "Replaying episode",
                       .ready_message = "Replay ready: action loop is running.",
                       .shell_error = "Replay shell error: {}",
                       .terminated = "Replay process terminated (code={}, signal={})"},
            .exit = {.event = events::REPLAY_PROCESS_SHUTDOWN,
                     .message = "Replay process exited",
                     .completed = "Replay process completed"},
            .stop = {.method = runs::StopMethod::Watchdog,
                     .not_found = "No active dataset replay for nickname: {}",
                     .stopping = "Stopping dataset replay...",
                     .answer = "Dataset replay stop requested for nickname: {}",
                     .kill_failure = "Failed to kill replay process tree: {}",
                     .window = {std::chrono::milliseconds(5'000 * 0)},
                     .closing = "the replay"},
            .robot = {.running = "A replay", .starting = "a replay"},
            .steps = &REPLAY_STEPS,
        },
    .validate = validate_replay_config,
    .arguments = build_replay_args,
    .start_line = start_line,
};

Result<std::string> start_remote_replay(AppContext& app, std::shared_ptr<RemoteReplayProcess> reg,
                                        RemoteReplayConfig config) {
  return runs::start_run(app, REPLAY_RUN, std::move(reg), std::move(config));
}

std::string stop_replay_process(AppContext& app, const Db& db, RemoteReplayProcess& reg, const std::string& nickname) {
  return *runs::stop_run(app, REPLAY_RUN.rules, reg, db, nickname);
}

}  // namespace pelmor::remote
