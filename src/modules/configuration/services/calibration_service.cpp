#include "modules/configuration/services/calibration_service.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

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
#include "services/runs/run_supervisor.hpp"
#include "services/runs/runtime_child.hpp"
#include "services/runs/supervised_spawn.hpp"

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
  if (!append_app_log(app, ROBOT_ACTIONS_LOG, LOG_TAG, message)) return;
}

SpawnOptions runtime_spawn(const PythonCommandEnvironment& env, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = env.program;
  o.args = std::move(args);
  o.cwd = env.working_dir;
  o.env = env.env;
  return o;
}

void complete_record(db::DatabaseManager& dbm, const std::string& id, const CommandLogOutcome& outcome) {
  if (auto done = complete_command_log_now(dbm, id, outcome); !done) {
    log_diagnostic("Failed to update command log: {}", done.error());
  }
}

struct CalibrationRun {
  std::string_view label;
  std::string start_line;
  std::string_view launch_failure;  // "…: {}"
  std::vector<std::string> args;
  std::string record_robot_type;
  std::string record_nickname;
};

// After the leader's end, this much more is allowed for the rest of the output (a descendant that
// keeps a pipe open is ended then).
constexpr std::chrono::milliseconds AFTER_EXIT{500};
constexpr std::chrono::milliseconds WAIT_SLICE{100};
constexpr std::chrono::milliseconds END_WAIT{3000};

enum class RunEnd { Ended, TimedOut, Stopped };

constexpr RunKind CALIBRATION_KIND = RunKind::Calibration;

// Reads the run's events to their end: every line is logged as it arrives and kept for the verdict.
RunEnd read_run(AppContext& app, const runs::RunChild& run, const CalibrationRun& calibration,
                std::chrono::seconds limit, ProcessOutput& out) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::stop_token stop = app.threads().stop_token();
  StreamEntries entries_out(calibration.label, "stdout"), entries_err(calibration.label, "stderr");
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return RunEnd::TimedOut;
    if (stop.stop_requested()) return RunEnd::Stopped;
    if (!exited_at && run.child->has_exited()) exited_at = now;
    if (exited_at && now - *exited_at >= AFTER_EXIT) {
      out.status = *run.child->exit_status();
      return RunEnd::Ended;
    }
    for (auto& ev : run.events->next_batch_until(std::min(deadline, now + WAIT_SLICE), stop)) {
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
          return RunEnd::Ended;
      }
    }
  }
}

// Ends what is left of the run and takes it out of the registry.
void end_run(CalibrationRuns* registry, const std::string& key, const runs::RunChild& run) {
  if (runs::run_group_alive(*run.child)) (void)runs::end_run_tree(*run.child);
  (void)run.child->wait_for(END_WAIT);
  run.events->close_receiver();
  if (!registry) return;
  std::lock_guard lock(registry->mutex);
  auto it = registry->entries.find(key);
  if (it != registry->entries.end() && it->second && it->second->child == run.child) registry->entries.erase(it);
}

// The shared body of both calibrations, from the start line on. The record is created before the
// program starts, so no program ever runs without one, and it is completed with the real outcome.
Result<void> run_calibration(AppContext& app, db::DatabaseManager& dbm, const CalibrationRun& run) {
  log_line(app, run.start_line);
  auto env = python_command_environment(app);
  PELMOR_TRY_VOID(env);
  const std::string command = format_uv_command(run.args);
  auto registry = app.states().get<CalibrationRuns>();
  auto supervisor = app.states().get<runs::RunSupervisor>();
  if (registry && supervisor) {
    std::call_once(registry->supervised, [&] { supervisor->supervise(CALIBRATION_RULES, registry); });
  }
  // Pending under the robot's nickname until the run is registered with it, so a start of another
  // kind sees it from here on.
  std::optional<RunRegistry::PendingHold> pending;
  if (registry) pending.emplace(*registry, run.record_nickname);
  if (supervisor) {
    const std::uint64_t order = pending ? pending->order() : std::numeric_limits<std::uint64_t>::max();
    if (auto busy = supervisor->robot_in_use(CALIBRATION_RULES, run.record_nickname, order))
      return std::unexpected(*busy);
  }
  // Kept as every run's end is, so a page opened after the call has answered still tells it.
  runs::RunEnds* ends = supervisor ? &supervisor->ends() : nullptr;
  const auto failed = [&](const std::string& text, runs::EndHow how = runs::EndHow::FailedStart) {
    if (ends) ends->failed_start(CALIBRATION_KIND, run.record_nickname, text, how);
    return std::unexpected(text);
  };
  if (ends) ends->begin(CALIBRATION_KIND, run.record_nickname);
  auto record = create_command_log(dbm, command, run.record_robot_type, run.record_nickname);
  if (!record) {
    const std::string text = fmt::format("Failed to add command log: {}", record.error());
    log_diagnostic("{}", text);
    return failed(text);
  }
  const auto limit = calibration_timeout();
  auto started = runs::spawn_supervised(app, {run_kind_name(CALIBRATION_KIND), run.record_nickname, *record},
                                        env->program, run.args, env->working_dir, env->env);
  if (!started) {
    const std::string text = fmt::format(fmt::runtime(run.launch_failure), started.error());
    complete_record(dbm, *record, failed_command_log_outcome(text));
    return failed(text);
  }
  const runs::RunChild spawned = started->run;
  if (ends) ends->attach(CALIBRATION_KIND, run.record_nickname, spawned.child, spawned.events->cause());
  StopFlag flag = make_stop_flag();
  if (registry) {
    std::lock_guard lock(registry->mutex);
    registry->entries[*record] =
        std::make_shared<RemoteProcessEntry>(RemoteProcessEntry{spawned.child, flag, {}, run.record_nickname});
  }
  pending.reset();
  // Registered: a shutdown from here on finds the run and stops it.
  started->admission = {};

  ProcessOutput output;
  const RunEnd end = read_run(app, spawned, run, limit, output);
  end_run(registry.get(), *record, spawned);
  if (end == RunEnd::TimedOut) {
    const std::string e = fmt::format("Calibration command timed out after {} seconds and was stopped", limit.count());
    complete_record(dbm, *record, failed_command_log_outcome(e));
    log_line(app, fmt::format("{} failed: {}", run.label, e));
    if (ends)
      ends->end(CALIBRATION_KIND, run.record_nickname, spawned.child.get(), runs::EndHow::Forced,
                spawned.child->exit_status(), e);
    return std::unexpected(e);
  }
  if (end == RunEnd::Stopped || flag->load()) {
    const std::string e = fmt::format("Calibration command was stopped: {}", runs::SHUTTING_DOWN);
    complete_record(dbm, *record, failed_command_log_outcome(e));
    log_line(app, fmt::format("{} failed: {}", run.label, e));
    if (ends)
      ends->end(CALIBRATION_KIND, run.record_nickname, spawned.child.get(), runs::EndHow::Stopped, output.status, e);
    return std::unexpected(e);
  }
  auto verdict = check_calibration_output(output);
  CommandLogOutcome outcome = outcome_of(output.status);
  // A program that exits 0 but reports a failure is not a success either.
  if (!verdict && outcome.status == "success") {
    outcome.status = "failed";
    outcome.error_message = verdict.error();
  }
  complete_record(dbm, *record, outcome);
  if (!verdict) {
    log_line(app, fmt::format("{} failed: {}", run.label, verdict.error()));
    if (ends)
      ends->end(CALIBRATION_KIND, run.record_nickname, spawned.child.get(), runs::EndHow::Died, output.status,
                verdict.error());
    return std::unexpected(verdict.error());
  }
  log_line(app, fmt::format("{} completed successfully", run.label));
  if (ends)
    ends->end(CALIBRATION_KIND, run.record_nickname, spawned.child.get(), runs::EndHow::Completed, output.status, {});
  return {};
}

}  // namespace

const runs::RunRules CALIBRATION_RULES = [] {
  runs::RunRules r;
  r.kind = CALIBRATION_KIND;
  r.label = "calibration";
  // Stopped only at shutdown: at once, its whole tree; the calibration call answers how it ended.
  r.stop.method = runs::StopMethod::KillTree;
  r.stop.not_found = "No calibration running for {}";
  r.stop.answer = "Calibration stopped for {}";
  r.stop.kill_failure = "Failed to end calibration process tree: {}";
  r.robot = {"A calibration", "a calibration"};
  return r;
}();

std::chrono::seconds calibration_timeout() {
  return seconds_from_env("PELMOR_CALIBRATION_TIMEOUT_SECONDS", std::chrono::seconds(900));
}

std::chrono::seconds serial_probe_timeout() {
  return seconds_from_env("PELMOR_SERIAL_PROBE_TIMEOUT_SECONDS", std::chrono::seconds(120));
}

Result<void> remote_auto_calibrate(AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
                                   const records::RemoteCalibrationConfig& config) {
  if (!db) return std::unexpected(db::not_initialized_text(app));
  // The runtime files its calibration under this id: it must be a plain file name.
  PELMOR_TRY_VOID(directory::validate_nickname(config.nickname, directory::AtSigns::Strip));
  // The type names the run's record, as it names a calibration folder: the same rule.
  PELMOR_TRY_VOID(directory::validate_robot_type(config.robot_type));
  CalibrationRun run{
      "Remote auto calibrate",
      fmt::format("Remote auto calibrate started: nickname={}, robot_type={}, full_reset={}", config.nickname,
                  config.robot_type, config.full_reset ? "true" : "false"),
      "Failed to launch tandrell-calibrate: {}",
      build_remote_calibrate_args(config.nickname, config.full_reset),
      config.robot_type,
      config.nickname,
  };
  return run_calibration(app, *db, run);
}

Result<void> desktop_auto_calibrate_teleoperator(AppContext& app, const std::shared_ptr<db::DatabaseManager>& db,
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
  CalibrationRun run{
      "Desktop teleoperator calibrate",
      fmt::format("Desktop teleoperator calibration started: nickname={}, teleop_type={}, left_arm_port={}, "
                  "right_arm_port={}",
                  nickname, teleop_type, left, right),
      "Failed to launch desktop teleoperator calibration: {}",
      build_teleop_calibrate_args(left, right),
      teleop_type,
      nickname,
  };
  return run_calibration(app, *db, run);
}

Result<std::vector<records::DesktopSerialPortInfo>> desktop_list_serial_ports(AppContext& app) {
  auto env = python_command_environment(app);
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
