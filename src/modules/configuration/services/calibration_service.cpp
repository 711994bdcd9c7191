#include "modules/configuration/services/calibration_service.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
#include "services/runs/child_io.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/run_supervisor.hpp"
#include "services/runs/runtime_child.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/stop_routines.hpp"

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

void log_line(AppContext& app, std::string_view message) {
  // A log line that cannot be written was already reported on stderr.
  if (!runs::append_app_log(app, runs::ROBOT_ACTIONS_LOG, LOG_TAG, message)) return;
}

SpawnOptions runtime_spawn(const runs::PythonCommandEnvironment& env, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = env.program;
  o.args = std::move(args);
  o.cwd = env.working_dir;
  o.env = env.env;
  return o;
}

void complete_record(db::DatabaseManager& dbm, const std::string& id, const runs::CommandLogOutcome& outcome) {
  if (auto done = runs::complete_command_log_now(dbm, id, outcome); !done) {
    log_diagnostic("Failed to update command log: {}", done.error());
  }
}

// After the leader's end, the rest of its tree is given this long to go.
constexpr std::chrono::milliseconds END_WAIT{3000};

constexpr RunKind CALIBRATION_KIND = RunKind::Calibration;

enum class RunEnd { Ended, TimedOut, Stopped };

// What a calibration runs and how it is told.
struct CalibrationOrder {
  std::string_view label;
  std::string start_line;
  std::string_view launch_failure;  // "…: {}"
  std::vector<std::string> args;
  std::string record_robot_type;
  std::string nickname;
};

// One calibration, shared by its start's steps, its output reader and the call that waits for its end.
class CalibrationRun {
 public:
  explicit CalibrationRun(CalibrationOrder o)
      : order(std::move(o)), robot(directory::nickname_file_name(order.nickname)) {}
  const CalibrationOrder order;
  // The robot as its files name it: one calibration at a time on it, however its nickname is spelt.
  const std::string robot;

  // Set by the start: the record written before the spawn, and the run's child.
  std::string record_id;
  std::shared_ptr<ChildProcess> child;

  // Set by the reader as it ends: the output, when the stream ended with the run's termination.
  void finish(std::optional<ProcessOutput> output, runs::StopFlag flag) {
    std::lock_guard lock(m_mutex);
    m_output = std::move(output);
    m_flag = std::move(flag);
    m_over = true;
    m_cv.notify_all();
  }
  RunEnd wait_for_end(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_until(lock, stop, deadline, [&] { return m_over; });
    if (!m_over) return stop.stop_requested() ? RunEnd::Stopped : RunEnd::TimedOut;
    // Read to its end by a stop (shutdown), or cut off before its termination.
    if (!m_output || (m_flag && m_flag->load())) return RunEnd::Stopped;
    return RunEnd::Ended;
  }
  // Once wait_for_end answered Ended.
  const ProcessOutput& output() const { return *m_output; }

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  bool m_over = false;
  std::optional<ProcessOutput> m_output;
  runs::StopFlag m_flag;
};

CalibrationRun& run_of(const std::shared_ptr<void>& own) { return *static_cast<CalibrationRun*>(own.get()); }

// What the start goes on: the robot (the registry's key) and the run.
struct CalibrationRequest {
  std::string nickname;
  std::shared_ptr<CalibrationRun> run;
};

// Every line is logged to robot-actions.log as it arrives and kept for the verdict.
void read_calibration(AppContext& app, CalibrationRun& run, const runs::MonitorInputs& in,
                      const std::stop_token& stop) {
  StreamEntries entries_out(run.order.label, "stdout"), entries_err(run.order.label, "stderr");
  ProcessOutput out;
  bool terminated = false;
  std::vector<runs::RunEvent> batch;
  while (!terminated && in.events->next_batch(batch, stop)) {
    for (auto& ev : batch) {
      switch (ev.kind) {
        case runs::RunEvent::Kind::Stdout:
        case runs::RunEvent::Kind::Stderr: {
          const bool is_out = ev.kind == runs::RunEvent::Kind::Stdout;
          (is_out ? out.stdout_bytes : out.stderr_bytes).append(ev.text).push_back('\n');
          if (auto entry = (is_out ? entries_out : entries_err).entry(ev.text)) log_line(app, *entry);
          break;
        }
        case runs::RunEvent::Kind::Error:
          break;
        case runs::RunEvent::Kind::Terminated:
          out.status = ExitStatus{ev.code, ev.signal};
          terminated = true;
          break;
      }
    }
  }
  in.events->close_receiver();
  run.finish(terminated ? std::optional(std::move(out)) : std::nullopt, in.stop_flag);
}

// A calibration's lines go to robot-actions.log; its record is written before the spawn and
// completed with its verdict by the call that waits for it, which tells its end too.
class CalibrationSteps final : public runs::KindSteps {
 public:
  Result<runs::PythonCommandEnvironment> environment(AppContext& app) const override {
    return runs::python_command_environment(app);
  }
  void note(AppContext& app, const runs::RunRules&, std::string_view line) const override { log_line(app, line); }
  std::optional<Result<std::string>> record_first(AppContext&, const runs::RunRules&,
                                                  const runs::Launch& l) const override {
    CalibrationRun& run = run_of(l.moments.own);
    auto record = runs::create_command_log(*l.db, runs::format_uv_command(l.args), run.order.record_robot_type,
                                           run.order.nickname);
    if (!record) {
      std::string text = fmt::format("Failed to add command log: {}", record.error());
      log_diagnostic("{}", text);
      return std::unexpected(std::move(text));
    }
    run.record_id = *record;
    return record;
  }
  // Announced by the call before its start (a start refused or failed is in the log too).
  void announce(AppContext&, const runs::RunRules&, const runs::Launch&, const std::string&) const override {}
  std::string spawn_failure(const runs::RunRules&, const runs::Launch& l, const std::string&,
                            const std::string& error) const override {
    return fmt::format(fmt::runtime(run_of(l.moments.own).order.launch_failure), error);
  }
  std::uint32_t spawned(AppContext&, const runs::Launch& l, const runs::RunChild& child) const override {
    run_of(l.moments.own).child = child.child;
    return 0;
  }
  void monitor(AppContext& app, const runs::RunRules&, runs::MonitorInputs in,
               const std::stop_token& stop) const override {
    read_calibration(app, run_of(in.own), in, stop);
  }
  // The entry goes; the call that waits for the run tells its end, with the verdict of its output.
  bool own_end(AppContext&, const runs::RunRules&, const runs::ExitWatch& w, const ExitStatus&) const override {
    runs::unregister_ended(w);
    return false;
  }
};
const CalibrationSteps CALIBRATION_STEPS;

const runs::RunDescription<CalibrationRequest, CalibrationRuns> CALIBRATION_RUN{
    .rules =
        {
            .kind = CALIBRATION_KIND,
            .label = "calibration",
            // Two programs calibrating one robot would fight over its motors.
            .start = {.spawn_failure_note = {},
                      .when_running = runs::WhenRunning::Refuse,
                      .running = "A calibration is already running for {}",
                      .notes_environment_error = false,
                      .keeps_own_record = true},
            .output = {.stop_flag = runs::MonitorStop::EndsAtNextEvent},
            // Stopped at its time limit and at shutdown: at once, its whole tree.
            .stop = {.method = runs::StopMethod::KillTree,
                     .not_found = "No calibration running for {}",
                     .answer = "Calibration stopped for {}",
                     .kill_failure = "Failed to end calibration process tree: {}"},
            .robot = {"A calibration", "a calibration"},
            .steps = &CALIBRATION_STEPS,
        },
    .arguments = [](const CalibrationRequest& r) { return r.run->order.args; },
    .moments = [](AppContext&, const CalibrationRequest& r, const std::shared_ptr<CalibrationRuns>&,
                  const runs::Db&) { return runs::RunMoments{.own = r.run}; },
};

// The end of a run that went on, as it is recorded, logged, kept and answered.
Result<void> tell_end(AppContext& app, db::DatabaseManager& dbm, const CalibrationRun& run, runs::EndHow how,
                      std::optional<ExitStatus> status, const runs::CommandLogOutcome& outcome,
                      const Result<void>& verdict) {
  complete_record(dbm, run.record_id, outcome);
  std::string line = fmt::format("{} completed successfully", run.order.label);
  if (!verdict)
    line = verdict.error() == CALIBRATION_CANCELLED ? fmt::format("{} was cancelled", run.order.label)
                                                    : fmt::format("{} failed: {}", run.order.label, verdict.error());
  log_line(app, line);
  if (auto supervisor = app.states().get<runs::RunSupervisor>())
    supervisor->ends().end(CALIBRATION_KIND, run.robot, run.child.get(), how, status,
                           verdict ? std::string_view() : std::string_view(verdict.error()));
  return verdict;
}

Result<void> failed_end(AppContext& app, db::DatabaseManager& dbm, const CalibrationRun& run, runs::EndHow how,
                        std::optional<ExitStatus> status, const std::string& text) {
  return tell_end(app, dbm, run, how, status, runs::failed_command_log_outcome(text), std::unexpected(text));
}

// Ends what is left of the run's tree (the stop finds nothing once the run has gone by itself).
void end_rest(AppContext& app, CalibrationRuns& registry, const CalibrationRun& run) {
  (void)runs::stop_run(app, CALIBRATION_RUN.rules, registry, nullptr, run.robot, false);
  if (runs::run_group_alive(*run.child)) (void)runs::end_run_tree(*run.child);
  (void)run.child->wait_for(END_WAIT);
}

// Both calibrations: the shared start, then the wait for the run's end within its time limit. The
// record is created before the program starts, so no program ever runs without one, and it is
// completed with the real outcome.
Result<void> run_calibration(AppContext& app, db::DatabaseManager& dbm,
                             const std::shared_ptr<CalibrationRuns>& registry,
                             const std::shared_ptr<CalibrationRun>& run) {
  const auto limit = calibration_timeout();
  log_line(app, run->order.start_line);
  PELMOR_TRY_VOID(runs::start_run(app, CALIBRATION_RUN, registry, CalibrationRequest{run->robot, run}));
  const RunEnd end = run->wait_for_end(std::chrono::steady_clock::now() + limit, app.threads().stop_token());
  // Each end is told before what is left of the tree goes, so its exit watch does not keep it as a
  // plain stop first.
  Result<void> told;
  if (end == RunEnd::TimedOut) {
    told = failed_end(app, dbm, *run, runs::EndHow::Forced, std::nullopt,
                      fmt::format("Calibration command timed out after {} seconds and was stopped", limit.count()));
  } else if (end == RunEnd::Stopped) {
    auto supervisor = app.states().get<runs::RunSupervisor>();
    const bool closing = !supervisor || supervisor->closing() || app.threads().stop_token().stop_requested();
    told = failed_end(app, dbm, *run, runs::EndHow::Stopped, run->child->exit_status(),
                      closing ? fmt::format("Calibration command was stopped: {}", runs::SHUTTING_DOWN)
                              : std::string(CALIBRATION_CANCELLED));
  } else {
    const ProcessOutput& output = run->output();
    auto verdict = check_calibration_output(output);
    runs::CommandLogOutcome outcome = runs::outcome_of(output.status);
    // A program that exits 0 but reports a failure is not a success either.
    if (!verdict && outcome.status == "success") {
      outcome.status = "failed";
      outcome.error_message = verdict.error();
    }
    told = tell_end(app, dbm, *run, verdict ? runs::EndHow::Completed : runs::EndHow::Died, output.status, outcome,
                    verdict);
  }
  end_rest(app, *registry, *run);
  return told;
}

}  // namespace

const runs::RunRules& CALIBRATION_RULES = CALIBRATION_RUN.rules;

std::chrono::seconds calibration_timeout() {
  return seconds_from_env("PELMOR_CALIBRATION_TIMEOUT_SECONDS", std::chrono::seconds(900));
}

std::chrono::seconds serial_probe_timeout() {
  return seconds_from_env("PELMOR_SERIAL_PROBE_TIMEOUT_SECONDS", std::chrono::seconds(120));
}

Result<void> remote_auto_calibrate(AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
                                   const std::shared_ptr<CalibrationRuns>& registry,
                                   const records::RemoteCalibrationConfig& config) {
  if (!db) return std::unexpected(db::not_initialized_text(app));
  // The runtime files its calibration under this id: it must be a plain file name.
  PELMOR_TRY_VOID(directory::validate_nickname(config.nickname, directory::AtSigns::Strip));
  // The type names the run's record, as it names a calibration folder: the same rule.
  PELMOR_TRY_VOID(directory::validate_robot_type(config.robot_type));
  auto run = std::make_shared<CalibrationRun>(CalibrationOrder{
      "Remote auto calibrate",
      fmt::format("Remote auto calibrate started: nickname={}, robot_type={}, full_reset={}", config.nickname,
                  config.robot_type, config.full_reset ? "true" : "false"),
      "Failed to launch tandrell-calibrate: {}",
      build_remote_calibrate_args(config.nickname, config.full_reset),
      config.robot_type,
      config.nickname,
  });
  return run_calibration(app, *db, registry, run);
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
  auto run = std::make_shared<CalibrationRun>(CalibrationOrder{
      "Desktop teleoperator calibrate",
      fmt::format("Desktop teleoperator calibration started: nickname={}, teleop_type={}, left_arm_port={}, "
                  "right_arm_port={}",
                  nickname, teleop_type, left, right),
      "Failed to launch desktop teleoperator calibration: {}",
      build_teleop_calibrate_args(left, right),
      teleop_type,
      nickname,
  });
  return run_calibration(app, *db, registry, run);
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
