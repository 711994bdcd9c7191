#include "modules/remote_control/services/remote_runs.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "services/log/log_writer.hpp"
#include "modules/remote_control/services/policy_path.hpp"
#include "modules/remote_control/services/remote_files.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "services/process/command_log_lifecycle.hpp"
#include "services/process/exit_watcher.hpp"

namespace pelmor::remote {

namespace fs = std::filesystem;
using Result = std::expected<std::string, std::string>;
using std::chrono::milliseconds;

RunKind run_kind(Kind k) {
  switch (k) {
    case Kind::Teleop: return RunKind::Teleop;
    case Kind::Record: return RunKind::Record;
    case Kind::Replay: return RunKind::Replay;
    case Kind::Rollout: return RunKind::Rollout;
    case Kind::Inference: return RunKind::Inference;
  }
  return RunKind::Teleop;
}

std::string_view kind_name(Kind k) { return run_kind_name(run_kind(k)); }

std::string_view log_event_name(Kind k) {
  switch (k) {
    case Kind::Teleop: return "teleop-log";
    case Kind::Record: return "record-log";
    case Kind::Replay: return "replay-log";
    case Kind::Rollout: return "rollout-log";
    case Kind::Inference: return "inference-log";
  }
  return "teleop-log";
}

void emit_run_log(AppContext& app, Kind kind, std::string_view nickname, std::string_view message) {
  try {
    app.emit(log_event_name(kind), Json(fmt::format("[{}] {}", nickname, message)));
  } catch (...) {
    // A failed emission is dropped.
  }
}

namespace {

milliseconds env_ms(const char* name, milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (!end || *end || n < 0) return fallback;
  return milliseconds(n);
}

void log_line(Kind kind, std::string_view message) { append_session_log(run_kind(kind), message); }

Db lookup_db(AppContext& app) { return app.states().get<DatabaseManager>(); }

void complete_log(const Db& db, std::uint32_t pid, const std::string& id) {
  // Without a database the stop goes on; only the record stays open.
  if (db) complete_process_command_log(pid, db, id);
}

// Runs a watchdog body on a plain detached thread; when no thread can be started the run is ended
// here at once, so a stop never leaves the child running unowned.
template <class F>
void start_watchdog(const std::shared_ptr<ChildProcess>& child, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    if (child && kill_process_tree(child->pid())) return;
    if (child) (void)kill_direct_child(*child);
  }
}

// Waits while the direct child runs, up to the window; true when it still runs at the end.
bool wait_for_end(std::uint32_t pid, milliseconds window, milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    if (!is_process_running(pid)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(poll);
  }
  return is_process_running(pid);
}

// Forces the tree; on failure logs `failure_template` and kills the direct child.
void force_tree(Kind kind, const std::shared_ptr<ChildProcess>& child, std::uint32_t pid,
                std::string_view failure_template) {
  auto killed = kill_process_tree(pid);
  if (!killed) {
    log_line(kind, fmt::format(fmt::runtime(failure_template), killed.error()));
    if (child) (void)kill_direct_child(*child);
  }
}

// After a graceful end the run's process group may still hold descendants: they are part of the
// run and must not keep driving the robot.
void end_leftovers(const std::shared_ptr<ChildProcess>& child, std::uint32_t pid) {
  if (child && run_group_alive(*child)) (void)kill_process_tree(pid);
}

// ---------------------------------------------------------------------------------------------
// Output monitors

struct MonitorSpec {
  Kind kind;
  std::string nickname;
  std::optional<fs::path> log_path;
  std::shared_ptr<RunEventChannel> events;
  StopFlag stop_flag;
  // replay: closes a replay that ended by itself
  std::shared_ptr<RemoteReplayProcess> replay_registry;
  Db db;
  std::string command_log_id;
  std::uint32_t pid = 0;
  // record: the hand-off of a completed recording
  std::string robot_id, repo_id;
};

struct KindTexts {
  const char* marker;  // nullptr: no ready test
  bool stdout_only;    // teleop tests standard output alone
  bool consume_marker; // teleop: the marker line is never sent or logged
  const char* ready;
  const char* shell_error;
  const char* terminated;
  bool flag_each_event;  // teleop and inference end silently once stopped
};

KindTexts texts_of(Kind k) {
  switch (k) {
    case Kind::Teleop:
      return {"Teleop loop time:", true, true, "Teleop ready: control loop is running.", "Teleop shell error: {}",
              "Teleop process terminated (code={}, signal={})", true};
    case Kind::Record:
      return {"Recording episode", false, false, "Recording ready: capture loop is running.", "Record shell error: {}",
              "Record process terminated (code={}, signal={})", false};
    case Kind::Replay:
      return {"Replaying episode", false, false, "Replay ready: action loop is running.", "Replay shell error: {}",
              "Replay process terminated (code={}, signal={})", false};
    case Kind::Rollout:
      return {"Rollout setup complete, starting rollout", false, false, "Rollout ready: control loop is running.",
              "Rollout shell error: {}", "Rollout process terminated (code={}, signal={})", false};
    case Kind::Inference:
      return {nullptr, false, false, nullptr, "Inference shell error: {}",
              "Inference process terminated (code={}, signal={})", true};
  }
  return {};
}

void monitor_run(AppContext& app, MonitorSpec s) {
  const KindTexts t = texts_of(s.kind);
  const std::string tag(kind_name(s.kind));
  bool ready = false;
  auto send = [&](std::string_view text) {
    emit_run_log(app, s.kind, s.nickname, text);
    if (s.log_path) append_log_line(*s.log_path, tag, text);
  };
  for (;;) {
    auto ev = s.events->next();
    if (!ev) break;
    if (t.flag_each_event && s.stop_flag && s.stop_flag->load()) break;
    if (ev->kind == RunEvent::Kind::Error) {
      send(fmt::format(fmt::runtime(t.shell_error), ev->text));
      continue;
    }
    if (ev->kind == RunEvent::Kind::Terminated) {
      const bool stopped = s.kind == Kind::Replay && s.stop_flag && s.stop_flag->load();
      send(fmt::format(fmt::runtime(t.terminated), format_some_i32(ev->code), format_some_i32(ev->signal)));
      if (s.kind == Kind::Replay && !stopped) {
        if (s.stop_flag) s.stop_flag->store(true);
        if (s.replay_registry) {
          std::lock_guard lock(s.replay_registry->mutex);
          auto it = s.replay_registry->entries.find(s.nickname);
          // Only this run's own entry: a newer replay of the nickname keeps its entry.
          if (it != s.replay_registry->entries.end() && (!it->second || it->second->stop_flag == s.stop_flag)) {
            s.replay_registry->entries.erase(it);
          }
        }
        complete_process_command_log(s.pid, s.db, s.command_log_id);
        Json payload = Json::object();
        payload["exit_code"] = ev->code ? Json(*ev->code) : Json(nullptr);
        payload["message"] = "Replay process completed";
        payload["nickname"] = s.nickname;
        try {
          app.emit("replay-process-shutdown", payload);
        } catch (...) {
        }
      } else if (s.kind == Kind::Rollout) {
        remove_private_file(rollout_stop_file_path(s.nickname));
      } else if (s.kind == Kind::Record && ready && ev->code && *ev->code == 0) {
        auto app_ptr = &app;
        try {
          std::thread([app_ptr, robot = s.robot_id, repo = s.repo_id, nick = s.nickname, db = s.db]() mutable {
            queue_completed_recording_metadata(*app_ptr, std::move(robot), std::move(repo), std::move(nick), std::move(db));
          }).detach();
        } catch (const std::system_error&) {
        }
      }
      break;
    }
    // An output line.
    std::string line = trim_end(lossy_utf8(ev->text));
    if (line.empty()) continue;
    if (t.marker) {
      const bool tested = t.stdout_only ? ev->kind == RunEvent::Kind::Stdout : !ready;
      if (tested && line.find(t.marker) != std::string::npos) {
        if (!ready) {
          ready = true;
          emit_run_log(app, s.kind, s.nickname, t.ready);
        }
        if (t.consume_marker) continue;
      }
    }
    send(line);
  }
  s.events->close_receiver();
}

void start_monitor(AppContext& app, MonitorSpec spec) {
  auto app_ptr = &app;
  auto events = spec.events;
  try {
    std::thread([app_ptr, spec = std::move(spec)]() mutable { monitor_run(*app_ptr, std::move(spec)); }).detach();
  } catch (const std::system_error&) {
    // Without a monitor the output is still drained.
    events->close_receiver();
  }
}

std::optional<fs::path> run_log_path(Kind kind) {
  auto p = session_log_path(run_kind(kind));
  if (!p) return std::nullopt;
  return *p;
}

// ---------------------------------------------------------------------------------------------
// The start sequence shared by the five kinds.

template <class Registry, class Config>
struct StartPlan {
  Kind kind;
  bool database_first = true;  // all but the recording answer "Database not initialized" at once
  std::function<std::expected<void, std::string>(const Config&)> validate;
  std::function<void(AppContext&, Db, Registry&, const std::string&)> stop;
  bool pause_after_stop = true;
  // Own preparations after the environment; may rewrite the request (the resolved policy path).
  std::function<std::expected<void, std::string>(Config&, const PythonCommandEnvironment&)> prepare;
  std::function<std::vector<std::string>(const Config&)> build_args;
  std::function<std::string(const Config&)> start_line;
  bool emit_command_line = false;
  bool unbuffered = true;
  const char* spawn_failure;
  const char* label;
  const char* shutdown_event;
  const char* shutdown_message;
  const char* answer;
  // Files shared with other nicknames' runs: refuse when a run of another nickname uses the same one.
  std::function<std::optional<std::string>(AppContext&, const Config&)> collision;
  // Record and rollout: the replaced run finishes through the shared key-state or stop file, so the
  // start waits for it to end (its watchdog forces it at the end of this window) before touching
  // that file; otherwise its finishing request would be undone and its data lost.
  std::optional<milliseconds> finish_window;
  std::string robot_id, repo_id;  // record: handed to its monitor
};

template <class Registry, class Config>
Result run_start(AppContext& app, std::shared_ptr<Registry> reg, Config config, StartPlan<Registry, Config> plan) {
  const Kind kind = plan.kind;
  Db db = lookup_db(app);
  if (!db && plan.database_first) return std::unexpected(std::string(db::DATABASE_NOT_INITIALIZED));
  if (auto ok = plan.validate(config); !ok) return std::unexpected(ok.error());
  if (plan.collision) {
    if (auto clash = plan.collision(app, config)) return std::unexpected(*clash);
  }
  const std::string nickname = config.nickname;
  auto start_lock = reg->start_lock(nickname);
  std::lock_guard serial(*start_lock);

  std::shared_ptr<ChildProcess> replaced;
  bool present;
  {
    std::lock_guard lock(reg->mutex);
    auto it = reg->entries.find(nickname);
    present = it != reg->entries.end();
    if (present && it->second) replaced = it->second->child;
  }
  if (present) {
    plan.stop(app, db, *reg, nickname);
    if (plan.pause_after_stop) std::this_thread::sleep_for(remote_timings().replace_pause);
    if (plan.finish_window && replaced) {
      const auto deadline = std::chrono::steady_clock::now() + *plan.finish_window + milliseconds(2000);
      while (run_group_alive(*replaced) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
      }
    }
  }

  auto env = python_command_environment(app);
  if (!env) {
    log_line(kind, env.error());
    return std::unexpected(env.error());
  }
  if (plan.prepare) {
    if (auto ok = plan.prepare(config, *env); !ok) return std::unexpected(ok.error());
  }
  const auto args = plan.build_args(config);
  const std::string command = format_uv_command(args);
  const std::string start_line = plan.start_line(config);
  log_line(kind, start_line);
  log_line(kind, fmt::format("Command: {}", command));
  emit_run_log(app, kind, nickname, start_line);
  if (plan.emit_command_line) emit_run_log(app, kind, nickname, fmt::format("Command: {}", command));

  Environment child_env = env->env;
  if (plan.unbuffered) child_env["PYTHONUNBUFFERED"] = "1";
  auto spawned = spawn_run_child(env->program, args, env->working_dir, child_env);
  if (!spawned) {
    std::string text = fmt::format(fmt::runtime(plan.spawn_failure), spawned.error(), command, env->working_dir);
    log_line(kind, text);
    return std::unexpected(std::move(text));
  }
  StopFlag flag = make_stop_flag();
  auto id = add_remote_command_log(command, plan.label, nickname, run_kind(kind), db);
  const std::uint32_t pid = spawned->child->pid();
  if (!id) {
    if (!kill_process_tree(pid)) (void)kill_direct_child(*spawned->child);
    spawned->events->close_receiver();
    return std::unexpected(id.error());
  }

  MonitorSpec m;
  m.kind = kind;
  m.nickname = nickname;
  m.log_path = run_log_path(kind);
  m.events = spawned->events;
  if (kind != Kind::Rollout && kind != Kind::Record) m.stop_flag = flag;
  m.db = db;
  m.command_log_id = *id;
  m.pid = pid;
  m.robot_id = plan.robot_id;
  m.repo_id = plan.repo_id;
  if constexpr (std::is_same_v<Registry, RemoteReplayProcess>) m.replay_registry = reg;
  start_monitor(app, std::move(m));

  {
    std::lock_guard lock(reg->mutex);
    reg->entries[nickname] = std::make_shared<RemoteProcessEntry>(RemoteProcessEntry{spawned->child, flag, *id});
  }
  Json payload = Json::object();
  payload["exit_code"] = nullptr;
  payload["message"] = plan.shutdown_message;
  payload["nickname"] = nickname;
  watch_remote_process_exit(pid, app, reg, flag, nickname, plan.shutdown_event, std::move(payload), *id, db);
  return fmt::format(fmt::runtime(plan.answer), nickname);
}

// A run of another nickname that uses the same key-state file (teleoperation and recording read it).
std::optional<std::string> key_state_clash(AppContext& app, const std::string& nickname) {
  const fs::path mine = keyboard_state_path(nickname);
  auto check = [&](auto reg) -> std::optional<std::string> {
    if (!reg) return std::nullopt;
    for (const auto& other : reg->nicknames()) {
      if (other != nickname && keyboard_state_path(other) == mine) {
        return fmt::format(
            "Robot \"{}\" is already running with the same key-state file ({}). Stop that run or give one of the "
            "robots a more distinct nickname.",
            other, mine.string());
      }
    }
    return std::nullopt;
  };
  if (auto c = check(app.states().get<RemoteTeleopProcess>())) return c;
  return check(app.states().get<RemoteRecordProcess>());
}

std::optional<std::string> stop_file_clash(AppContext& app, const std::string& nickname) {
  const fs::path mine = rollout_stop_file_path(nickname);
  auto reg = app.states().get<RemoteRolloutProcess>();
  if (!reg) return std::nullopt;
  for (const auto& other : reg->nicknames()) {
    if (other != nickname && rollout_stop_file_path(other) == mine) {
      return fmt::format(
          "Robot \"{}\" is already running a rollout with the same stop file ({}). Stop that rollout or give one of "
          "the robots a more distinct nickname.",
          other, mine.string());
    }
  }
  return std::nullopt;
}

std::mutex& sync_mutex() {
  static std::mutex m;
  return m;
}
CompletedRecordingSync& sync_slot() {
  static CompletedRecordingSync s;
  return s;
}

}  // namespace

RemoteTimings remote_timings() {
  RemoteTimings t;
  t.record_window = env_ms("PELMOR_RECORD_STOP_WINDOW_MS", t.record_window);
  t.rollout_window = env_ms("PELMOR_ROLLOUT_STOP_WINDOW_MS", t.rollout_window);
  return t;
}

// ---------------------------------------------------------------------------------------------
// Starts

Result start_remote_teleop(AppContext& app, std::shared_ptr<RemoteTeleopProcess> reg, RemoteTeleopConfig config) {
  StartPlan<RemoteTeleopProcess, RemoteTeleopConfig> p;
  p.kind = Kind::Teleop;
  p.validate = validate_teleop_config;
  p.collision = [](AppContext& a, const RemoteTeleopConfig& c) { return key_state_clash(a, c.nickname); };
  p.stop = [](AppContext& a, Db d, RemoteTeleopProcess& r, const std::string& n) { (void)stop_teleop_process(a, d, r, n); };
  p.prepare = [](RemoteTeleopConfig& c, const PythonCommandEnvironment&) { return write_keyboard_state(c.nickname, {}); };
  p.build_args = build_teleop_args;
  p.start_line = [](const RemoteTeleopConfig& c) {
    return fmt::format(
        "Starting remote teleop: nickname={}, remote_ip={}, left_arm_port={}, right_arm_port={}, keyboard={}, fps={}",
        c.nickname, c.remote_ip, c.left_arm_port, c.right_arm_port, c.keyboard, c.fps);
  };
  p.emit_command_line = true;
  p.spawn_failure = "Failed to start teleop (shell): {}. Command: {}. Working dir: {}";
  p.label = "tandrell";
  p.shutdown_event = "teleop-process-shutdown";
  p.shutdown_message = "Teleop process died unexpectedly";
  p.answer = "Remote teleop command started successfully for nickname: {}";
  return run_start(app, std::move(reg), std::move(config), std::move(p));
}

Result start_remote_record(AppContext& app, std::shared_ptr<RemoteRecordProcess> reg, RemoteRecordConfig config) {
  StartPlan<RemoteRecordProcess, RemoteRecordConfig> p;
  p.kind = Kind::Record;
  p.database_first = false;
  p.validate = validate_record_config;
  p.collision = [](AppContext& a, const RemoteRecordConfig& c) { return key_state_clash(a, c.nickname); };
  p.stop = [](AppContext& a, Db d, RemoteRecordProcess& r, const std::string& n) { (void)stop_record_process(a, d, r, n); };
  p.prepare = [](RemoteRecordConfig& c, const PythonCommandEnvironment&) { return write_keyboard_state(c.nickname, {}); };
  p.build_args = build_record_args;
  p.start_line = [](const RemoteRecordConfig& c) {
    return fmt::format(
        "Starting remote record: nickname={}, remote_ip={}, repo_id={}, num_episodes={}, episode_time_s={}, "
        "reset_time_s={}",
        c.nickname, c.remote_ip, c.repo_id, c.num_episodes, format_f64(c.episode_time_s), format_f64(c.reset_time_s));
  };
  p.spawn_failure = "Failed to start record (shell): {}. Command: {}. Working dir: {}";
  p.label = "tandrell-record";
  p.shutdown_event = "record-process-shutdown";
  p.shutdown_message = "Record process died unexpectedly";
  p.answer = "Recording command started successfully for nickname: {}";
  p.finish_window = remote_timings().record_window;
  p.robot_id = config.robot_id;
  p.repo_id = config.repo_id;
  return run_start(app, std::move(reg), std::move(config), std::move(p));
}

Result start_remote_replay(AppContext& app, std::shared_ptr<RemoteReplayProcess> reg, RemoteReplayConfig config) {
  StartPlan<RemoteReplayProcess, RemoteReplayConfig> p;
  p.kind = Kind::Replay;
  p.validate = validate_replay_config;
  p.stop = [](AppContext& a, Db d, RemoteReplayProcess& r, const std::string& n) { (void)stop_replay_process(a, d, r, n); };
  p.pause_after_stop = false;
  p.build_args = build_replay_args;
  p.start_line = [](const RemoteReplayConfig& c) {
    return fmt::format("Starting dataset replay: nickname={}, remote_ip={}, repo_id={}, episode={}, fps={}", c.nickname,
                       c.remote_ip, c.repo_id, c.episode, c.fps);
  };
  p.spawn_failure = "Failed to start replay: {}. Command: {}. Working dir: {}";
  p.label = "tandrell-replay";
  p.shutdown_event = "replay-process-shutdown";
  p.shutdown_message = "Replay process exited";
  p.answer = "Dataset replay started for nickname: {}";
  return run_start(app, std::move(reg), std::move(config), std::move(p));
}

Result start_remote_rollout(AppContext& app, std::shared_ptr<RemoteRolloutProcess> reg, RemoteRolloutConfig config) {
  StartPlan<RemoteRolloutProcess, RemoteRolloutConfig> p;
  p.kind = Kind::Rollout;
  p.validate = validate_rollout_config;
  p.collision = [](AppContext& a, const RemoteRolloutConfig& c) { return stop_file_clash(a, c.nickname); };
  p.finish_window = remote_timings().rollout_window;
  p.stop = [](AppContext& a, Db d, RemoteRolloutProcess& r, const std::string& n) {
    (void)stop_rollout_process(a, d, r, n);
  };
  p.prepare = [](RemoteRolloutConfig& c, const PythonCommandEnvironment& env) -> std::expected<void, std::string> {
    remove_private_file(rollout_stop_file_path(c.nickname));
    auto resolved = resolve_policy_path(c.model_path, env.working_dir);
    if (!resolved) return std::unexpected(resolved.error());
    c.model_path = *resolved;
    return {};
  };
  p.build_args = build_rollout_args;
  p.start_line = [](const RemoteRolloutConfig& c) {
    return fmt::format("Starting rollout: nickname={}, remote_ip={}, model_path={}, duration={}, task={}, recording={}",
                       c.nickname, c.remote_ip, c.model_path, format_f64(c.duration), c.task,
                       c.record_data ? "true" : "false");
  };
  p.spawn_failure = "Failed to start rollout (shell): {}. Command: {}. Working dir: {}";
  p.label = "tandrell-rollout";
  p.shutdown_event = "rollout-process-shutdown";
  p.shutdown_message = "Rollout process died unexpectedly";
  p.answer = "Rollout command started successfully for nickname: {}";
  return run_start(app, std::move(reg), std::move(config), std::move(p));
}

Result start_remote_inference(AppContext& app, std::shared_ptr<RemoteInferenceProcess> reg,
                              RemoteInferenceConfig config) {
  StartPlan<RemoteInferenceProcess, RemoteInferenceConfig> p;
  p.kind = Kind::Inference;
  p.validate = validate_inference_config;
  p.stop = [](AppContext& a, Db d, RemoteInferenceProcess& r, const std::string& n) {
    (void)stop_inference_process(a, d, r, n);
  };
  p.prepare = [](RemoteInferenceConfig& c, const PythonCommandEnvironment& env) -> std::expected<void, std::string> {
    auto resolved = resolve_policy_path(c.model_path, env.working_dir);
    if (!resolved) return std::unexpected(resolved.error());
    c.model_path = *resolved;
    return {};
  };
  p.build_args = build_inference_args;
  p.start_line = [](const RemoteInferenceConfig& c) {
    return fmt::format("Starting inference: nickname={}, remote_ip={}, model_path={}, task={}, fps={}, duration={}",
                       c.nickname, c.remote_ip, c.model_path, c.single_task, c.fps, format_some_f64(c.episode_time_s));
  };
  p.unbuffered = false;
  p.spawn_failure = "Failed to start inference (shell): {}. Command: {}. Working dir: {}";
  p.label = "tandrell-inference";
  p.shutdown_event = "inference-process-shutdown";
  p.shutdown_message = "Inference process died unexpectedly";
  p.answer = "Inference command started successfully for nickname: {}";
  return run_start(app, std::move(reg), std::move(config), std::move(p));
}

// ---------------------------------------------------------------------------------------------
// Stops

// Takes the nickname's entry out of its registry (the caller holds the registry lock); null when none.
template <class Registry>
std::shared_ptr<RemoteProcessEntry> take_entry(Registry& reg, const std::string& nickname) {
  auto node = reg.entries.extract(nickname);
  if (node.empty()) return nullptr;
  return std::move(node.mapped());
}

// Tells the monitor and the exit watcher the run is being stopped and completes its command log.
std::uint32_t mark_stopping(const Db& db, const RemoteProcessEntry& entry) {
  entry.stop_flag->store(true);
  const std::uint32_t pid = entry.child->pid();
  complete_log(db, pid, entry.command_log_id);
  return pid;
}

std::string stop_teleop_process(AppContext&, Db db, RemoteTeleopProcess& reg, const std::string& nickname) {
  std::lock_guard lock(reg.mutex);
  auto entry = take_entry(reg, nickname);
  if (!entry) {
    std::string text = fmt::format("Teleop process not found. Stop command sent for nickname: {}", nickname);
    log_line(Kind::Teleop, text);
    return text;
  }
  const std::uint32_t pid = mark_stopping(db, *entry);
  auto killed = kill_process_tree(pid);
  if (!killed) {
    log_line(Kind::Teleop, fmt::format("Failed to kill teleop process tree: {}", killed.error()));
    // The entry is gone: nothing would track a child left running.
    (void)kill_direct_child(*entry->child);
  }
  remove_private_file(keyboard_state_path(nickname));
  return fmt::format("Teleop command stop sent for nickname: {}", nickname);
}

std::string stop_record_process(AppContext& app, Db db, RemoteRecordProcess& reg, const std::string& nickname) {
  std::lock_guard lock(reg.mutex);
  auto entry = take_entry(reg, nickname);
  if (!entry) {
    std::string text = fmt::format("Record process not found. Stop command sent for nickname: {}", nickname);
    log_line(Kind::Record, text);
    return text;
  }
  const std::uint32_t pid = mark_stopping(db, *entry);
  emit_record_log(app, nickname, "Stopping recording and finalizing captured data...");
  auto written = write_keyboard_state(nickname, {"escape"});
  if (!written) log_line(Kind::Record, fmt::format("Failed to request graceful recording stop: {}", written.error()));
  const RemoteTimings t = remote_timings();
  auto app_ptr = &app;
  start_watchdog(entry->child, [app_ptr, nickname, child = entry->child, pid, ok = written.has_value(), t] {
    record_stop_watchdog(*app_ptr, nickname, child, pid, ok, t.record_window, t.poll);
  });
  return fmt::format("Record command stop requested for nickname: {}", nickname);
}

std::string stop_replay_process(AppContext& app, Db db, RemoteReplayProcess& reg, const std::string& nickname) {
  std::lock_guard lock(reg.mutex);
  auto entry = take_entry(reg, nickname);
  if (!entry) return fmt::format("No active dataset replay for nickname: {}", nickname);
  const std::uint32_t pid = mark_stopping(db, *entry);
  emit_replay_log(app, nickname, "Stopping dataset replay...");
  const RemoteTimings t = remote_timings();
  auto app_ptr = &app;
  start_watchdog(entry->child, [app_ptr, child = entry->child, pid, t] {
    replay_stop_watchdog(*app_ptr, child, pid, 0, t.replay_unit, t.poll);
  });
  return fmt::format("Dataset replay stop requested for nickname: {}", nickname);
}

Result stop_rollout_process(AppContext& app, Db db, RemoteRolloutProcess& reg, const std::string& nickname) {
  std::lock_guard lock(reg.mutex);
  auto entry = take_entry(reg, nickname);
  if (!entry) {
    std::string text = fmt::format("Rollout process not found for nickname: {}", nickname);
    log_line(Kind::Rollout, text);
    return std::unexpected(std::move(text));
  }
  const std::uint32_t pid = mark_stopping(db, *entry);
  emit_rollout_log(app, nickname, "Stopping rollout and finalizing recorded data...");
  const fs::path stop_file = rollout_stop_file_path(nickname);
  auto written = write_private_file(stop_file, "stop");
  if (!written) {
    log_line(Kind::Rollout,
             fmt::format("Failed to request graceful rollout shutdown through {}: {}", stop_file.string(), written.error()));
  }
  const RemoteTimings t = remote_timings();
  auto app_ptr = &app;
  start_watchdog(entry->child, [app_ptr, stop_file, nickname, child = entry->child, pid, ok = written.has_value(), t] {
    rollout_stop_watchdog(*app_ptr, stop_file, nickname, child, pid, ok, t.rollout_window, t.poll);
  });
  return fmt::format("Rollout command stop sent for nickname: {}", nickname);
}

std::string stop_inference_process(AppContext&, Db db, RemoteInferenceProcess& reg, const std::string& nickname) {
  std::lock_guard lock(reg.mutex);
  auto entry = take_entry(reg, nickname);
  if (!entry) {
    std::string text = fmt::format("Inference process not found. Stop command sent for nickname: {}", nickname);
    log_line(Kind::Inference, text);
    return text;
  }
  const std::uint32_t pid = mark_stopping(db, *entry);
  // The direct child is uv: ending it alone would leave the policy program driving the robot, so the
  // whole process group goes.
  auto killed = kill_process_tree(pid);
  if (!killed) {
    auto direct = kill_direct_child(*entry->child);
    log_line(Kind::Inference, fmt::format("Failed to kill inference process: {}", direct ? killed.error() : direct.error()));
  }
  return fmt::format("Inference command stop sent for nickname: {}", nickname);
}

// ---------------------------------------------------------------------------------------------
// Watchdogs

void record_stop_watchdog(AppContext& app, std::string nickname, std::shared_ptr<ChildProcess> child, std::uint32_t pid,
                          bool escape_written, milliseconds window, milliseconds poll) {
  const bool forced = wait_for_end(pid, escape_written ? window : milliseconds(0), poll);
  if (forced) {
    log_line(Kind::Record, "Recording did not finish finalizing within 30 seconds; forcing its process tree to stop.");
    force_tree(Kind::Record, child, pid, "Failed to kill record process tree: {}");
  } else {
    end_leftovers(child, pid);
  }
  // A newer run of the nickname may have rewritten the file by now: only our own request is removed.
  const fs::path key_file = keyboard_state_path(nickname);
  const auto content = read_private_file(key_file);
  if (!content || *content == encode_keyboard_state({"escape"})) remove_private_file(key_file);
  // A forced end lost the episode being finalised: it is never reported as saved.
  emit_record_log(app, nickname,
                  forced ? "Recording stopped before dataset finalization completed."
                         : "Recording stopped and captured data is saved.");
  try {
    Json payload = Json::object();
    payload["nickname"] = nickname;
    app.emit("record-process-finalized", payload);
  } catch (...) {
  }
}

void rollout_stop_watchdog(AppContext& app, fs::path stop_file, std::string nickname, std::shared_ptr<ChildProcess> child,
                           std::uint32_t pid, bool stop_written, milliseconds window, milliseconds poll) {
  const bool forced = wait_for_end(pid, stop_written ? window : milliseconds(0), poll);
  if (forced) {
    log_line(Kind::Rollout, "Rollout did not finish within its shutdown window; forcing its process tree to stop.");
    force_tree(Kind::Rollout, child, pid, "Failed to kill rollout process tree: {}");
  } else {
    end_leftovers(child, pid);
  }
  remove_private_file(stop_file);
  emit_rollout_log(app, nickname,
                   forced ? "Rollout stopped before dataset finalization completed."
                          : "Rollout stopped and recorded data is saved.");
  try {
    Json payload = Json::object();
    payload["forced"] = forced;
    payload["nickname"] = nickname;
    app.emit("rollout-process-finalized", payload);
  } catch (...) {
  }
}

void replay_stop_watchdog(AppContext&, std::shared_ptr<ChildProcess> child, std::uint32_t pid, std::uint8_t grace_count,
                          milliseconds unit, milliseconds poll) {
  const bool running = wait_for_end(pid, unit * grace_count, poll);
  if (running) {
    force_tree(Kind::Replay, child, pid, "Failed to kill replay process tree: {}");
  } else {
    end_leftovers(child, pid);
  }
}

// ---------------------------------------------------------------------------------------------
// Completed-recording hand-off

void set_completed_recording_sync(CompletedRecordingSync sync) {
  std::lock_guard lock(sync_mutex());
  sync_slot() = std::move(sync);
}

std::expected<std::string, std::string> dataset_name_from_repo_id(std::string_view repo_id) {
  std::string t = trim(repo_id);
  while (!t.empty() && t.back() == '/') t.pop_back();
  const auto slash = t.rfind('/');
  std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::string("Recording repo ID does not contain a valid dataset name"));
  }
  return name;
}

void queue_completed_recording_metadata(AppContext& app, std::string robot_id, std::string repo_id,
                                        std::string nickname, Db db) {
  CompletedRecordingSync sync;
  {
    std::lock_guard lock(sync_mutex());
    sync = sync_slot();
  }
  std::expected<std::string, std::string> queued = dataset_name_from_repo_id(repo_id);
  if (queued) {
    queued = sync.queue ? sync.queue(db, robot_id, repo_id)
                        : std::expected<std::string, std::string>(
                              std::unexpected(std::string("LeRobot Dataset Sync is not available in this build")));
  }
  if (!queued) {
    emit_record_log(app, nickname, fmt::format("Completed dataset was not queued: {}", queued.error()));
    return;
  }
  emit_record_log(app, nickname, fmt::format("Completed dataset metadata queued for sync: {}", *queued));
  if (sync.transmit) {
    auto sent = sync.transmit(db, 20);
    if (!sent) emit_record_log(app, nickname, fmt::format("Dataset metadata remains queued: {}", sent.error()));
  }
}

}  // namespace pelmor::remote
