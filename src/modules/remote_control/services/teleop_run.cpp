// Teleoperation: the leader arms and the keyboard drive the robot until the stop ends the tree.
#include <fmt/format.h>

#include "modules/remote_control/services/remote_files.hpp"
#include "modules/remote_control/services/remote_requests.hpp"
#include "modules/remote_control/services/remote_runs.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/run_log.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/stop_routines.hpp"

namespace pelmor::remote {

namespace {

// The check gets the nickname alone, since the key state is kept by nickname; the ports and the
// remote address of the config play no part in it here.
std::optional<std::string> clash(AppContext& app, const RemoteTeleopConfig& c) {
  return key_state_clash(app, c.nickname);
}

// Fills the prepare slot of TELEOP_RUN. Writing an empty state replaces what an earlier run under
// this nickname may have left, so old key presses do not carry over into the new one. The Python
// environment is not needed and stays unnamed; a failed write goes back to the caller as the
// Result.
Result<void> clear_keys(RemoteTeleopConfig& c, const runs::PythonCommandEnvironment&) {
  return write_keyboard_state(c.nickname, {});
}

// The placeholders are filled by position, so a new field needs its name in the text and its
// argument at the same place in the list.
std::string start_line(const RemoteTeleopConfig& c) {
  return fmt::format(
      "Starting remote teleop: nickname={}, remote_ip={}, left_arm_port={}, right_arm_port={}, keyboard={}, fps={}",
      c.nickname, c.remote_ip, c.left_arm_port, c.right_arm_port, c.keyboard, c.fps);
}

// Fills the clear slot of the stop rules, and works on the same per-nickname state that clear_keys
// writes.
void remove_key_state(std::string_view nickname) { remove_private_file(keyboard_state_path(nickname)); }

// The command line goes to the page too.
class TeleopSteps final : public runs::KindSteps {
 public:
  void announce(AppContext& app, const runs::RunRules& rules, const runs::Launch& l,
                const std::string& command) const override {
    // The shared announcement runs first, so the command line follows it in the log.
    KindSteps::announce(app, rules, l, command);
    // An empty start line also holds back the command line.
    if (!l.start_line.empty()) runs::emit_run_log(app, rules, l.nickname, fmt::format("Command: {}", command));
  }
};
// The rules below keep a plain pointer to this object, so it needs static lifetime. It stands
// before TELEOP_RUN in the same file and is therefore initialised first.
const TeleopSteps TELEOP_STEPS;

}  // namespace

// All that sets teleop apart from other kinds of run is held here as data and callbacks for
// start_run and stop_run. The designated initialisers must keep the order in which the fields are
// declared. Texts with {} are format strings filled elsewhere: keep the number and order of their
// placeholders when rewording.
const runs::RunDescription<RemoteTeleopConfig> TELEOP_RUN{
    .rules =
        {
            .kind = RunKind::Teleop,
            .log_event = events::TELEOP_LOG,
            .label = "tandrell",
            .start = {.spawn_failure = "Failed to start teleop (shell): {}. Command: {}. Working dir: {}",
                      .answer = "Remote teleop command started successfully for nickname: {}"},
            .output = {.ready_test = runs::ReadyTest::StdoutConsumed,
                       .marker = "Teleop loop time:",
                       .ready_message = "Teleop ready: control loop is running.",
                       .shell_error = "Teleop shell error: {}",
                       .terminated = "Teleop process terminated (code={}, signal={})",
                       .stop_flag = runs::MonitorStop::EndsAtNextEvent},
            .exit = {.event = events::TELEOP_PROCESS_SHUTDOWN, .message = "Teleop process died unexpectedly"},
            .stop = {.method = runs::StopMethod::KillTree,
                     .not_found = "Teleop process not found. Stop command sent for nickname: {}",
                     .not_found_logged = true,
                     .answer = "Teleop command stop sent for nickname: {}",
                     .kill_failure = "Failed to kill teleop process tree: {}",
                     .clear = remove_key_state},
            .robot = {.running = "Teleoperation", .starting = "teleoperation"},
            .steps = &TELEOP_STEPS,
        },
    .validate = validate_teleop_config,
    .clash = clash,
    .prepare = clear_keys,
    .arguments = build_teleop_args,
    .start_line = start_line,
};

// The caller may keep its own share of the process registry, while the config is consumed by the
// call.
Result<std::string> start_remote_teleop(AppContext& app, std::shared_ptr<RemoteTeleopProcess> reg,
                                        RemoteTeleopConfig config) {
  return runs::start_run(app, TELEOP_RUN, std::move(reg), std::move(config));
}

// Stopping needs only the rules and the nickname, not a config, so the typed half of TELEOP_RUN is
// left out. The registry is borrowed here, whereas a start takes a share of it.
std::string stop_teleop_process(AppContext& app, const Db& db, RemoteTeleopProcess& reg, const std::string& nickname) {
  return *runs::stop_run(app, TELEOP_RUN.rules, reg, db, nickname);
}

}  // namespace pelmor::remote
