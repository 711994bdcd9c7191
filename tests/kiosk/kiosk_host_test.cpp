#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "kiosk/kiosk_fixture.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/run_journal.hpp"
#include "support/files.hpp"
#include "support/secret_spellings.hpp"

namespace pelmor::test {
namespace {

class KioskHost : public ::testing::Test, public KioskSandbox {};

std::map<std::string, std::string> read_env_file(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST_F(KioskHost, StartLogStopAndTheStrayStopThatFindsNothing) {
  install_host();
  DispatchSession s(env());
  auto started = s.call(1, "start_kiosk_host", {{"nickname", "bot"}});
  ASSERT_EQ(started.value("ok", json()), "Robot starting for nickname: bot") << started.dump();
  ASSERT_EQ(s.events("kiosk-host-start-success").size(), 1u);
  const json success = s.events("kiosk-host-start-success")[0];
  EXPECT_EQ(success["message"], "Kiosk host started successfully");
  EXPECT_EQ(success["nickname"], "bot");
  const pid_t pid = success["pid"].get<pid_t>();
  EXPECT_TRUE(s.wait_event("kiosk-host-log", "[[bot] HOST] host up, waiting for commands"));
  // The events name the host program itself, not the run guard above it (which leads its group).
  long own = 0;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(host_env().string() + ".pid") >> own); }));
  EXPECT_EQ(pid, own);
  const pid_t group = ::getpgid(pid);
  ASSERT_GT(group, 0);
  EXPECT_NE(group, pid);
  EXPECT_TRUE(s.wait_event("kiosk-host-log", "[[bot] HOST-ERR] warming the arms"));
  const std::string program = (scripts() / "tandrell-host").string();
  // The robot's screen gets the program's name; the log folder keeps its whole path.
  EXPECT_TRUE(has_line(s, "kiosk-host-log", "Launching kiosk host command: tandrell-host"));
  for (const auto& line : s.events("kiosk-host-log")) {
    if (!line.get<std::string>().starts_with("Using cloud device credentials at ")) {
      EXPECT_EQ(line.get<std::string>().find(home.root().string()), std::string::npos) << line;
    }
  }

  // The host gets the runtime first on its paths and the credentials path (not the file's content).
  ASSERT_TRUE(eventually([&] { return fs::exists(host_env()) && fs::file_size(host_env()) > 0; }));
  auto henv = read_env_file(host_env());
  EXPECT_EQ(henv["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(henv["VIRTUAL_ENV"], (runtime() / ".venv").string());
  EXPECT_TRUE(henv["PATH"].starts_with(scripts().string() + ":")) << henv["PATH"];
  EXPECT_TRUE(henv["PYTHONPATH"].starts_with((runtime() / "src").string())) << henv["PYTHONPATH"];
  const std::string creds = henv["PELMOR_DEVICE_CREDENTIALS_PATH"];
  EXPECT_EQ(henv["TANDRELL_CLOUD_CREDENTIALS_PATH"], creds);
  EXPECT_TRUE(creds.starts_with((home.home() / ".cache/huggingface/lerobot/pairing/local-app-").string())) << creds;
  EXPECT_TRUE(creds.ends_with("/cloud_device_credentials.json"));
  // The credentials' path (never their content) on the screen and in the log alike.
  EXPECT_TRUE(has_line(s, "kiosk-host-log", "Using cloud device credentials at " + creds + " (exists=false)"));
  const std::string logged = read_file(home.app_data() / "logs" / "kiosk-host.log");
  EXPECT_NE(logged.find("Launching kiosk host command: " + program), std::string::npos) << logged;
  EXPECT_NE(logged.find("Using cloud device credentials at " + creds + " (exists=false)"), std::string::npos) << logged;

  EXPECT_EQ(s.call(2, "is_kiosk_host_active", {{"nickname", "bot"}})["ok"], true);
  auto again = s.call(4, "start_kiosk_host", {{"nickname", "bot"}});
  EXPECT_EQ(again["ok"], "Kiosk host process for nickname 'bot' is already running");
  EXPECT_TRUE(has_line(s, "kiosk-host-log", "Process already exists, aborting start"));
  EXPECT_EQ(s.events("kiosk-host-start-success").size(), 1u);

  auto stopped = s.call(5, "stop_kiosk_host", {{"nickname", "bot"}});
  EXPECT_EQ(stopped["ok"], "Robot stopping for nickname: bot") << stopped.dump();
  EXPECT_TRUE(s.wait_event(
      "kiosk-host-stop-success",
      {{"exit_code", nullptr}, {"message", "Robot stopped successfully"}, {"nickname", "bot"}, {"pid", pid}}));
  // The whole group is gone: the guard, the shell and its sleep.
  EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0; }));
  EXPECT_EQ(s.call(6, "is_kiosk_host_active", {{"nickname", "bot"}})["ok"], false);

  auto none = s.call(7, "stop_kiosk_host", {{"nickname", "bot"}});
  EXPECT_EQ(none["err"], "No kiosk host process found for nickname: bot");
  EXPECT_TRUE(
      s.wait_event("kiosk-host-stop-error",
                   {{"error", "No kiosk host process found for nickname: bot (and no external tandrell-host found)"},
                    {"nickname", "bot"}}));
  // A stopped host is never reported as a death: once the program has ended it has said all it ever
  // will, the host's exit watch included.
  s.finish();
  for (const auto& e : s.events("kiosk-host-stop-success")) EXPECT_NE(e["message"], "Robot process died unexpectedly");
}

TEST_F(KioskHost, AHostThatDiesIsReportedAndUnregistered) {
  install_host();
  auto e = env();
  e["FAKE_HOST_EXIT"] = "3";
  DispatchSession s(e);
  ASSERT_EQ(s.call(1, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
  // A host that ends by itself crashed: an error, never the stop's success.
  EXPECT_TRUE(s.wait_event("kiosk-host-stop-error", {{"error", "Robot process died unexpectedly: exited with code 3"},
                                                     {"exit_code", 3},
                                                     {"message", "Robot process died unexpectedly"},
                                                     {"nickname", "bot"},
                                                     {"reason", "exited with code 3"},
                                                     {"signal", nullptr}}));
  EXPECT_TRUE(s.events("kiosk-host-stop-success").empty());
  EXPECT_TRUE(eventually([&] { return s.call(2, "is_kiosk_host_active", {{"nickname", "bot"}})["ok"] == false; }));
  // The nickname can start again.
  EXPECT_EQ(s.call(3, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
}

// A host or a drive bridge killed from outside is a crash the page hears of at once, whatever the
// exit watch's timing would have waited (its overrides are left out here): an error, never the
// stop's success.
TEST_F(KioskHost, AKilledHostOrBridgeIsReportedAtOnceAsACrash) {
  install_host();
  auto e = env();
  e.erase("PELMOR_EXIT_WATCH_DELAY_S");
  e.erase("PELMOR_EXIT_WATCH_POLL_MS");
  DispatchSession s(e);
  const json died = {{"exit_code", nullptr},
                     {"message", "Robot process died unexpectedly"},
                     {"nickname", "bot"},
                     {"reason", "ended by signal 9 (SIGKILL)"},
                     {"signal", 9}};
  json host_error = {{"error", "Robot process died unexpectedly: ended by signal 9 (SIGKILL)"}};
  host_error.update(died);
  struct Case {
    const char* start;
    std::string nickname;
    std::function<pid_t()> pid;
    const char* event;
    json payload;
  } cases[] = {
      {"start_kiosk_host", "bot", [&] { return s.events("kiosk-host-start-success").at(0)["pid"].get<pid_t>(); },
       "kiosk-host-stop-error", host_error},
      {"start_kiosk_manual_drive",
       "drive",
       [&] {
         long pid = 0;
         eventually([&] { return static_cast<bool>(std::ifstream(bridge_log().string() + ".drive.pid") >> pid); });
         return static_cast<pid_t>(pid);
       },
       "kiosk-manual-drive-shutdown",
       {{"exit_code", nullptr},
        {"message", "Manual drive bridge process exited unexpectedly"},
        {"nickname", "drive"},
        {"reason", "ended by signal 9 (SIGKILL)"},
        {"signal", 9}}},
  };
  int id = 1;
  for (auto& c : cases) {
    ASSERT_TRUE(s.call(id++, c.start, {{"nickname", c.nickname}}).contains("ok")) << c.start;
    const pid_t pid = c.pid();
    ASSERT_GT(pid, 0) << c.start;
    ASSERT_EQ(::kill(pid, SIGKILL), 0) << c.start;
    EXPECT_TRUE(s.wait_event(c.event, c.payload, 1s)) << c.start;
  }
  EXPECT_TRUE(s.events("kiosk-host-stop-success").empty());
  // Both are unregistered: each nickname starts again.
  EXPECT_TRUE(eventually([&] { return s.call(id++, "is_kiosk_host_active", {{"nickname", "bot"}})["ok"] == false; }));
  EXPECT_EQ(s.call(id++, "start_kiosk_manual_drive", {{"nickname", "drive"}})["ok"],
            "Manual drive bridge started for nickname: drive");
}

// A host left by a crashed program is in the runs journal with its record: the next start ends what
// is left of it and completes the record as failed.
TEST_F(KioskHost, TheNextStartEndsAHostLeftByACrash) {
  install_host();
  pid_t pid = 0;
  {
    DispatchSession first(env());
    ASSERT_EQ(first.call(1, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
    ASSERT_TRUE(first.wait_event("kiosk-host-log", "[[bot] HOST] host up, waiting for commands"));
    // The journal holds the run's leader, its guard, which leads the host's group.
    pid = ::getpgid(first.events("kiosk-host-start-success").at(0)["pid"].get<pid_t>());
    ASSERT_GT(pid, 0);
    const fs::path journal = home.app_data() / "run-journal";
    ASSERT_TRUE(fs::is_directory(journal));
    // The leader's pid reaches the file after the start has answered; a write in flight is a
    // hidden temporary beside it.
    json runs;
    const auto holds_leader = [&] {
      for (const auto& entry : fs::directory_iterator(journal)) {
        if (entry.path().extension() != ".json" || entry.path().filename().string().starts_with(".")) continue;
        std::ifstream in(entry.path());
        const json file = json::parse(in, nullptr, false);
        if (file.is_discarded() || !file.contains("runs")) return false;
        runs = file["runs"];
        return runs.size() == 1 && runs[0].contains("pid") && runs[0]["pid"] == pid;
      }
      return false;
    };
    ASSERT_TRUE(eventually(holds_leader)) << runs.dump();
    EXPECT_EQ(runs[0]["kind"], "kiosk-host");
    EXPECT_FALSE(runs[0]["command_log_id"].get<std::string>().empty());
    first.crash();
  }
  DispatchSession second(env());
  EXPECT_EQ(second.call(1, "is_kiosk_host_active", {{"nickname", "bot"}})["ok"], false);
  EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0; })) << "the host's group outlived the next start";
  SQLite::Database db((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT status, error_message FROM command_log");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "failed");
  EXPECT_EQ(q.getColumn(1).getString(), runs::LEFT_RUN_TEXT);
}

// A quit hurried by a second SIGTERM and cut by a SIGKILL while the host's tree is being ended: the
// host's group (its guard included) is gone within 3 s in every state, and the next start gets the
// host up again rather than a port still held.
TEST_F(KioskHost, AQuitCutShortWhileTheHostIsEndedLeavesNothingOfIt) {
  install_host();
  auto e = env();
  e["FAKE_HOST_IGNORE_TERM"] = "1";
  for (int moment_ms : {0, 5, 1000}) {
    SCOPED_TRACE("SIGKILL " + std::to_string(moment_ms) + " ms after the second SIGTERM");
    pid_t group = 0;
    {
      DispatchSession s(e);
      ASSERT_EQ(s.call(1, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
      ASSERT_TRUE(s.wait_event("kiosk-host-log", "[[bot] HOST] host up, waiting for commands"));
      group = ::getpgid(s.events("kiosk-host-start-success").at(0)["pid"].get<pid_t>());
      ASSERT_GT(group, 0);
      s.send_signal(SIGTERM);
      s.send_signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms));
      s.crash();
    }
    EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0; }, 3s)) << "the host's group outlived the program";
    if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
  }
  DispatchSession next(env());
  EXPECT_EQ(next.call(1, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
  EXPECT_TRUE(next.wait_event("kiosk-host-log", "[[bot] HOST] host up, waiting for commands"));
}

TEST_F(KioskHost, AMissingHostProgramFailsTheSpawn) {
  DispatchSession s(env());
  auto r = s.call(1, "start_kiosk_host", {{"nickname", "bot"}});
  const std::string err = r.value("err", "");
  const std::string program = (scripts() / "tandrell-host").string();
  EXPECT_TRUE(err.starts_with("Failed to start kiosk host process: ")) << r.dump();
  EXPECT_TRUE(err.ends_with(". Command: [\"" + program + "\"], Working dir: \"" + runtime().string() + "\"")) << err;
  EXPECT_TRUE(has_line(s, "kiosk-host-log", "Failed to spawn host process: " + err));
  EXPECT_EQ(s.call(2, "is_kiosk_host_active", {{"nickname", "bot"}})["ok"], false);
}

// A spawn that fails after the host's record was written completes that record as failed with the
// start's error, instead of leaving it "running" for good.
TEST_F(KioskHost, AFailedSpawnCompletesItsRecordAsFailed) {
  DispatchSession s(env());
  const std::string err = s.call(1, "start_kiosk_host", {{"nickname", "bot"}}).value("err", "");
  ASSERT_TRUE(err.starts_with("Failed to start kiosk host process: ")) << err;
  s.finish();
  SQLite::Database db((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT status, error_message, command FROM command_log");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "failed");
  EXPECT_EQ(q.getColumn(1).getString(), err);
  EXPECT_EQ(q.getColumn(2).getString(), "Starting kiosk host: " + (scripts() / "tandrell-host").string());
  EXPECT_FALSE(q.executeStep());
}

// Each kiosk run is its run guard's: when the program dies without stopping anything, the host and the
// bridge end with it, before any next start could look for them.
TEST_F(KioskHost, HostAndBridgeEndWithTheProgram) {
  install_host();
  DispatchSession s(env());
  // What of each run is left: the host's whole process group (its guard leads it), the bridge program.
  struct Case {
    const char* start;
    const char* nickname;
    std::function<pid_t()> target;
  } cases[] = {
      {"start_kiosk_host", "bot",
       [&] { return -::getpgid(s.events("kiosk-host-start-success").at(0)["pid"].get<pid_t>()); }},
      {"start_kiosk_manual_drive", "drive",
       [&] {
         long pid = 0;
         eventually([&] { return static_cast<bool>(std::ifstream(bridge_log().string() + ".drive.pid") >> pid); });
         return static_cast<pid_t>(pid);
       }},
  };
  std::vector<pid_t> targets;
  int id = 1;
  for (auto& c : cases) {
    ASSERT_TRUE(s.call(id++, c.start, {{"nickname", c.nickname}}).contains("ok")) << c.start;
    targets.push_back(c.target());
    ASSERT_NE(targets.back(), 0) << c.start;
    ASSERT_EQ(::kill(targets.back(), 0), 0) << c.start;
  }
  s.crash();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return ::kill(targets[i], 0) != 0; })) << cases[i].start << " outlived the program";
  }
}

// The stray stop ends real host programs of ours and nothing that merely mentions the name.
TEST_F(KioskHost, StrayStopEndsOnlyRealHosts) {
  install_host();
  const fs::path host = scripts() / "tandrell-host";
  auto env_vars = env();
  setenv("FAKE_HOST_ENV", host_env().c_str(), 1);
  ThreadGroup threads;
  // A host started by hand, outside any run (so without a run guard above it).
  SpawnOptions by_hand;
  by_hand.program = host.string();
  by_hand.cwd = "/";
  by_hand.stdout_mode = Stdio::Null;
  by_hand.stderr_mode = Stdio::Null;
  auto stray = spawn_process(by_hand);
  ASSERT_TRUE(stray) << stray.error();
  auto decoy = runs::spawn_run_child(threads, "/bin/sh", {"-c", "sleep 300; : tandrell-host", "tandrell-host-notes"},
                                     "/", current_environment());
  ASSERT_TRUE(decoy);
  decoy->events->close_receiver();
  ASSERT_TRUE(eventually([&] { return fs::exists(host_env()); }));

  DispatchSession s(env_vars);
  EXPECT_EQ(s.call(1, "is_kiosk_host_active", {{"nickname", "other"}})["ok"], true);
  auto r = s.call(2, "stop_kiosk_host", {{"nickname", "other"}});
  EXPECT_EQ(r["ok"], "Stopped external tandrell-host process(es) for nickname: other") << r.dump();
  auto ev = s.events("kiosk-host-stop-success");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["pid"], stray->pid());
  EXPECT_EQ(ev[0]["message"], "Stopped external tandrell-host process(es): [" + std::to_string(stray->pid()) + "]");
  EXPECT_TRUE(eventually([&] { return stray->has_exited(); }));
  EXPECT_FALSE(decoy->child->has_exited());
  EXPECT_EQ(s.call(3, "is_kiosk_host_active", {{"nickname", "other"}})["ok"], false);
  (void)runs::end_run_tree(*decoy->child);
  (void)kill_process_tree(stray->pid());
  unsetenv("FAKE_HOST_ENV");
}

// A page loaded anew asks the back end whether its host reported ready: a silent host reads as
// running without a report (and for how long) until its ready line comes, in any letter case; a host
// this program did not start has no such word.
TEST_F(KioskHost, TheStatusTellsWhetherTheHostHasReportedReady) {
  install_host();
  const fs::path ready = home.root() / "ready";
  auto vars = env();
  vars["FAKE_HOST_READY_WHEN"] = ready.string();
  DispatchSession s(vars);
  const json none = {{"active", false}, {"readyReported", nullptr}, {"runningMs", nullptr}};
  EXPECT_EQ(s.call(1, "get_kiosk_host_status", {{"nickname", "bot"}})["ok"], none);
  ASSERT_EQ(s.call(2, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
  ASSERT_TRUE(eventually([&] { return fs::exists(host_env().string() + ".pid"); }));
  const json silent = s.call(3, "get_kiosk_host_status", {{"nickname", "bot"}})["ok"];
  EXPECT_EQ(silent["active"], true) << silent;
  EXPECT_EQ(silent["readyReported"], false) << silent;
  ASSERT_TRUE(silent["runningMs"].is_number_unsigned()) << silent;
  // Another nickname finds the host as one started outside this program.
  EXPECT_EQ(s.call(4, "get_kiosk_host_status", {{"nickname", "other"}})["ok"],
            (json{{"active", true}, {"readyReported", nullptr}, {"runningMs", nullptr}}));

  std::ofstream(ready) << "go";
  EXPECT_TRUE(s.wait_event("kiosk-host-log", "[[bot] HOST] Host up, Waiting For Commands"));
  int id = 5;
  EXPECT_TRUE(eventually([&] {
    return s.call(id++, "get_kiosk_host_status", {{"nickname", "bot"}})["ok"]["readyReported"] == true;
  }));
  const json later = s.call(id++, "get_kiosk_host_status", {{"nickname", "bot"}})["ok"];
  EXPECT_GE(later["runningMs"].get<std::uint64_t>(), silent["runningMs"].get<std::uint64_t>());
  EXPECT_EQ(s.call(id++, "stop_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot stopping for nickname: bot");
  EXPECT_TRUE(eventually([&] { return s.call(id++, "get_kiosk_host_status", {{"nickname", "bot"}})["ok"] == none; }));
  EXPECT_EQ(s.call(id++, "get_kiosk_host_status", {})["err"],
            "invalid args `nickname` for command `get_kiosk_host_status`: command get_kiosk_host_status missing "
            "required key nickname");
}

// The host's last end is kept as every run's is: its death (how, signal, its words), until the next
// start, which forgets it; that run's asked stop is kept in its place.
TEST_F(KioskHost, TheHostsLastEndIsKeptUntilTheNextStart) {
  install_host();
  DispatchSession s(env());
  int id = 1;
  auto kept = [&] {
    return s.call(id++, "get_run_end", {{"kind", "kiosk-host"}, {"nickname", "bot"}}).value("ok", json());
  };
  ASSERT_EQ(s.call(id++, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
  EXPECT_TRUE(kept().is_null());
  const pid_t pid = s.events("kiosk-host-start-success").at(0)["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  json end;
  ASSERT_TRUE(eventually([&] { return (end = kept()).is_object(); })) << end;
  EXPECT_EQ(end["how"], "died");
  EXPECT_EQ(end["signal"], 9);
  EXPECT_TRUE(end["exitCode"].is_null());
  EXPECT_EQ(end["message"], "Robot process died unexpectedly");
  // "warming the arms" on its error output says nothing went wrong: no cause.
  EXPECT_TRUE(end["cause"].is_null());
  EXPECT_TRUE(eventually([&] { return s.call(id++, "is_kiosk_host_active", {{"nickname", "bot"}})["ok"] == false; }));
  EXPECT_EQ(kept()["how"], "died");
  ASSERT_EQ(s.call(id++, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
  EXPECT_TRUE(kept().is_null());
  EXPECT_TRUE(s.call(id++, "stop_kiosk_host", {{"nickname", "bot"}}).contains("ok"));
  EXPECT_TRUE(eventually([&] {
    const json end = kept();
    return end.is_object() && end.value("how", json()) == "stopped";
  })) << kept();
}

// The host's bytes as its lines reach the log event, on both streams alike: the LF and one CR before
// it go, a CR elsewhere stays, an empty line is a line, bad UTF-8 reaches nothing and the lines after
// it still come.
TEST_F(KioskHost, HostOutputLinesLoseTheirLineEndOnly) {
  install_host();
  struct Row {
    const char* name;
    std::string printed;
    std::optional<std::string> sent;  // none: the line reaches no sink
  } rows[] = {
      {"CR LF", "ready\r\n", "ready"},
      {"two CRs", "keep\r\r\n", "keep\r"},
      {"an inner CR", "50%\r100%\n", "50%\r100%"},
      {"an empty line", "\n", ""},
      {"bad UTF-8", "bad \xff\xfe\n", std::nullopt},
      {"after the bad one", "after\n", "after"},
      {"a last line without LF", "last\r", "last\r"},
  };
  std::string printed;
  for (const auto& r : rows) printed += r.printed;
  write_file(host_print(), printed);
  auto e = env();
  e["FAKE_HOST_EXIT"] = "3";
  DispatchSession s(e);
  ASSERT_EQ(s.call(1, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
  const std::vector<std::pair<std::string, std::string>> streams = {{"[[bot] HOST] ", "host up, waiting for commands"},
                                                                    {"[[bot] HOST-ERR] ", "warming the arms"}};
  const auto sent = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& p : s.events("kiosk-host-log")) {
      const std::string line = p.get<std::string>();
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  };
  for (const auto& [prefix, first] : streams) {
    std::vector<std::string> want{first};
    for (const auto& r : rows)
      if (r.sent) want.push_back(*r.sent);
    std::vector<std::string> got;
    EXPECT_TRUE(eventually([&] { return (got = sent(prefix)).size() >= want.size(); })) << prefix;
    EXPECT_EQ(got, want) << prefix;
  }
}

// Every spelling of the one table as the host and the manual-drive bridge print it on both streams:
// each line is masked where it is read, so its event and the bridge's log line hold it masked (a
// secret split over two lines too), and the cause kept for either's end, a line of its error output,
// holds none either.
TEST_F(KioskHost, HostAndBridgeOutputIsSentLoggedAndKeptMasked) {
  install_host();
  const PrintedSpellings table = printed_spellings();
  const auto& causes = cause_spellings();
  ASSERT_EQ(causes.size(), 8u);
  // Run i prints cause i first, the first line of its error output that says what went wrong; the
  // first run the whole table after it.
  const auto printed = [&](std::size_t i) {
    std::string text = causes[i].text + "\n";
    if (i == 0)
      for (const auto& l : table.printed) text += l + "\n";
    return text;
  };
  // How often each stored line came behind `prefix` in `lines`.
  const auto counted = [](const std::vector<std::string>& lines, const std::string& prefix) {
    std::map<std::string, int> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) ++out[l.substr(prefix.size())];
    return out;
  };
  const auto mismatches = [](const std::map<std::string, int>& want, std::map<std::string, int> got) {
    std::vector<std::string> out;
    for (const auto& [line, count] : want)
      if (got[line] != count) out.push_back(fmt::format("{} ({} of {})", line, got[line], count));
    return out;
  };
  auto e = env();
  e["FAKE_HOST_EXIT"] = "3";
  DispatchSession s(e);
  int id = 1;
  const auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& p : s.events("kiosk-host-log")) out.push_back(p.get<std::string>());
    return out;
  };
  const auto kept_cause = [&](const std::string& kind, const std::string& nick, const std::string& cause) {
    return eventually([&] {
      const json end = s.call(id++, "get_run_end", {{"kind", kind}, {"nickname", nick}}).value("ok", json());
      return end.is_object() && end.value("cause", json()) == cause;
    });
  };

  // The host sends its lines as they came, each stream behind its own prefix.
  std::map<std::string, int> want_host;
  for (const auto& l : table.stored) ++want_host[l];
  for (std::size_t i = 0; i < causes.size(); ++i) {
    const std::string nick = fmt::format("bot-{}", i);
    write_file(host_print(), printed(i));
    ASSERT_EQ(s.call(id++, "start_kiosk_host", {{"nickname", nick}})["ok"], "Robot starting for nickname: " + nick);
    EXPECT_TRUE(kept_cause("kiosk-host", nick, causes[i].stored())) << causes[i].text;
  }
  for (const char* stream : {"HOST", "HOST-ERR"}) {
    const std::string prefix = fmt::format("[[bot-0] {}] ", stream);
    std::vector<std::string> wrong;
    eventually([&] { return (wrong = mismatches(want_host, counted(sent(), prefix))).empty(); });
    EXPECT_TRUE(wrong.empty()) << stream << ": " << fmt::format("{}", fmt::join(wrong, "\n"));
  }

  // The bridge sends and logs its lines trimmed, an empty one left out.
  std::map<std::string, int> want_bridge;
  for (const auto& l : table.stored)
    if (const std::string line = trim_unicode(l); !line.empty()) ++want_bridge[line];
  for (std::size_t i = 0; i < causes.size(); ++i) {
    const std::string nick = fmt::format("crash-{}", i);
    write_file(bridge_log().string() + "." + nick + ".print", printed(i));
    ASSERT_EQ(s.call(id++, "start_kiosk_manual_drive", {{"nickname", nick}})["ok"],
              "Manual drive bridge started for nickname: " + nick);
  }
  for (std::size_t i = 0; i < causes.size(); ++i)
    EXPECT_TRUE(kept_cause("kiosk-manual-drive", fmt::format("crash-{}", i), causes[i].stored())) << causes[i].text;
  const auto logged = [&] {
    std::vector<std::string> out;
    std::istringstream log(read_file(project() / "logs" / "manual-drive.log"));
    for (std::string line; std::getline(log, line);)
      if (line.size() > 24) out.push_back(line.substr(24));
    return out;
  };
  for (const char* stream : {"MANUAL", "MANUAL-ERR"}) {
    const std::string prefix = fmt::format("[crash-0] {} ", stream);
    std::map<std::string, int> want_logged;
    for (const auto& [line, count] : want_bridge) want_logged[escape_controls(line)] += count;
    std::vector<std::string> wrong, wrong_logged;
    eventually([&] {
      wrong = mismatches(want_bridge, counted(sent(), prefix));
      wrong_logged = mismatches(want_logged, counted(logged(), "[manual-drive] " + prefix));
      return wrong.empty() && wrong_logged.empty();
    });
    EXPECT_TRUE(wrong.empty()) << stream << ": " << fmt::format("{}", fmt::join(wrong, "\n"));
    EXPECT_TRUE(wrong_logged.empty()) << stream << ": " << fmt::format("{}", fmt::join(wrong_logged, "\n"));
  }
}

}  // namespace
}  // namespace pelmor::test
