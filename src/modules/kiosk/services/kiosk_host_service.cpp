#include "modules/kiosk/services/kiosk_host_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/text.hpp"
#include "modules/kiosk/services/kiosk_rules.hpp"
#include "modules/kiosk/services/pairing_store.hpp"
#include "platform/proc_table.hpp"
#include "records/run_events.hpp"
#include "services/hand_offs/kiosk_states.hpp"
#include "services/log/log_writer.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/run_log.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/supervised_spawn.hpp"

namespace pelmor::kiosk {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto GRACE = 2s;
constexpr auto VERIFY_WINDOW = 3s;
constexpr auto VERIFY_POLL = 100ms;
constexpr auto TERM_TO_KILL = 1s;
constexpr std::string_view HOST_PROGRAM = "tandrell-host";
constexpr const auto& HOST_LOG_EVENT = events::KIOSK_HOST_LOG;
// Beside the other logs, where the status lines keep their folders.
constexpr std::string_view HOST_STATUS_LOG_NAME = "kiosk-host.log";

void print_out(std::string_view line) { write_console_line(stdout, line); }

// A host program of this runtime: its path is the runtime's own tandrell-host.
bool named_host(std::string_view path, const fs::path& program) {
  if (path.empty()) return false;
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::path(path), ec);
  return !ec && p == program;
}

// The process is ours (same user), alive, and its program or script is this runtime's host program:
// a process that only mentions the name (an editor, "tail -f tandrell-host.log") is never touched.
bool is_our_host(std::uint32_t pid, const fs::path& program) {
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return false;
  auto stat = read_proc_stat(pid);
  if (!stat || stat->is_zombie()) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const std::string status = read_file(proc / "status").value_or("");
  const auto uid_at = status.find("\nUid:");
  if (uid_at == std::string::npos) return false;
  unsigned long uid = 0;
  if (std::sscanf(status.c_str() + uid_at + 5, "%lu", &uid) != 1 || uid != static_cast<unsigned long>(::getuid())) {
    return false;
  }
  std::error_code ec;
  const auto exe = fs::read_symlink(proc / "exe", ec);
  // The guard above a host names the host in its arguments; ending the host ends it.
  if (!ec && exe.filename() == "pelmor-run-guard") return false;
  if (!ec && named_host(exe.string(), program)) return true;
  const std::string cmdline = read_file(proc / "cmdline").value_or("");
  std::vector<std::string_view> argv;
  for (std::size_t i = 0; i < cmdline.size();) {
    auto end = cmdline.find('\0', i);
    if (end == std::string::npos) end = cmdline.size();
    argv.emplace_back(cmdline.data() + i, end - i);
    i = end + 1;
  }
  // The program itself, or the script an interpreter runs (sh, python).
  if (!argv.empty() && named_host(argv[0], program)) return true;
  return argv.size() > 1 && named_host(argv[1], program);
}

std::string debug_error(const Result<void>& r) {
  return r ? std::string("None") : fmt::format("Some({})", debug_quote(r.error()));
}

// The words of a host's ready report, in any letter case, as the robot's page reads them.
bool reports_ready(std::string_view text) {
  return ascii_lower(text).find("waiting for commands") != std::string::npos;
}

// The host's lines: "[[nickname] HOST] …" (stderr: HOST-ERR) to the console and the log event; its
// ready report is kept in its watch. The lines come in blocks, each line with its LF, so the stream's
// last line, which has none, is told apart and keeps a CR at its end.
void forward_host_output(AppContext& app, const runs::MonitorInputs& in, HostWatch& watch,
                         const std::stop_token& stop) {
  const std::string out_prefix = fmt::format("[{}] HOST", in.nickname);
  const std::string err_prefix = fmt::format("[{}] HOST-ERR", in.nickname);
  auto forward = [&](bool err, std::string_view text) {
    if (!watch.ready_reported.load() && reports_ready(text)) watch.ready_reported = true;
    const std::string line = fmt::format("[{}] {}", err ? err_prefix : out_prefix, text);
    write_console_line(err ? stderr : stdout, line);
    app.send(HOST_LOG_EVENT, line);
  };
  std::vector<runs::RunEvent> batch;
  bool stopped = false;
  while (!stopped && in.events->next_blocks(batch, stop)) {
    for (const auto& e : batch) {
      stopped = in.stop_flag->load();
      if (stopped) break;
      if (e.kind == runs::RunEvent::Kind::Terminated) continue;
      const bool err = e.kind != runs::RunEvent::Kind::Stdout;
      if (e.kind == runs::RunEvent::Kind::Error) {
        forward(err, lossy_utf8(e.text));
        continue;
      }
      if (e.lines == 0) {
        if (auto line = host_output_line(e.text, false)) forward(err, *line);
        continue;
      }
      const std::string_view text(e.text);
      for (std::size_t from = 0; from < text.size() && !(stopped = in.stop_flag->load());) {
        const std::size_t lf = std::min(text.find('\n', from), text.size());
        if (auto line = host_output_line(text.substr(from, lf - from), lf < text.size())) forward(err, *line);
        from = lf + 1;
      }
      if (stopped) break;
    }
    in.events->give_back(batch);
  }
  in.events->close_receiver();
}

struct HostRequest {
  std::string nickname;
};

// The host runs under this name: it passes the rule of every start. (It stays the registry's key as
// given, so its stop finds it.)
Result<void> validate_host(const HostRequest& r) {
  PELMOR_TRY_VOID(validate_start_nickname(r.nickname));
  return {};
}

// The update is reinstalling the very programs the host would run.
std::optional<std::string> update_running(AppContext& app, const HostRequest&) {
  auto gate = app.states().get<hand_offs::KioskUpdateGate>();
  if (!gate || !gate->running) return std::nullopt;
  emit_kiosk_host_log(app, hand_offs::KIOSK_HOST_REFUSED_DURING_UPDATE);
  return std::string(hand_offs::KIOSK_HOST_REFUSED_DURING_UPDATE);
}

// The runtime's own host program, run in the runtime folder.
Result<runs::PythonCommandEnvironment> host_environment(AppContext& app) {
  const fs::path runtime = PELMOR_TRY(directory::get_lerobot_runtime_dir(app.base_dir()));
  const fs::path scripts = PELMOR_TRY(directory::get_runtime_scripts_dir(app.base_dir()));
  auto env = PELMOR_TRY(build_kiosk_host_environment(app.base_dir()));
  return runs::PythonCommandEnvironment{lossy_path_text(scripts / HOST_PROGRAM), lossy_path_text(runtime),
                                        std::move(env)};
}

Result<std::string> record_host(AppContext& app, const runs::Launch& l) {
  if (!l.db) return std::unexpected(fmt::format("Failed to create command log: {}", db::DATABASE_NOT_INITIALIZED));
  auto id =
      runs::create_command_log(*l.db, fmt::format("Starting kiosk host: {}", l.env.program), "tandrell", l.nickname);
  if (!id) {
    emit_kiosk_host_log(app, fmt::format("Command log creation failed: {}", id.error()));
    return std::unexpected(fmt::format("Failed to create command log: {}", id.error()));
  }
  return *id;
}

// A status line whose whole text names this machine's folders: the console and the log folder get
// it whole, the robot's screen gets `shown`.
void emit_host_status_line(AppContext& app, std::string_view logged, std::string_view shown) {
  print_out(logged);
  if (auto dir = resolve_log_dir(app)) append_log_line(*dir / HOST_STATUS_LOG_NAME, "kiosk-host", logged);
  app.send(HOST_LOG_EVENT, shown);
}

void announce_host(AppContext& app, const runs::Launch& l) {
  emit_host_status_line(app, fmt::format("Launching kiosk host command: {}", l.env.program),
                        fmt::format("Launching kiosk host command: {}", fs::path(l.env.program).filename().string()));
  if (auto it = l.env.env.find("PELMOR_DEVICE_CREDENTIALS_PATH"); it != l.env.env.end()) {
    std::error_code ec;
    const bool exists = fs::exists(it->second, ec) && !ec;
    // The path only, never the file's content.
    const std::string line = fmt::format("Using cloud device credentials at {} (exists={})", it->second, exists);
    emit_host_status_line(app, line, line);
  }
}

std::string host_spawn_failed(const runs::Launch& l, const std::string& error) {
  return fmt::format("Failed to start kiosk host process: {}. Command: {}, Working dir: {}", error,
                     debug_list({l.env.program}), debug_quote(l.env.working_dir));
}

// A stop came while the host was starting: it is stopped as that stop would have stopped it. The
// run's watch joins the registry as the run does.
runs::RunMoments<HostWatch> host_moments(AppContext& app, const HostRequest& r,
                                         const std::shared_ptr<KioskHostProcess>& registry, const runs::Db& db) {
  auto watch = std::make_shared<HostWatch>();
  return {
      .registered = [registry, watch, nickname = r.nickname] { registry->watches[nickname] = watch; },
      .cancel = [&app, registry, db,
                 nickname = r.nickname] { (void)stop_kiosk_host_process(app, db, *registry, nickname, true, false); },
      .state = watch};
}

std::vector<std::string> no_arguments(const HostRequest&) { return {}; }

constexpr std::chrono::milliseconds HOST_PID_WAIT{1000};

// The host's start tells the page and the console, its lines are its own, and its own end is a
// failure, never a stop's success.
class HostSteps final : public runs::KindStepsOf<HostWatch> {
 public:
  Result<runs::PythonCommandEnvironment> environment(AppContext& app) const override { return host_environment(app); }
  void note(AppContext& app, const runs::RunRules&, std::string_view line) const override {
    emit_kiosk_host_log(app, line);
  }
  void already_running(AppContext& app, const runs::RunRules&) const override {
    emit_kiosk_host_log(app, "Process already exists, aborting start");
  }
  std::optional<Result<std::string>> record_first(AppContext& app, const runs::RunRules&,
                                                  const runs::Launch& l) const override {
    return record_host(app, l);
  }
  void announce(AppContext& app, const runs::RunRules&, const runs::Launch& l, const std::string&) const override {
    announce_host(app, l);
  }
  std::string spawn_failure(const runs::RunRules&, const runs::Launch& l, const std::string&,
                            const std::string& error) const override {
    return host_spawn_failed(l, error);
  }
  // The event names the host's own program, not the guard above it.
  std::uint32_t spawned(AppContext& app, const runs::Launch& l, const runs::RunChild& run) const override {
    const std::uint32_t pid = runs::command_pid(*run.child, HOST_PID_WAIT);
    runs::emit_quietly(app, events::KIOSK_HOST_START_SUCCESS,
                       records::RunStarted{"Kiosk host started successfully", l.nickname, pid});
    return pid;
  }
  void monitor(AppContext& app, const runs::RunRules&, runs::MonitorInputs in,
               const std::stop_token& stop) const override {
    forward_host_output(app, in, state_of(in.state), stop);
  }
  // Told as a stop error: the payload always carries "error".
  bool ended_by_itself(AppContext& app, const runs::RunRules& rules, const runs::ExitWatch& w,
                       const ExitStatus& status) const override {
    return runs::report_died(app, rules, w, status, [&](const records::RunEnded& ended) {
      runs::emit_quietly(
          app, events::KIOSK_HOST_STOP_ERROR,
          records::RunEndedError{fmt::format("{}: {}", rules.exit.message, runs::exit_words(status)), ended});
    });
  }
};
const HostSteps HOST_STEPS;

const runs::RunDescription<HostRequest, KioskHostProcess, HostWatch> HOST_RUN{
    .rules =
        {
            .kind = RunKind::KioskHost,
            .log_event = HOST_LOG_EVENT,
            .label = "tandrell",
            .start = {.needs_database = false,
                      .spawn_failure_note = "Failed to spawn host process: {}",
                      .answer = "Robot starting for nickname: {}",
                      .when_running = runs::WhenRunning::Answer,
                      .running = "Kiosk host process for nickname '{}' is already running",
                      .notes_environment_error = false},
            .output = {.stop_flag = runs::MonitorStop::EndsAtNextEvent},
            // A host runs until it is stopped: any end of its own is a failure (HostSteps::ended_by_itself).
            .exit = {.message = "Robot process died unexpectedly"},
            .stop = {.method = runs::StopMethod::KillTree,
                     .not_found = "No kiosk host process found for nickname: {}",
                     .answer = "Robot stopping for nickname: {}",
                     .kill_failure = "Failed to end kiosk host process tree: {}"},
            .steps = &HOST_STEPS,
        },
    .validate = validate_host,
    .clash = update_running,
    .arguments = no_arguments,
    .moments = host_moments,
};

}  // namespace

const runs::RunRules& KIOSK_HOST_RULES = HOST_RUN.rules;

void emit_kiosk_host_log(AppContext& app, std::string_view line) {
  print_out(line);
  app.send(HOST_LOG_EVENT, line);
}

Result<Environment> build_kiosk_host_environment(const directory::BaseDir& base) {
  Environment env = current_environment();
  env["PYTHONUNBUFFERED"] = "1";
  const fs::path runtime = PELMOR_TRY(directory::get_lerobot_runtime_dir(base));
  env["VIRTUAL_ENV"] = lossy_path_text(runtime / ".venv");
  const fs::path scripts = PELMOR_TRY(directory::get_runtime_python_path(base));
  const std::string old_path = current_environment().contains("PATH") ? current_environment().at("PATH") : "";
  env["PATH"] = lossy_path_text(scripts) + ":" + old_path;
  const std::string src = lossy_path_text(runtime / "src");
  auto old_py = env.find("PYTHONPATH");
  env["PYTHONPATH"] = old_py != env.end() && !old_py->second.empty() ? src + ":" + old_py->second : src;
  const std::string credentials = lossy_path_text(PELMOR_TRY(cloud_device_credentials_path()));
  env["PELMOR_DEVICE_CREDENTIALS_PATH"] = credentials;
  env["TANDRELL_CLOUD_CREDENTIALS_PATH"] = credentials;
  return env;
}

Result<std::string> start_kiosk_host_process(AppContext& app, const std::shared_ptr<KioskHostProcess>& registry,
                                             const std::string& nickname) {
  return runs::start_run(app, HOST_RUN, registry, HostRequest{nickname});
}

namespace {

// A stop that left a process running: logged, told to the page when asked, and the error.
Result<std::string> stop_failed(AppContext& app, const std::string& nickname, bool emit_events, std::string text) {
  emit_kiosk_host_log(app, text);
  if (emit_events) {
    app.send(events::KIOSK_HOST_STOP_ERROR, records::RunError{text, nickname});
  }
  return std::unexpected(std::move(text));
}

void emit_stop_success(AppContext& app, const std::string& nickname, std::string message, std::uint32_t pid) {
  app.send(events::KIOSK_HOST_STOP_SUCCESS, records::RunStopped{std::nullopt, std::move(message), nickname, pid});
}

Result<std::string> stop_external_hosts(AppContext& app, const std::string& nickname, bool emit_events) {
  print_out(fmt::format("Checking for external tandrell-host process for nickname: {}", nickname));
  auto found = find_external_hosts(app.base_dir());
  PELMOR_TRY_VOID(found);
  if (found->empty()) {
    std::string text = fmt::format("No kiosk host process found for nickname: {}", nickname);
    if (!emit_events) return text;
    app.send(events::KIOSK_HOST_STOP_ERROR,
             records::RunError{fmt::format("{} (and no external tandrell-host found)", text), nickname});
    return std::unexpected(text);
  }
  for (auto pid : *found) ::kill(static_cast<pid_t>(pid), SIGTERM);
  std::this_thread::sleep_for(TERM_TO_KILL);
  for (auto pid : *found) ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::vector<std::string> ids;
  for (auto pid : *found) ids.push_back(std::to_string(pid));
  // A process that could not be ended is named, never reported as stopped.
  std::vector<std::string> left;
  const auto deadline = std::chrono::steady_clock::now() + VERIFY_WINDOW;
  for (;;) {
    left.clear();
    for (auto pid : *found)
      if (::kill(static_cast<pid_t>(pid), 0) == 0 && !(read_proc_stat(pid) && read_proc_stat(pid)->is_zombie())) {
        left.push_back(std::to_string(pid));
      }
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(VERIFY_POLL);
  }
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return "[" + s + "]";
  };
  if (!left.empty())
    return stop_failed(app, nickname, emit_events,
                       fmt::format("Failed to stop external tandrell-host process(es): {}", joined(left)));
  if (emit_events)
    emit_stop_success(app, nickname, fmt::format("Stopped external tandrell-host process(es): {}", joined(ids)),
                      found->front());
  return fmt::format("Stopped external tandrell-host process(es) for nickname: {}", nickname);
}

}  // namespace

Result<std::string> stop_kiosk_host_process(AppContext& app, const std::shared_ptr<DatabaseManager>& db,
                                            KioskHostProcess& registry, const std::string& nickname, bool emit_events,
                                            bool cancels_pending) {
  std::lock_guard lock(registry.mutex);
  std::shared_ptr<runs::RemoteProcessEntry> entry;
  if (auto node = registry.entries.extract(nickname); !node.empty()) entry = std::move(node.mapped());
  // A start still pending is stopped by that start itself, with the stop's events.
  const bool cancelled = cancels_pending && registry.cancel_pending_locked(nickname);
  if (!entry && cancelled) return fmt::format("Robot stopping for nickname: {}", nickname);
  if (!entry || !entry->child) return stop_external_hosts(app, nickname, emit_events);

  print_out(fmt::format("Stopping kiosk host process for nickname: {}", nickname));
  const ChildProcess& child = *entry->child;
  const std::uint32_t pid = child.pid();
  if (child.has_exited()) {
    // It died before the stop came: that is a crash, which its exit watch reports (the flag stays
    // clear for it), never a stop's success. Whatever it left in its group goes now.
    if (runs::run_group_alive(child)) (void)kill_process_tree(pid);
    return fmt::format("Robot stopping for nickname: {}", nickname);
  }
  entry->stop_flag->store(true);
  if (db) {
    runs::complete_process_command_log(pid, db, entry->command_log_id);
  } else {
    runs::complete_process_command_log(pid, nullptr, std::nullopt);
  }
  print_out(fmt::format("Attempting graceful termination of kiosk host process PID: {}", pid));
  std::optional<ExitStatus> ended = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(GRACE));
  Result<void> tree, direct;
  if (ended) {
    print_out(fmt::format("Kiosk host process PID {} exited gracefully with status {}", pid, exit_status_text(*ended)));
  } else {
    print_out(fmt::format("Force killing kiosk host process tree PID: {}", pid));
    tree = kill_process_tree(pid);
    direct = runs::kill_direct_child(child);
    ended = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(VERIFY_WINDOW));
    if (ended)
      print_out(fmt::format("Kiosk host process PID {} stopped with status {}", pid, exit_status_text(*ended)));
  }
  // Whatever the host left in its process group goes with it.
  if (ended && runs::run_group_alive(child)) (void)kill_process_tree(pid);
  if (!ended)
    return stop_failed(app, nickname, emit_events,
                       fmt::format("Failed to stop kiosk host process PID {} (tree kill: {}, direct kill: {})", pid,
                                   debug_error(tree), debug_error(direct)));
  // The event names the host itself, not the guard above it.
  if (emit_events)
    emit_stop_success(app, nickname, "Robot stopped successfully", entry->command_pid ? entry->command_pid : pid);
  return fmt::format("Robot stopping for nickname: {}", nickname);
}

namespace {

// pgrep reads /proc and answers at once; one that hangs must not hold a host start.
constexpr auto PGREP_LIMIT = 10s;

// What pgrep printed, or why it printed nothing; `cut_short`: the close or the limit ended it, so it
// told nothing either way.
struct HostSearch {
  Result<CommandOutput> ran;
  bool cut_short = false;
};

HostSearch search_hosts() {
  SpawnOptions o;
  o.program = "pgrep";
  o.args = {"-f", std::string(HOST_PROGRAM)};
  // What a hung search left running ends with it, even when the program is killed. The guard names
  // the host in its arguments, and is_our_host passes it over.
  o.guard_tree = true;
  HostSearch search{run_command(o, std::chrono::duration_cast<std::chrono::milliseconds>(PGREP_LIMIT))};
  if (!search.ran) {
    const std::string& error = search.ran.error();
    search.cut_short = error == COMMAND_CLOSING_ERROR ||
                       error == fmt::format("Timed out after {} ms", std::chrono::milliseconds(PGREP_LIMIT).count());
  }
  return search;
}

std::vector<std::uint32_t> hosts_found(const directory::BaseDir& base, const CommandOutput& ran) {
  std::vector<std::uint32_t> out;
  auto scripts = directory::get_runtime_scripts_dir(base);
  if (!scripts) return out;
  std::error_code ec;
  const fs::path program = fs::weakly_canonical(*scripts / HOST_PROGRAM, ec);
  if (ec) return out;
  for (auto pid : collect_u32_lines(lossy_utf8(ran.stdout_bytes)))
    if (is_our_host(pid, program)) out.push_back(pid);
  return out;
}

}  // namespace

Result<std::vector<std::uint32_t>> find_external_hosts(const directory::BaseDir& base) {
  auto search = search_hosts();
  if (!search.ran) return std::unexpected(fmt::format("Failed to run pgrep: {}", search.ran.error()));
  return hosts_found(base, *search.ran);
}

Result<bool> is_external_host_running(const directory::BaseDir& base) {
  auto search = search_hosts();
  if (search.ran) return !hosts_found(base, *search.ran).empty();
  // A pgrep that cannot run says no host (the caller's fallback); one cut short is no answer at all.
  if (!search.cut_short) return false;
  if (search.ran.error() == COMMAND_CLOSING_ERROR) {
    return std::unexpected(std::string(
        "Could not tell whether a kiosk host is running: the process search (pgrep) was stopped because the "
        "application is closing."));
  }
  return std::unexpected(fmt::format(
      "Could not tell whether a kiosk host is running: the process search (pgrep) did not answer within {} and was "
      "stopped.",
      duration_words(std::chrono::duration_cast<std::chrono::milliseconds>(PGREP_LIMIT))));
}

Result<bool> is_kiosk_host_running(const directory::BaseDir& base, KioskHostProcess& registry,
                                   const std::string& nickname) {
  {
    std::lock_guard lock(registry.mutex);
    if (registry.entries.contains(nickname)) return true;
  }
  return is_external_host_running(base);
}

Result<records::KioskHostStatus> kiosk_host_status(const directory::BaseDir& base, KioskHostProcess& registry,
                                                   const std::string& nickname) {
  {
    std::lock_guard lock(registry.mutex);
    if (registry.entries.contains(nickname)) {
      records::KioskHostStatus status;
      status.active = true;
      if (auto it = registry.watches.find(nickname); it != registry.watches.end()) {
        const auto ran = std::chrono::steady_clock::now() - it->second->started;
        status.readyReported = it->second->ready_reported.load();
        status.runningMs =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ran).count());
      }
      return status;
    }
  }
  records::KioskHostStatus status;
  status.active = PELMOR_TRY(is_external_host_running(base));
  return status;
}

}  // namespace pelmor::kiosk
