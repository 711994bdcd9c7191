// The run supervisor on small fake runtime programs (shell scripts): shutdown of busy runs, the
// output monitor's rules as data, and the exit watch.
#include "services/runs/run_supervisor.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <tuple>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "command/app_context.hpp"
#include "services/log/log_writer.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/run_journal.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/stop_routines.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/proc_alive.hpp"
#include "support/temp_home.hpp"

namespace pelmor::runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), payload);
  }
  std::vector<Json> of(const std::string& event) {
    std::lock_guard lock(m_mutex);
    std::vector<Json> out;
    for (const auto& [e, p] : m_events) {
      if (e == event) out.push_back(p);
    }
    return out;
  }
  bool has(const std::string& event, const Json& payload) {
    for (const auto& p : of(event)) {
      if (p == payload) return true;
    }
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, Json>> m_events;
};

using test::eventually;

// The command (under its run guard it leads no group of its own) or a group it leads is still there.
bool group_alive(long pgid) { return ::kill(static_cast<pid_t>(-pgid), 0) == 0 || test::pid_alive(pgid); }

// The request the fake kinds take: the script /bin/sh runs.
struct FakeRequest {
  std::string nickname;
  std::string script;
};

// Where the fake programs look for their stop request (one folder per test).
fs::path& request_dir() {
  static fs::path dir;
  return dir;
}
fs::path request_file(std::string_view nickname) { return request_dir() / (std::string(nickname) + ".stop"); }

// The fake programs. Each writes its pid to <request dir>/<nickname>.pid first.
std::string obedient(const std::string& nick) {
  return "echo $$ > '" + (request_dir() / (nick + ".pid")).string() + "'; echo ready; f='" +
         request_file(nick).string() +
         "'; while [ \"$(cat \"$f\" 2>/dev/null)\" != stop ]; do sleep 0.05; done; exit 0";
}
std::string stubborn(const std::string& nick) {
  return "echo $$ > '" + (request_dir() / (nick + ".pid")).string() +
         "'; trap '' TERM; sleep 300 & echo ready; while :; do sleep 1; done";
}
std::string chatty(const std::string& nick) {
  return "echo $$ > '" + (request_dir() / (nick + ".pid")).string() + "'; echo ready; while :; do echo line; done";
}

// The fake kinds run /bin/sh and start at once when they replace a run.
class FakeSteps final : public KindSteps {
 public:
  Result<PythonCommandEnvironment> environment(AppContext&) const override {
    return PythonCommandEnvironment{"/bin/sh", "/", current_environment()};
  }
  void after_replace() const override {}
};
const FakeSteps FAKE_STEPS;
Result<void> no_check(const FakeRequest&) { return {}; }
std::vector<std::string> script_args(const FakeRequest& r) { return {"-c", r.script}; }
std::string start_line(const FakeRequest& r) { return "starting " + r.nickname; }
Result<void> ask_stop(std::string_view nickname) {
  std::ofstream(request_file(nickname)) << "stop";
  return {};
}
void clear_stop(std::string_view nickname) { fs::remove(request_file(nickname)); }

// The fake kinds send on listed events; the tests look them up by name.
const std::string GRACEFUL_LOG(events::ROLLOUT_LOG.name());
const std::string GRACEFUL_SHUTDOWN(events::ROLLOUT_PROCESS_SHUTDOWN.name());
const std::string GRACEFUL_FINALIZED(events::ROLLOUT_PROCESS_FINALIZED.name());
const std::string KILLED_LOG(events::TELEOP_LOG.name());
const std::string KILLED_SHUTDOWN(events::TELEOP_PROCESS_SHUTDOWN.name());

// A kind that finishes through a stop file within a short window.
const RunDescription<FakeRequest> GRACEFUL{
    .rules =
        {
            .kind = RunKind::Rollout,
            .log_event = events::ROLLOUT_LOG,
            .label = "fake-graceful",
            .start = {.needs_database = false,
                      .spawn_failure = "Failed to start graceful: {}. Command: {}. Working dir: {}",
                      .answer = "graceful {} started"},
            .output = {.ready_test = ReadyTest::UntilReady,
                       .marker = "ready",
                       .ready_message = "ready now",
                       .shell_error = "shell error: {}",
                       .terminated = "terminated: {} {}"},
            .exit = {.event = events::ROLLOUT_PROCESS_SHUTDOWN, .message = "died"},
            .stop = {.method = StopMethod::Watchdog,
                     .not_found = "no graceful {}",
                     .stopping = "stopping",
                     .answer = "graceful {} stopping",
                     .kill_failure = "kill failed: {}",
                     .ask = ask_stop,
                     .clear = clear_stop,
                     .window = {1500ms},
                     .forcing = "forcing",
                     .saved = "saved",
                     .not_saved = "not saved",
                     .finalized_event = events::ROLLOUT_PROCESS_FINALIZED,
                     .finalized_reports_forced = true},
            .steps = &FAKE_STEPS,
        },
    .validate = no_check,
    .arguments = script_args,
    .start_line = start_line,
};

// A kind whose stop ends the tree at once.
const RunDescription<FakeRequest> KILLED{
    .rules =
        {
            .kind = RunKind::Teleop,
            .log_event = events::TELEOP_LOG,
            .label = "fake-killed",
            .start = {.needs_database = false,
                      .spawn_failure = "Failed to start killed: {}. Command: {}. Working dir: {}",
                      .answer = "killed {} started"},
            .output = {.shell_error = "shell error: {}",
                       .terminated = "terminated: {} {}",
                       .stop_flag = MonitorStop::EndsAtNextEvent},
            .exit = {.event = events::TELEOP_PROCESS_SHUTDOWN, .message = "died"},
            .stop = {.method = StopMethod::KillTree,
                     .not_found = "no killed {}",
                     .answer = "killed {} stopped",
                     .kill_failure = "kill failed: {}"},
            .steps = &FAKE_STEPS,
        },
    .validate = no_check,
    .arguments = script_args,
    .start_line = start_line,
};

struct FakeRuns : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "FakeRuns";
};
struct OtherFakeRuns : runs::RunRegistry {
  static constexpr const char* STATE_NAME = "OtherFakeRuns";
};

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    request_dir() = home.root() / "requests";
    fs::create_directories(request_dir());
    setenv("PELMOR_EXIT_WATCH_DELAY_S", "0", 1);
    setenv("PELMOR_EXIT_WATCH_POLL_MS", "50", 1);
    auto db = db::database_manager_new(std::optional<fs::path>(home.root() / "data"));
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(app->states().manage(*db));
    ASSERT_TRUE(app->states().manage(supervisor));
    supervisor->supervise(GRACEFUL.rules, graceful);
    supervisor->supervise(KILLED.rules, killed);
  }
  void TearDown() override {
    app.reset();
    unsetenv("PELMOR_EXIT_WATCH_DELAY_S");
    unsetenv("PELMOR_EXIT_WATCH_POLL_MS");
  }

  Result<std::string> start(const RunDescription<FakeRequest>& kind, std::shared_ptr<RunRegistry> reg,
                            const std::string& nick, std::string script) {
    return start_run(*app, kind, std::move(reg), FakeRequest{nick, std::move(script)});
  }
  // The pid the fake program wrote (its process group too).
  long pid_of(const std::string& nick, std::chrono::milliseconds limit = 15s) {
    long pid = 0;
    eventually(
        [&] {
          std::ifstream in(request_dir() / (nick + ".pid"));
          return static_cast<bool>(in >> pid);
        },
        limit);
    return pid;
  }
  // status, exit code and error text of the command-log record of the run of `nick`.
  using Record = std::tuple<std::string, std::optional<int>, std::optional<std::string>>;
  std::optional<Record> record_of(const std::string& nick) {
    try {
      SQLite::Database db((home.root() / "data" / "pelmor-studio.db").string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(db, "SELECT status, exit_code, error_message FROM command_log WHERE command LIKE ?");
      q.bind(1, "%/" + nick + ".pid%");
      if (!q.executeStep()) return std::nullopt;
      Record r{q.getColumn(0).getString(), std::nullopt, std::nullopt};
      if (!q.getColumn(1).isNull()) std::get<1>(r) = q.getColumn(1).getInt();
      if (!q.getColumn(2).isNull()) std::get<2>(r) = q.getColumn(2).getString();
      return r;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool logged(const std::string& event, const std::string& nick, const std::string& text) {
    return sink->has(event, Json("[" + nick + "] " + text));
  }

  test::TempHome home;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<AppContext> app = std::make_unique<AppContext>(false, sink, 2);
  std::shared_ptr<RunSupervisor> supervisor = std::make_shared<RunSupervisor>();
  std::shared_ptr<FakeRuns> graceful = std::make_shared<FakeRuns>();
  std::shared_ptr<OtherFakeRuns> killed = std::make_shared<OtherFakeRuns>();
};

// Every registered run ends through its own kind's stop: the obedient one saves, the one that
// ignores its request is forced at the end of its window, the busy one is killed at once. Nothing
// is left, later starts are refused, and the threads all end.
TEST_F(Supervisor, StopAllEndsEveryRunThroughItsKindsStop) {
  ASSERT_EQ(start(GRACEFUL, graceful, "calm", obedient("calm")).value(), "graceful calm started");
  ASSERT_EQ(start(GRACEFUL, graceful, "mule", stubborn("mule")).value(), "graceful mule started");
  ASSERT_EQ(start(KILLED, killed, "loud", chatty("loud")).value(), "killed loud started");
  ASSERT_TRUE(eventually([&] { return logged(GRACEFUL_LOG, "calm", "ready now"); }));
  ASSERT_TRUE(eventually([&] { return logged(GRACEFUL_LOG, "mule", "ready now"); }));
  const long calm = pid_of("calm"), mule = pid_of("mule"), loud = pid_of("loud");
  ASSERT_TRUE(calm && mule && loud);

  EXPECT_EQ(supervisor->stop_all(*app), 3u);
  for (long pgid : {calm, mule, loud}) EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << pgid;
  EXPECT_TRUE(graceful->entries.empty() && killed->entries.empty());
  EXPECT_TRUE(eventually([&] { return sink->has(GRACEFUL_FINALIZED, Json{{"forced", false}, {"nickname", "calm"}}); }));
  EXPECT_TRUE(eventually([&] { return sink->has(GRACEFUL_FINALIZED, Json{{"forced", true}, {"nickname", "mule"}}); }));
  EXPECT_TRUE(logged(GRACEFUL_LOG, "calm", "saved"));
  EXPECT_TRUE(logged(GRACEFUL_LOG, "mule", "not saved"));
  // The record of a graceful stop holds how the run really ended: the forced one failed.
  EXPECT_TRUE(eventually([&] {
    return record_of("calm") == Record{"success", 0, std::nullopt};
  })) << ::testing::PrintToString(record_of("calm"));
  EXPECT_TRUE(eventually([&] {
    return record_of("mule") == Record{"failed", std::nullopt, "forcing"};
  })) << ::testing::PrintToString(record_of("mule"));
  EXPECT_TRUE(eventually([&] { return record_of("loud") == Record{"success", std::nullopt, std::nullopt}; }));
  // Stopped runs are never reported as deaths.
  EXPECT_TRUE(sink->of(GRACEFUL_SHUTDOWN).empty());
  EXPECT_TRUE(sink->of(KILLED_SHUTDOWN).empty());

  const auto refused = start(KILLED, killed, "late", chatty("late"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind(std::string("Failed to start killed: ") + SHUTTING_DOWN, 0), 0u) << refused.error();
  EXPECT_TRUE(killed->entries.empty());
  EXPECT_EQ(supervisor->stop_all(*app), 0u);

  app->threads().shutdown();
  EXPECT_EQ(app->threads().live_count(), 0u);
}

// Shutdown while everything is busy: a run flooding its output, runs that ignore their requests,
// a user's stop whose watchdog waits in a long window, exit watches still polling. After the
// limit every watchdog is cut short and reports its run as forced; the thread group then ends at
// once and the context can go.
TEST_F(Supervisor, ShutdownWhileBusyLeavesNoChildAndNoThread) {
  static const RunDescription<FakeRequest> SLOW = [] {
    auto d = GRACEFUL;
    d.rules.stop.window = {60s};
    return d;
  }();
  auto slow = std::make_shared<OtherFakeRuns>();
  supervisor->supervise(SLOW.rules, slow);
  ASSERT_TRUE(start(KILLED, killed, "loud", chatty("loud")));
  ASSERT_TRUE(start(SLOW, slow, "mule", stubborn("mule")));
  ASSERT_TRUE(start(SLOW, slow, "held", stubborn("held")));
  const long loud = pid_of("loud"), mule = pid_of("mule"), held = pid_of("held");
  ASSERT_TRUE(eventually([&] { return logged(GRACEFUL_LOG, "mule", "ready now"); }));
  ASSERT_EQ(stop_run(*app, SLOW.rules, *slow, nullptr, "held").value(), "graceful held stopping");

  EXPECT_EQ(supervisor->stop_all(*app, 200ms), 2u);
  for (long pgid : {loud, mule, held}) EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << pgid;
  for (const char* nick : {"mule", "held"}) {
    EXPECT_TRUE(eventually([&] {
      return sink->has(GRACEFUL_FINALIZED, Json{{"forced", true}, {"nickname", nick}});
    })) << nick;
    EXPECT_FALSE(logged(GRACEFUL_LOG, nick, "saved")) << nick;
  }
  app->threads().shutdown();
  EXPECT_EQ(app->threads().live_count(), 0u);
  app.reset();
}

// The output monitor's rules as data: which lines are sent, what makes a run ready, what a
// termination reads.
TEST_F(Supervisor, OutputRulesDecideWhatIsSentAndWhenARunIsReady) {
  struct Case {
    const char* name;
    events::Event<std::string> event;  // a case's own
    OutputRules rules;
    const char* script;
    std::vector<Json> sent;
  } cases[] = {
      {"marker on stderr, sent after the ready message",
       events::RECORD_LOG,
       {.ready_test = ReadyTest::UntilReady,
        .marker = "GO",
        .ready_message = "is ready",
        .terminated = "end (code={}, signal={})"},
       "echo '  first  '; echo '   '; sleep 0.1; echo 'GO now' >&2; sleep 0.1; echo 'GO again'; exit 3",
       {"[n]   first", "[n] is ready", "[n] GO now", "[n] GO again", "[n] end (code=Some(3), signal=None)"}},
      {"stdout marker lines swallowed, stderr never tested",
       events::REPLAY_LOG,
       {.ready_test = ReadyTest::StdoutConsumed,
        .marker = "tick",
        .ready_message = "is ready",
        .terminated = "end (code={}, signal={})"},
       "echo 'tick 1' >&2; sleep 0.1; echo 'tick 2'; echo 'tick 3'; echo after; exit 0",
       {"[n] tick 1", "[n] is ready", "[n] after", "[n] end (code=Some(0), signal=None)"}},
      {"no ready test",
       events::INFERENCE_LOG,
       {.terminated = "end (code={}, signal={})"},
       "echo ready; kill -9 $$",
       {"[n] ready", "[n] end (code=None, signal=Some(9))"}},
  };
  // The two streams are read apart: the scripts pause wherever the order across them matters.
  for (const auto& c : cases) {
    RunRules rules{.kind = RunKind::Teleop, .log_event = c.event, .output = c.rules};
    auto spawned = spawn_run_child(app->threads(), "/bin/sh", {"-c", c.script}, "/", current_environment());
    ASSERT_TRUE(spawned) << spawned.error();
    MonitorInputs in;
    in.nickname = "n";
    in.events = spawned->events;
    run_output_monitor(*app, rules, std::move(in));
    EXPECT_EQ(sink->of(std::string(c.event.name())), c.sent) << c.name;
  }
}

// The monitor keeps the run log open; what lands in the files is what opening it per line wrote:
// every line once, in order, in the tagged format, rotated by size, and after another writer rotates
// or removes the file the lines follow the path.
std::vector<std::string> messages(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) {
    // "YYYY-MM-DD HH:MM:SS.mmm [teleop] text"
    EXPECT_EQ(line.substr(23, 10), " [teleop] ") << line;
    out.push_back(line.size() > 33 ? line.substr(33) : std::string());
  }
  return out;
}

MonitorInputs monitor_inputs(const fs::path& log, std::shared_ptr<RunEventChannel> events) {
  MonitorInputs in;
  in.nickname = "n";
  in.log_path = log;
  in.events = std::move(events);
  return in;
}

TEST_F(Supervisor, RunLogRotatesBySizeAndFollowsTheFileWhenRotatedOrRemovedUnderTheRun) {
  const fs::path log = home.root() / "logs" / "teleop.log";
  const fs::path go = request_dir() / "go", go2 = request_dir() / "go2";
  const auto wait_for = [](const fs::path& f) { return "while [ ! -e '" + f.string() + "' ]; do sleep 0.02; done; "; };
  const RunRules rules{
      .kind = RunKind::Teleop, .log_event = events::RECORD_LOG, .output = {.terminated = "end (code={}, signal={})"}};
  std::vector<std::string> lines;
  for (int i = 1; i <= 10; ++i) lines.push_back(fmt::format("line {:02}", i));
  {
    // 41-byte lines and a 100-byte limit: three lines a file.
    test::EnvGuard env;
    env.set("TANDRELL_LOG_MAX_BYTES", "100");
    env.set("TANDRELL_LOG_MAX_FILES", "9");
    auto spawned =
        spawn_run_child(app->threads(), "/bin/sh", {"-c", "for i in $(seq -w 1 10); do echo \"line $i\"; done"}, "/",
                        current_environment());
    ASSERT_TRUE(spawned) << spawned.error();
    run_output_monitor(*app, rules, monitor_inputs(log, spawned->events));
    std::vector<std::string> all;
    for (int n = 3; n >= 1; --n) {
      auto part = messages(rotated_log_path(log, n));
      EXPECT_EQ(part.size(), 3u) << n;
      all.insert(all.end(), part.begin(), part.end());
    }
    auto last = messages(log);
    all.insert(all.end(), last.begin(), last.end());
    auto expected = lines;
    expected.push_back("end (code=Some(0), signal=None)");
    EXPECT_EQ(all, expected);
    EXPECT_FALSE(fs::exists(rotated_log_path(log, 4)));
  }
  for (int n = 1; n <= 3; ++n) fs::remove(rotated_log_path(log, n));
  fs::remove(log);

  const std::string script =
      "echo a1; echo a2; " + wait_for(go) + "echo b1; echo b2; " + wait_for(go2) + "echo c1; echo c2";
  auto spawned = spawn_run_child(app->threads(), "/bin/sh", {"-c", script}, "/", current_environment());
  ASSERT_TRUE(spawned) << spawned.error();
  std::thread monitor([&] { run_output_monitor(*app, rules, monitor_inputs(log, spawned->events)); });
  const auto holds = [&](const fs::path& f, const std::vector<std::string>& want) {
    return eventually([&] { return fs::exists(f) && messages(f) == want; });
  };
  EXPECT_TRUE(holds(log, {"a1", "a2"}));
  ASSERT_TRUE(rotate_log_file(log));  // another writer's rotation
  test::write_file(go, "");
  EXPECT_TRUE(holds(log, {"b1", "b2"}));
  EXPECT_EQ(messages(rotated_log_path(log, 1)), (std::vector<std::string>{"a1", "a2"}));
  fs::remove(log);
  test::write_file(go2, "");
  monitor.join();
  EXPECT_EQ(messages(log), (std::vector<std::string>{"c1", "c2", "end (code=Some(0), signal=None)"}));
  EXPECT_EQ(messages(rotated_log_path(log, 1)), (std::vector<std::string>{"a1", "a2"}));
}

// Sends every payload on to a list and checks, at each hand-off of events, that the run log already
// holds a line for every logged event sent so far (the file is read on from where it was last read).
class LogFirstSink final : public EventSink {
 public:
  LogFirstSink(fs::path log, std::string unlogged) : m_log(std::move(log)), m_unlogged(std::move(unlogged)) {}
  using EventSink::emit_strings;
  void emit(std::string_view event, const Json& payload) override {
    const std::string text = payload.get<std::string>();
    emit_strings(event, std::span<const std::string>(&text, 1));
  }
  void emit_strings(std::string_view, std::span<const std::string> payloads) override {
    std::lock_guard lock(m_mutex);
    for (const auto& p : payloads) {
      sent.push_back(p);
      if (p != m_unlogged) ++m_logged_sent;
    }
    std::ifstream in(m_log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_read));
    for (std::string chunk; std::getline(in, chunk);) {
      if (in.eof()) break;  // a line still being written
      m_read += chunk.size() + 1;
      ++m_lines;
    }
    if (m_lines < m_logged_sent) ++early;
  }
  std::vector<std::string> sent;
  int early = 0;  // hand-offs that came before their lines were in the file

 private:
  std::mutex m_mutex;
  fs::path m_log;
  std::string m_unlogged;
  std::size_t m_read = 0, m_lines = 0, m_logged_sent = 0;
};

// A chatty run: its lines reach the run log before their events go out, the ready event and the
// termination come after every line before them, and nothing is lost or reordered on the way.
TEST_F(Supervisor, ChattyRunsLinesAreLoggedBeforeTheirEventsAndArriveInOrder) {
  const fs::path log = home.root() / "logs" / "teleop.log";
  auto checking = std::make_shared<LogFirstSink>(log, "[n] is ready");
  AppContext checked(false, checking, 2);
  const RunRules rules{.kind = RunKind::Teleop,
                       .log_event = events::TELEOP_LOG,
                       .output = {.ready_test = ReadyTest::UntilReady,
                                  .marker = "GO",
                                  .ready_message = "is ready",
                                  .terminated = "end (code={}, signal={})"}};
  auto spawned = spawn_run_child(checked.threads(), "/bin/sh", {"-c", "seq 1 30000; echo GO; seq 30001 60000; exit 2"},
                                 "/", current_environment());
  ASSERT_TRUE(spawned) << spawned.error();
  run_output_monitor(checked, rules, monitor_inputs(log, spawned->events));
  std::vector<std::string> lines;
  for (int i = 1; i <= 30000; ++i) lines.push_back(std::to_string(i));
  lines.push_back("GO");
  for (int i = 30001; i <= 60000; ++i) lines.push_back(std::to_string(i));
  lines.push_back("end (code=Some(2), signal=None)");
  std::vector<std::string> events;
  for (const auto& l : lines) {
    if (l == "GO") events.push_back("[n] is ready");
    events.push_back("[n] " + l);
  }
  EXPECT_EQ(checking->early, 0);
  EXPECT_TRUE(checking->sent == events);
  EXPECT_TRUE(messages(log) == lines);
}

// A run that ends by itself is reported once with its real code and leaves the registry; a start
// that cannot create its command-log record leaves no child.
TEST_F(Supervisor, ExitWatchReportsARunThatEndsByItself) {
  ASSERT_TRUE(start(KILLED, killed, "solo", "echo $$ > '" + (request_dir() / "solo.pid").string() + "'; exit 4"));
  EXPECT_TRUE(eventually([&] {
    return sink->has(KILLED_SHUTDOWN, Json{{"exit_code", 4},
                                           {"message", "died"},
                                           {"nickname", "solo"},
                                           {"reason", "exited with code 4"},
                                           {"signal", nullptr}});
  }));
  EXPECT_TRUE(eventually([&] { return killed->nicknames().empty(); }));
  EXPECT_EQ(sink->of(KILLED_SHUTDOWN).size(), 1u);
  // The end's log line may come just after the end event.
  EXPECT_TRUE(eventually([&] { return logged(KILLED_LOG, "solo", "terminated: Some(4) None"); }));

  auto other = std::make_unique<AppContext>(false, sink, 1);
  ASSERT_TRUE(other->states().manage(std::make_shared<RunSupervisor>()));
  auto reg = std::make_shared<FakeRuns>();
  const auto failed = start_run(*other, KILLED, reg, FakeRequest{"nodb", stubborn("nodb")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to add command log: ", 0), 0u) << failed.error();
  // The child may be ended before it writes its pid; when it wrote one, its group must go.
  const long nodb = pid_of("nodb", 2s);
  if (nodb) {
    EXPECT_TRUE(eventually([&] { return !group_alive(nodb); }));
  }
  EXPECT_TRUE(reg->entries.empty());
}

// A run is in the runs journal with its leader (the guard) before its command starts: a crash at any
// moment after that leaves the next start all it needs to end the run.
TEST_F(Supervisor, TheJournalNamesARunAndItsLeaderBeforeItsCommandStarts) {
  const auto folder = run_journal_folder();
  ASSERT_TRUE(folder);
  const fs::path journal = home.root() / "seen.json", ids = home.root() / "seen.ids", done = home.root() / "seen";
  const std::string script = "cat '" + folder->string() + "'/*.json > '" + journal.string() +
                             "'; echo \"$PPID $PELMOR_RUN_MARK\" > '" + ids.string() + "'; : > '" + done.string() + "'";
  ASSERT_TRUE(start(KILLED, killed, "jr", script));
  ASSERT_TRUE(eventually([&] { return fs::exists(done); }));
  std::istringstream seen_ids(test::read_file(ids));
  std::uint32_t parent = 0;
  std::string mark;
  seen_ids >> parent >> mark;
  const Json file = Json::parse(test::read_file(journal));
  const Json* run = nullptr;
  for (const auto& r : file.at("runs"))
    if (r.value("mark", "") == mark) run = &r;
  ASSERT_TRUE(run) << file.dump();
  EXPECT_EQ(run->value("kind", ""), "teleop");
  EXPECT_EQ(run->value("nickname", ""), "jr");
  EXPECT_EQ(run->value("pid", 0u), parent) << "the journal names the leader only later";
  EXPECT_NE(run->value("start_time", std::uint64_t{0}), 0u);
  EXPECT_TRUE(eventually([&] { return killed->nicknames().empty(); }));
}

// What a closing window says while runs finish: every kind once, the seconds left rounded up and
// never below 0, nothing once nothing is left.
TEST(FinishingText, NamesWhatIsLeftAndTheSecondsToGo) {
  const auto now = std::chrono::steady_clock::now();
  const struct {
    std::vector<std::string> names;
    std::chrono::milliseconds left;
    std::string text;
  } cases[] = {
      {{"the recording"}, 12'000ms, "Finishing the recording before closing\u2026 12 s"},
      {{"the recording"}, 11'001ms, "Finishing the recording before closing\u2026 12 s"},
      {{"the recording", "the rollout"}, 30'000ms, "Finishing the recording and the rollout before closing\u2026 30 s"},
      {{"the recording", "the rollout", "the run"},
       500ms,
       "Finishing the recording, the rollout and the run before closing\u2026 1 s"},
      {{"the rollout"}, -3'000ms, "Finishing the rollout before closing\u2026 0 s"},
      {{}, 5'000ms, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finishing_text({c.names, now + c.left}, now), c.text);
  }
}

}  // namespace
}  // namespace pelmor::runs
