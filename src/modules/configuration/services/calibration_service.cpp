#include "modules/configuration/services/calibration_service.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "database/database_manager.hpp"
#include "modules/configuration/services/calibration_args.hpp"
#include "modules/configuration/services/calibration_output.hpp"
#include "platform/process.hpp"
#include "records/decode.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/runtime_child.hpp"
#include "services/runs/stop_routines.hpp"
#include "services/runs/waited_run.hpp"

namespace pelmor::configuration {

namespace {

constexpr std::string_view LOG_TAG = "calibration";
constexpr std::string_view TIMED_OUT_PREFIX = "Timed out after";

std::chrono::seconds seconds_from_env(const char* name, std::chrono::seconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n <= 0) return fallback;
  return std::chrono::seconds(n);
}

// A line that cannot be written was already reported on stderr.
void log_line(AppContext& app, std::string_view message) {
  (void)runs::append_app_log(app, runs::ROBOT_ACTIONS_LOG, LOG_TAG, message);
}

SpawnOptions runtime_spawn(const runs::PythonCommandEnvironment& env, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = env.program;
  o.args = std::move(args);
  o.cwd = env.working_dir;
  o.env = env.env;
  return o;
}

// What a calibration runs and how it is told.
struct CalibrationOrder {
  std::string_view label;
  std::string start_line;
  std::string_view launch_failure;  // "…: {}"
  std::vector<std::string> args;
  std::string record_robot_type;
  std::string nickname;
};

// One calibration: its order, and what the shared end keeps of it (runs::WaitedRun).
struct CalibrationRun final : runs::WaitedRun {
  explicit CalibrationRun(CalibrationOrder o) : order(std::move(o)) {}
  const CalibrationOrder order;
};

// What the start goes on: the robot (the registry's key) and the run's state.
struct CalibrationRequest {
  std::string nickname;
  std::shared_ptr<CalibrationRun> run;
};

// A calibration's lines go to robot-actions.log as they arrive and are kept for the verdict; its
// record is written before the spawn; its end is told by the call that waits for it (runs::run_to_end).
class CalibrationSteps final : public runs::KindStepsOf<CalibrationRun> {
 public:
  Result<runs::PythonCommandEnvironment> environment(AppContext& app) const override {
    return runs::python_command_environment(app);
  }
  void note(AppContext& app, const runs::RunRules&, std::string_view line) const override { log_line(app, line); }
  std::optional<Result<std::string>> record_first(AppContext&, const runs::RunRules&,
                                                  const runs::Launch& l) const override {
    const CalibrationOrder& order = state_of(l.moments.state).order;
    auto record =
        runs::create_command_log(*l.db, runs::format_uv_command(l.args), order.record_robot_type, order.nickname);
    if (!record) {
      std::string text = fmt::format("Failed to add command log: {}", record.error());
      log_diagnostic("{}", text);
      return std::unexpected(std::move(text));
    }
    return record;
  }
  // Announced by the call before its start (a start refused or failed is in the log too).
  void announce(AppContext&, const runs::RunRules&, const runs::Launch&, const std::string&) const override {}
  std::string spawn_failure(const runs::RunRules&, const runs::Launch& l, const std::string&,
                            const std::string& error) const override {
    return fmt::format(fmt::runtime(state_of(l.moments.state).order.launch_failure), error);
  }
  void monitor(AppContext& app, const runs::RunRules&, runs::MonitorInputs in,
               const std::stop_token& stop) const override {
    CalibrationRun& run = state_of(in.state);
    StreamEntries entries_out(run.order.label, "stdout"), entries_err(run.order.label, "stderr");
    auto end = runs::read_to_end(
        *in.events,
        [&](runs::RunEvent::Kind kind, const std::string& line) {
          auto& entries = kind == runs::RunEvent::Kind::Stdout ? entries_out : entries_err;
          if (auto entry = entries.entry(line)) log_line(app, *entry);
          return runs::KeepLine::InChildEnd;
        },
        stop);
    run.output_ended(std::move(end), in.stop_flag);
  }
  Result<void> output_verdict(const CommandOutput& output) const override { return check_calibration_output(output); }
  std::string end_line(const runs::RunState& state, const Result<void>& verdict) const override {
    const std::string_view label = state_of(state).order.label;
    if (verdict) return fmt::format("{} completed successfully", label);
    // A stop of a running calibration, or one that cancelled its start after the spawn.
    if (verdict.error() == CALIBRATION_CANCELLED || verdict.error() == runs::start_cancelled_text(state.nickname))
      return fmt::format("{} was cancelled", label);
    return fmt::format("{} failed: {}", label, verdict.error());
  }
};
const CalibrationSteps CALIBRATION_STEPS;

const runs::RunDescription<CalibrationRequest, CalibrationRuns, CalibrationRun> CALIBRATION_RUN{
    .rules =
        {
            .kind = RunKind::Calibration,
            .label = "calibration",
            // Two programs calibrating one robot would fight over its motors.
            .start = {.spawn_failure_note = {},
                      .when_running = runs::WhenRunning::Refuse,
                      .running = "A calibration is already running for {}",
                      .notes_environment_error = false},
            .output = {.stop_flag = runs::MonitorStop::EndsAtNextEvent},
            // Stopped at its time limit and at shutdown: at once, its whole tree.
            .stop = {.method = runs::StopMethod::KillTree,
                     .not_found = "No calibration running for {}",
                     .answer = "Calibration stopped for {}",
                     .kill_failure = "Failed to end calibration process tree: {}"},
            .robot = {"A calibration", "a calibration"},
            .wait = {.waited = true,
                     .timed_out = "Calibration command timed out after {} seconds and was stopped",
                     .stopped = CALIBRATION_CANCELLED,
                     .shut_down = "Calibration command was stopped: {}"},
            .steps = &CALIBRATION_STEPS,
        },
    .arguments = [](const CalibrationRequest& r) { return r.run->order.args; },
    .moments = [](AppContext&, const CalibrationRequest& r, const std::shared_ptr<CalibrationRuns>&,
                  const runs::Db&) { return runs::RunMoments{.state = r.run}; },
};

// Both calibrations: the shared start and end within the time limit. The record is created before
// the program starts, so no program ever runs without one, and it is completed with the real outcome.
Result<void> run_calibration(AppContext& app, const std::shared_ptr<CalibrationRuns>& registry,
                             CalibrationOrder order) {
  auto run = std::make_shared<CalibrationRun>(std::move(order));
  log_line(app, run->order.start_line);
  const std::string robot = directory::nickname_file_name(run->order.nickname);
  return runs::run_to_end(app, CALIBRATION_RUN, registry, CalibrationRequest{robot, std::move(run)},
                          calibration_timeout());
}

}  // namespace

const runs::RunRules& CALIBRATION_RULES = CALIBRATION_RUN.rules;

std::chrono::seconds calibration_timeout() {
  return seconds_from_env("PELMOR_CALIBRATION_TIMEOUT_SECONDS", std::chrono::seconds(900));
}

std::chrono::seconds serial_probe_timeout() {
  return seconds_from_env("PELMOR_SERIAL_PROBE_TIMEOUT_SECONDS", std::chrono::seconds(120));
}

std::string calibration_robot(const records::RemoteCalibrationConfig& config) {
  return directory::nickname_file_name(config.nickname);
}

std::string calibration_robot(const records::DesktopTeleopCalibrationConfig& config) {
  // The desktop order names the robot by its file name already.
  return directory::nickname_file_name(directory::nickname_file_name(config.nickname));
}

Result<void> remote_auto_calibrate(AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
                                   const std::shared_ptr<CalibrationRuns>& registry,
                                   const records::RemoteCalibrationConfig& config) {
  if (!db) return std::unexpected(db::not_initialized_text(app));
  // The runtime files its calibration under this id: it must be a plain file name.
  PELMOR_TRY_VOID(directory::validate_nickname(config.nickname, directory::AtSigns::Strip));
  // The type names the run's record, as it names a calibration folder: the same rule.
  PELMOR_TRY_VOID(directory::validate_robot_type(config.robot_type));
  return run_calibration(app, registry,
                         CalibrationOrder{
                             "Remote auto calibrate",
                             fmt::format("Remote auto calibrate started: nickname={}, robot_type={}, full_reset={}",
                                         config.nickname, config.robot_type, config.full_reset ? "true" : "false"),
                             "Failed to launch tandrell-calibrate: {}",
                             build_remote_calibrate_args(config.nickname, config.full_reset),
                             config.robot_type,
                             config.nickname,
                         });
}

Result<void> desktop_auto_calibrate_teleoperator(AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
                                                 const std::shared_ptr<CalibrationRuns>& registry,
                                                 const records::DesktopTeleopCalibrationConfig& config) {
  if (!db) return std::unexpected(db::not_initialized_text(app));
  const std::string nickname = directory::nickname_file_name(config.nickname);
  const std::string teleop_type = trim_unicode(config.teleop_type);
  const std::string left = trim_unicode(config.left_arm_port);
  const std::string right = trim_unicode(config.right_arm_port);
  if (teleop_type.empty()) return std::unexpected(std::string("teleop_type cannot be empty"));
  if (teleop_type != "bi_tandrell_leader") {
    return std::unexpected(fmt::format("Unsupported desktop teleoperator type: {}", teleop_type));
  }
  if (left.empty()) return std::unexpected(std::string("left_arm_port cannot be empty"));
  if (right.empty()) return std::unexpected(std::string("right_arm_port cannot be empty"));
  if (nickname.empty()) return std::unexpected(std::string("nickname cannot be empty"));
  // The nickname names the calibration file and the runtime's --id: the same rule as every other command.
  PELMOR_TRY_VOID(directory::validate_nickname(config.nickname, directory::AtSigns::Strip));
  // A NUL would cut the argument short in the child's argument vector, a line break split it in the
  // log, and a device name starting with '-' could be taken for an option.
  for (const auto& [field, value] : {std::pair{"left_arm_port", &left}, std::pair{"right_arm_port", &right}}) {
    if (value->find('\0') != std::string::npos) return std::unexpected(records::nul_field_text(field));
    if (has_line_break(*value)) return std::unexpected(records::line_break_field_text(field));
    if (value->starts_with('-')) return std::unexpected(records::leading_dash_field_text(field));
  }
  return run_calibration(
      app, registry,
      CalibrationOrder{
          "Desktop teleoperator calibrate",
          fmt::format("Desktop teleoperator calibration started: nickname={}, teleop_type={}, left_arm_port={}, "
                      "right_arm_port={}",
                      nickname, teleop_type, left, right),
          "Failed to launch desktop teleoperator calibration: {}",
          build_teleop_calibrate_args(left, right),
          teleop_type,
          nickname,
      });
}

std::string stop_calibration(AppContext& app, CalibrationRuns& registry, const std::string& nickname) {
  // The record is the calibration's own, completed by its call: a stop needs no database.
  auto stopped = runs::stop_run(app, CALIBRATION_RULES, registry, nullptr, directory::nickname_file_name(nickname));
  return stopped ? *stopped : stopped.error();
}

Result<std::vector<records::DesktopSerialPortInfo>> desktop_list_serial_ports(AppContext& app) {
  auto env = runs::python_command_environment(app);
  PELMOR_TRY_VOID(env);
  const auto limit = serial_probe_timeout();
  auto output = run_command(runtime_spawn(*env, build_serial_probe_args()),
                            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!output) {
    if (output.error().starts_with(TIMED_OUT_PREFIX)) {
      return std::unexpected(fmt::format(
          "Failed to list serial ports: the probe timed out after {} seconds and was stopped", limit.count()));
    }
    return std::unexpected(fmt::format("Failed to list serial ports: {}", output.error()));
  }
  const OutputTexts texts = split_process_output(*output);
  if (!output->status.success()) {
    return std::unexpected(fmt::format("Failed to list serial ports: {}",
                                       texts.stderr_text.empty() ? texts.stdout_text : texts.stderr_text));
  }
  auto ports = records::parse_serial_port_list(texts.stdout_text);
  if (!ports) return std::unexpected(fmt::format("Failed to read serial port list: {}", ports.error()));
  return ports;
}

}  // namespace pelmor::configuration
