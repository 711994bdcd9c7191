// Nothing a run started outlives the program, whatever ends the program: hostile fake runtimes of
// every run kind (ignoring SIGTERM, with a child in the run's group, one in a session of its own and
// one orphaned at once with an empty environment) are running when pelmor-dispatch is killed
// (SIGKILL), asked to stop (SIGTERM) or reaches the end of its input; within 2 s none of their
// processes (the guards included) is left. Also: a run's guard killed alone takes its whole run with
// it, whatever follows; stops written right behind their starts, without waiting for any answer, leave
// no run of any kind running.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

struct RunKind {
  const char* name;
  const char* start;
  const char* stop;
  json (*config)(const std::string& nickname, const std::string& flags);
};

const RunKind RUN_KINDS[] = {
    {"teleop", "start_remote_teleop", "stop_remote_teleop",
     [](const std::string& n, const std::string& f) -> json {
       return {
           {"nickname", n},          {"remote_ip", f}, {"left_arm_port", "/dev/ttyA"}, {"right_arm_port", "/dev/ttyB"},
           {"keyboard", "keyboard"}, {"fps", 30}};
     }},
    {"record", "start_remote_record", "stop_remote_record",
     [](const std::string& n, const std::string& f) -> json {
       return {{"robot_id", "rid-1"},
               {"nickname", n},
               {"remote_ip", f},
               {"left_arm_port", "/dev/ttyA"},
               {"right_arm_port", "/dev/ttyB"},
               {"keyboard", "keyboard"},
               {"repo_id", "me/cubes"},
               {"single_task", "pick"},
               {"num_episodes", 5},
               {"episode_time_s", 60},
               {"reset_time_s", 10}};
     }},
    {"replay", "start_remote_replay", "stop_remote_replay",
     [](const std::string& n, const std::string& f) -> json {
       return {{"nickname", n},   {"remote_ip", f}, {"repo_id", "pelmor-studio/cubes"},
               {"root", nullptr}, {"episode", 0},   {"fps", 30}};
     }},
    {"rollout", "start_remote_rollout", "stop_remote_rollout",
     [](const std::string& n, const std::string& f) -> json {
       return {{"nickname", n}, {"remote_ip", f}, {"model_path", "owner/policy"}, {"task", "pick"}, {"duration", 3600}};
     }},
    {"inference", "start_remote_inference", "stop_remote_inference",
     [](const std::string& n, const std::string& f) -> json {
       return {{"nickname", n}, {"remote_ip", f},        {"model_path", "owner/policy"},       {"single_task", "pick"},
               {"fps", 15},     {"display_data", false}, {"display_compressed_images", false}, {"episode_time_s", 30}};
     }},
};

// The calibrations, whose calls answer once the run has ended (the remote one takes no flags).
const RunKind CALIBRATION_KINDS[] = {
    {"calibration", "remote_auto_calibrate", "stop_calibration",
     [](const std::string& n, const std::string&) -> json {
       return {{"nickname", n}, {"robot_type", "tandrell"}, {"full_reset", false}};
     }},
    {"teleop-calibration", "desktop_auto_calibrate_teleoperator", "stop_calibration",
     [](const std::string& n, const std::string& f) -> json {
       return {{"nickname", n},
               {"teleop_type", "bi_tandrell_leader"},
               {"left_arm_port", f},
               {"right_arm_port", "/dev/ttyB"}};
     }},
};

constexpr const char* HOSTILE = "ignore,grandchild,detached,escape";

// The parent named in /proc/<pid>/stat, or 0.
long parent_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  long ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// A process as it was seen: its number and start time, so a number reused later is not taken for it.
struct Seen {
  long pid;
  std::string start;
  auto operator<=>(const Seen&) const = default;
};

// Fields 3 (state), 4 (parent) and 22 (start time) of /proc/<pid>/stat; all empty once no process has
// the number, zombies included.
struct StatFields {
  std::string state, parent, start;
};
StatFields stat_of(long pid) {
  // Plain read(): the process may vanish mid-read (ESRCH), which an ifstream turns into a throw.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  StatFields f;
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 3) f.state = field;
    if (i == 4) f.parent = field;
  }
  f.start = field;
  return f;
}

std::string start_of(long pid) { return stat_of(pid).start; }

// Whether `p` still runs (stopped counts, a zombie does not).
bool runs(const Seen& p) {
  const StatFields f = stat_of(p.pid);
  return !p.start.empty() && f.start == p.start && f.state != "Z";
}

class RunTreeDeath : public ::testing::Test {
 protected:
  void SetUp() override { write_fake_runtime(home.root(), home.app_data()); }

  void TearDown() override { signal_seen(SIGKILL); }

  // Only the processes seen, never one given the number of one of them since.
  void signal_seen(int signal) {
    for (const auto& p : m_seen)
      if (runs(p)) ::kill(static_cast<pid_t>(p.pid), signal);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", home.data_home().string()},
            {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
            {"TANDRELL_PROJECT_ROOT", (home.root() / "project").string()},
            {"FAKE_UV_LOG", (home.root() / "fake-uv.log").string()},
            {"PELMOR_EXIT_WATCH_DELAY_S", "0"},
            {"PELMOR_RECORD_STOP_WINDOW_MS", "500"},
            {"PELMOR_ROLLOUT_STOP_WINDOW_MS", "500"},
            {"PELMOR_DISPATCH_DRAIN_SECONDS", "5"},
            {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  }

  // Every process the fake runtimes reported, with the guard above each, by the number and start time
  // each fake read while they ran: read here, a process that has ended may have left its number to
  // another, and the parent of a fake whose guard has died is the program that took it over.
  std::vector<Seen> reported() {
    for (const auto& c : read_json_lines(home.root() / "fake-uv.log")) {
      for (const char* key : {"pid", "grandchild", "detached", "escaped"}) {
        if (!c.contains(key) || !c[key].is_number()) continue;
        const json started = c.value("started", json::object()).value(key, json());
        EXPECT_TRUE(started.is_string()) << "no start time of the " << key << " in " << c;
        m_seen.insert({c[key].get<long>(), started.is_string() ? started.get<std::string>() : ""});
      }
      const json parent = c.value("parent", json::array());
      if (parent.size() == 2 && parent[0].is_number() && parent[0].get<long>() > 1 && parent[1].is_string())
        m_seen.insert({parent[0].get<long>(), parent[1].get<std::string>()});
    }
    return {m_seen.begin(), m_seen.end()};
  }

  std::size_t alive() {
    std::size_t n = 0;
    for (const auto& p : reported()) n += runs(p) ? 1 : 0;
    return n;
  }

  TempHome home;
  std::set<Seen> m_seen;
};

// One trial: a run of every kind, all four processes of each reported, then the program's end.
TEST_F(RunTreeDeath, EveryRunTreeEndsWithinTwoSecondsOfTheProgramsEnd) {
  enum class End { Kill9, Sigterm, EndOfInput };
  const struct {
    const char* name;
    End end;
    int trials;
  } ends[] = {{"kill -9", End::Kill9, 3}, {"SIGTERM", End::Sigterm, 1}, {"end of input", End::EndOfInput, 1}};
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    std::size_t processes = 0, left = 0;
    for (int trial = 0; trial < e.trials; ++trial) {
      const std::size_t before = reported().size();
      DispatchSession s(env());
      int id = 0;
      for (const auto& kind : RUN_KINDS) {
        const json answer = s.call(++id, kind.start, {{"config", kind.config(kind.name, HOSTILE)}});
        ASSERT_TRUE(answer.contains("ok")) << kind.name << ": " << answer;
      }
      // Each run: the fake, its three children and its guard.
      ASSERT_TRUE(eventually([&] { return reported().size() == before + 5 * 5; }))
          << "the fake runtimes never reported their trees";
      processes += reported().size() - before;
      switch (e.end) {
        case End::Kill9:
          s.crash();
          break;
        case End::Sigterm:
          EXPECT_EQ(s.stop_with(SIGTERM), 0);
          break;
        case End::EndOfInput:
          s.finish();
          break;
      }
      eventually([&] { return alive() == 0; }, 2s);
      left += alive();
    }
    EXPECT_EQ(left, 0u) << "processes alive 2 s after the program's end";
    std::cout << e.name << ": " << e.trials << " trials, " << processes << " processes, " << left
              << " alive 2 s after\n";
  }
}

// A kill -9 in the first milliseconds of a stop, while the stop is ending the tree: within 3 s of the
// kill no process of the run is left in any state (a stopped one counts). The teleop stop is the one
// seen to leave frozen trees, so it gets the most moments.
TEST_F(RunTreeDeath, AKillJustAfterAStopLeavesNoProcessInAnyState) {
  const struct {
    const RunKind& kind;
    std::vector<int> moments_ms;
  } cases[] = {{RUN_KINDS[0], {0, 2, 4, 6, 8, 10, 14, 18, 22, 28}},
               {RUN_KINDS[1], {0, 6, 15, 28}},
               {RUN_KINDS[2], {0, 6, 15, 28}},
               {RUN_KINDS[3], {0, 6, 15, 28}},
               {RUN_KINDS[4], {0, 6, 15, 28}}};
  std::size_t trials = 0, left_trials = 0, left_processes = 0;
  for (const auto& c : cases) {
    for (int moment : c.moments_ms) {
      SCOPED_TRACE(std::string(c.kind.name) + " +" + std::to_string(moment) + " ms");
      const std::size_t before = reported().size();
      DispatchSession s(env());
      const json answer = s.call(1, c.kind.start, {{"config", c.kind.config(c.kind.name, "grandchild,detached")}});
      ASSERT_TRUE(answer.contains("ok")) << answer;
      // The fake, its two children and its guard.
      ASSERT_TRUE(eventually([&] { return reported().size() == before + 4; })) << "the run never reported its tree";
      s.send(2, c.kind.stop, {{"nickname", c.kind.name}});
      // The moment of the kill, measured from the stop's request.
      std::this_thread::sleep_for(std::chrono::milliseconds(moment));
      s.crash();
      eventually([&] { return alive() == 0; }, 3s);
      const std::size_t left = alive();
      ++trials;
      left_trials += left ? 1 : 0;
      left_processes += left;
      EXPECT_EQ(left, 0u) << "processes of the run alive 3 s after the kill";
      signal_seen(SIGKILL);
    }
  }
  std::cout << trials << " kills after a stop: " << left_trials << " left processes (" << left_processes
            << " in all)\n";
}

// A tree left frozen by an earlier program, its guard included (nothing of it can act), is ended by
// the next start from the runs journal.
TEST_F(RunTreeDeath, ANextStartEndsARunTreeLeftStopped) {
  {
    DispatchSession s(env());
    const json answer = s.call(1, RUN_KINDS[0].start, {{"config", RUN_KINDS[0].config("arm", HOSTILE)}});
    ASSERT_TRUE(answer.contains("ok")) << answer;
    ASSERT_TRUE(eventually([&] { return reported().size() == 5; })) << "the run never reported its tree";
    reported();
    signal_seen(SIGSTOP);
    s.crash();
  }
  ASSERT_EQ(alive(), 5u) << "the frozen tree is the case under test";
  DispatchSession next(env());
  const json mode = next.call(1, "get_app_mode", json::object());
  ASSERT_TRUE(mode.contains("ok")) << mode;
  EXPECT_TRUE(eventually([&] { return alive() == 0; }, 3s)) << alive() << " processes of the frozen run left";
  next.finish();
}

// A kiosk host that starts a `sleep` in its process group and one in a session of its own, and
// reports the three as the fake runtime does; with <log>.escape present also the fake runtime's
// `escape` (a `sleep` ignoring SIGTERM in a session of its own, with an empty environment, orphaned
// at once).
constexpr const char* HOST_WITH_CHILDREN = R"SH(#!/bin/sh
sleep 300 &
grand=$!
/usr/bin/setsid sleep 300 &
detached=$!
escaped=null
if [ -e "$FAKE_UV_LOG.escape" ]; then
  escaped=$(/usr/bin/env -i /bin/sh -c "/usr/bin/setsid /bin/sh -c 'trap \"\" TERM; exec /bin/sleep 300' </dev/null >/dev/null 2>&1 & echo \$!")
fi
echo "{\"pid\": $$, \"grandchild\": $grand, \"detached\": $detached, \"escaped\": $escaped}" >> "$FAKE_UV_LOG"
echo "host up, waiting for commands"
wait
)SH";

// Those of `run` that still exist in any state (stopped, zombie). A zombie counts while `program` is
// its parent, or with no program given: the program takes its own at once, while one held by an init
// beyond the program (what a program that died left) has ended and is that init's to take, in its own
// time (the one these tests run under sweeps its zombies about every 2 s).
std::size_t present(const std::vector<Seen>& run, long program = 0) {
  std::size_t n = 0;
  for (const auto& p : run) {
    const StatFields f = stat_of(p.pid);
    if (p.start.empty() || f.start != p.start) continue;
    if (program > 0 && f.state == "Z" && f.parent != std::to_string(program)) continue;
    ++n;
  }
  return n;
}

// A run's guard killed -9 while the program lives on (the out-of-memory killer, a user, a crash of the
// guard alone): the run is ended as a kill ends it, its process group and its member in a session of
// its own included, whatever comes next (a stop, the end of input, the program's own death and the
// next start), for every remote kind and the kiosk host: within 2 s of the guard's death (of the next
// start's first answer, when the program died too) nothing of the run exists in any state, a zombie of
// the program included (see present()). With the
// environment emptied the run also has a member that left its group, its session and its mark and was
// orphaned at once (so the guard's own child), which the program takes once the guard is gone.
TEST_F(RunTreeDeath, AGuardKilledAloneTakesItsWholeRunWithIt) {
  const RunKind host = {"kiosk-host", "start_kiosk_host", "stop_kiosk_host", nullptr};
  std::vector<const RunKind*> kinds;
  for (const auto& k : RUN_KINDS) kinds.push_back(&k);
  kinds.push_back(&host);
  const fs::path scripts = home.root() / "project" / "modules" / "lerobot-pelmor" / ".venv" / "bin";
  std::ofstream(scripts / "tandrell-host") << HOST_WITH_CHILDREN;
  fs::permissions(scripts / "tandrell-host", fs::perms::owner_all);
  enum class Then { Stop, EndOfInput, ProgramDiesNextStart };
  const struct {
    const char* name;
    Then then;
  } thens[] = {{"then a stop", Then::Stop},
               {"then the end of input", Then::EndOfInput},
               {"with the program, then the next start", Then::ProgramDiesNextStart}};
  const fs::path host_escape = home.root() / "fake-uv.log.escape";
  for (const bool emptied : {false, true}) {
    std::size_t runs = 0, left_runs = 0, left_processes = 0, beyond = 0;
    if (emptied) std::ofstream{host_escape};
    for (const RunKind* kind : kinds) {
      auto e = env();
      json config = {{"nickname", kind->name}};
      if (kind->config) {
        config = {{"config", kind->config(kind->name, emptied ? "ignore,grandchild,detached,escape"
                                                              : "ignore,grandchild,detached")}};
      } else {
        e["TANDRELL_APP_MODE"] = "kiosk";
        e["PELMOR_KIOSK_DISCOVERY_ADDRESS"] = "127.0.0.1";
        e["PELMOR_KIOSK_DISCOVERY_PORT"] = "0";
      }
      for (const auto& t : thens) {
        SCOPED_TRACE(std::string(kind->name) + ": guard killed " + t.name + (emptied ? ", environment emptied" : ""));
        auto s = std::make_unique<DispatchSession>(e);
        const std::size_t logged = read_json_lines(home.root() / "fake-uv.log").size();
        ASSERT_TRUE(s->call(1, kind->start, config).contains("ok"));
        std::vector<json> lines;
        ASSERT_TRUE(eventually([&] {
          lines = read_json_lines(home.root() / "fake-uv.log");
          return lines.size() > logged;
        })) << "the run never reported its tree";
        const json& tree = lines[logged];
        const long guard = parent_of(tree["pid"].get<long>());
        ASSERT_GT(guard, 1);
        std::vector<long> pids = {guard, tree["pid"].get<long>(), tree["grandchild"].get<long>(),
                                  tree["detached"].get<long>()};
        if (emptied) {
          ASSERT_TRUE(tree["escaped"].is_number()) << tree;
          pids.push_back(tree["escaped"].get<long>());
          // Orphaned at once: the guard's own child, as the case needs.
          ASSERT_TRUE(eventually([&] { return parent_of(pids.back()) == guard; }))
              << "the escaped member never came to the guard";
        }
        std::vector<Seen> run;
        for (long pid : pids) {
          run.push_back({pid, start_of(pid)});
          m_seen.insert(run.back());
        }
        ASSERT_EQ(present(run), pids.size()) << "the run's processes are the case under test";
        // Dying with the program, the guard hands the escaped member to nothing of ours: it carries
        // nothing that tells its run, and no later start can know it. The rest must still end.
        std::vector<Seen> out_of_reach;
        if (emptied && t.then == Then::ProgramDiesNextStart) {
          out_of_reach.push_back(run.back());
          run.pop_back();
        }
        // The 2 s run from the guard's death, or from the next start's first answer when nothing of the
        // program was left to act meanwhile.
        auto from = std::chrono::steady_clock::now();
        const long program = s->pid();
        ASSERT_EQ(::kill(static_cast<pid_t>(guard), SIGKILL), 0);
        switch (t.then) {
          case Then::Stop:
            s->send(2, kind->stop, {{"nickname", kind->name}});
            break;
          case Then::EndOfInput:
            s->finish();
            break;
          case Then::ProgramDiesNextStart:
            s->crash();
            s = std::make_unique<DispatchSession>(e);
            ASSERT_TRUE(s->call(1, "get_app_mode", json::object()).contains("ok"));
            from = std::chrono::steady_clock::now();
            break;
        }
        const auto two_seconds = from + 2s - std::chrono::steady_clock::now();
        eventually([&] { return present(run, program) == 0; },
                   std::max(std::chrono::duration_cast<std::chrono::milliseconds>(two_seconds), 0ms));
        const std::size_t left = present(run, program);
        ++runs;
        left_runs += left ? 1 : 0;
        left_processes += left;
        EXPECT_EQ(left, 0u) << "processes of the run 2 s after its guard's death";
        beyond += present(out_of_reach, program);
        if (t.then == Then::Stop) {
          EXPECT_FALSE(s->answer(2).is_null()) << "the stop never answered";
        }
        s->finish();
        signal_seen(SIGKILL);
      }
    }
    std::cout << runs << " guards killed alone" << (emptied ? ", environment emptied" : "") << ": " << left_runs
              << " runs left processes 2 s after (" << left_processes << " in all)";
    if (emptied) std::cout << "; escaped members of guards killed with the program left: " << beyond;
    std::cout << "\n";
  }
}

// A helper tool (the process search behind `is_kiosk_host_active`) started plainly, as every helper
// is where no run guard is installed, that leaves two processes behind when it exits, one in its group
// and one in a session of its own, each ending a moment later by itself: both come to the program, not
// to init, and the program takes each once it has ended, so neither stays a zombie. The tool's own
// answer is still the one the program reads. (Under the guard, the guard ends them: helper_quit_test.)
constexpr const char* ORPHANING_PGREP = R"SH(#!/bin/sh
/bin/sleep 2 </dev/null >/dev/null 2>&1 &
in_group=$!
/usr/bin/setsid /bin/sleep 2 </dev/null >/dev/null 2>&1 &
echo "$in_group $!" > "$ORPHANS_FILE"
exit 1
)SH";

TEST_F(RunTreeDeath, WhatAToolLeavesComesToTheProgramAndIsReapedOnceItEnds) {
  fs::create_directories(home.root() / "bin");
  std::ofstream(home.root() / "bin" / "pgrep") << ORPHANING_PGREP;
  fs::permissions(home.root() / "bin" / "pgrep", fs::perms::owner_all);
  const fs::path orphans_file = home.root() / "orphans.txt";
  auto e = env();
  const char* path = std::getenv("PATH");
  e["PATH"] = (home.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  e["ORPHANS_FILE"] = orphans_file.string();
  // A guard named where none is: the tool starts without one.
  e["PELMOR_RUN_GUARD"] = (home.root() / "no-run-guard").string();
  e["TANDRELL_APP_MODE"] = "kiosk";
  e["PELMOR_KIOSK_DISCOVERY_ADDRESS"] = "127.0.0.1";
  e["PELMOR_KIOSK_DISCOVERY_PORT"] = "0";
  DispatchSession s(e);
  const json answer = s.call(1, "is_kiosk_host_active", {{"nickname", "tandrell"}});
  EXPECT_EQ(answer, json({{"id", 1}, {"ok", false}})) << "no host found: the tool exited 1 and printed nothing";
  std::vector<Seen> left;
  {
    std::ifstream in(orphans_file);
    for (long pid = 0; in >> pid;) {
      left.push_back({pid, start_of(pid)});
      m_seen.insert(left.back());
    }
  }
  ASSERT_EQ(left.size(), 2u) << "the tool never wrote what it left";
  for (const auto& p : left) {
    SCOPED_TRACE(p.pid);
    // Gone already would not show where it went.
    ASSERT_FALSE(p.start.empty()) << "the orphan ended before it could be seen";
    const long parent = parent_of(p.pid);
    if (start_of(p.pid) == p.start) {
      EXPECT_EQ(parent, s.pid()) << "the orphan went elsewhere";
    }
  }
  EXPECT_TRUE(eventually([&] { return present(left, s.pid()) == 0; }, 10s))
      << present(left, s.pid()) << " orphans left as zombies";
  s.finish();
}

// Pairs of start and stop, each pair in one write, without waiting: each stop answers as a stop
// (never "not found"), a start it overtook answers that it was cancelled, and no run is left once all
// have answered. Each kind drives a robot of its own: a start that got as far as its spawn is stopped
// its kind's way (a calibration's call then answers that it was cancelled), and a rollout still
// finishing after such a stop would rightly turn the next kind's starts away.
TEST_F(RunTreeDeath, StopsWrittenRightBehindTheirStartsLeaveNoRun) {
  constexpr const char* CALIBRATION_CANCELLED = "Calibration was cancelled before it finished";
  const struct {
    const RunKind& kind;
    int pairs;
    const char* stopped_run;  // what a start whose run was stopped answers (null: "ok")
  } cases[] = {{RUN_KINDS[0], 100, nullptr},
               {RUN_KINDS[1], 20, nullptr},
               {RUN_KINDS[2], 20, nullptr},
               {RUN_KINDS[3], 20, nullptr},
               {RUN_KINDS[4], 20, nullptr},
               {CALIBRATION_KINDS[0], 30, CALIBRATION_CANCELLED},
               {CALIBRATION_KINDS[1], 30, CALIBRATION_CANCELLED}};
  DispatchSession s(env());
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.name);
    const std::string robot = std::string("arm-") + c.kind.name;
    const json unknown = s.call(++id, c.kind.stop, {{"nickname", "nobody"}});
    const int first = id + 1;
    for (int i = 0; i < c.pairs; ++i) {
      const std::string start =
          DispatchSession::call_line(++id, c.kind.start, {{"config", c.kind.config(robot, "grandchild,detached")}});
      s.send_text(start + DispatchSession::call_line(++id, c.kind.stop, {{"nickname", robot}}));
    }
    std::set<std::string> stop_answers;
    int started = 0, cancelled = 0, not_found = 0;
    for (int i = first; i <= id; i += 2) {
      const json start = s.answer(i, 60s), stop = s.answer(i + 1, 60s);
      ASSERT_FALSE(start.is_null()) << "no answer to start " << i;
      ASSERT_TRUE(stop.contains("ok")) << stop;
      stop_answers.insert(stop["ok"].get<std::string>());
      if (unknown.contains("ok") && stop["ok"] == unknown["ok"]) ++not_found;
      const std::string err = start.value("err", "");
      if (c.stopped_run ? err == c.stopped_run : start.contains("ok")) {
        ++started;
      } else {
        EXPECT_EQ(err, "Start cancelled by a stop for nickname: " + robot) << start;
        ++cancelled;
      }
    }
    EXPECT_EQ(stop_answers.size(), 1u) << "every stop answers as a stop";
    EXPECT_EQ(not_found, 0) << "stops that missed the start written right before them";
    EXPECT_TRUE(eventually([&] { return alive() == 0; }, 15s)) << alive() << " processes of the runs still alive";
    std::cout << c.kind.name << ": " << c.pairs << " pairs, " << started << " started, " << cancelled << " cancelled, "
              << not_found << " stops not finding their start, " << alive() << " processes alive\n";
  }
  // No record is left running, a start's that a stop cancelled after its spawn included.
  const json running = {{"filters", {{"status", "running"}}}, {"pagination", json::object()}};
  json page;
  EXPECT_TRUE(eventually([&] {
    page = s.call(++id, "get_command_logs_paginated", running);
    return page.contains("ok") && page["ok"]["total"] == 0;
  })) << page;
  s.finish();
}

}  // namespace
}  // namespace pelmor::test
