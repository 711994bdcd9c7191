// A quit while a helper tool, a calibration or a request hangs, every way a quit comes: SIGTERM,
// SIGINT, the end of input (how a parent ends pelmor-dispatch) and, for what runs under the run
// guard, a kill -9. Each helper is a fake deaf to SIGTERM whose children are deaf to it too, one of
// them in a session of its own; the request goes to a service that accepts and never answers. A
// waited call (no "async") is sent three times in one write, so the quit comes while the first is
// under way and the others wait unread behind it. The program ends well inside their own limits
// (10 s to 15 min), a caller still told hears that what it waited for was stopped for the close, and
// no process the program started is left: every process carrying the session's mark in its
// environment is gone, and so are the tool and its children as it noted them, known by pid and start
// time.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include "integration/remote_harness.hpp"
#include "platform/proc_table.hpp"
#include "support/files.hpp"
#include "support/silent_service.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* MARK_VAR = "PELMOR_HELPER_QUIT_MARK";

// A live process as the system knows it: a pid alone may be a later process's by the time it is used.
struct Known {
  std::uint32_t pid;
  std::uint64_t start_time;
};

// The same process, still running.
bool still_running(const Known& k) {
  const auto st = read_proc_stat(k.pid);
  return st && st->start_time == k.start_time && !st->is_zombie();
}

// The live processes whose environment holds MARK_VAR=`mark`.
std::vector<Known> marked_processes(const std::string& mark) {
  const std::string wanted = std::string(MARK_VAR) + "=" + mark;
  std::vector<Known> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const auto before = read_proc_stat(static_cast<std::uint32_t>(pid));
    if (!before || before->is_zombie()) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    bool marked = false;
    for (std::string var; !marked && std::getline(in, var, '\0');) marked = var == wanted;
    // The environment read is the same process's only if it still started when it did.
    const Known k{before->pid, before->start_time};
    if (marked && still_running(k)) out.push_back(k);
  }
  ::closedir(proc);
  return out;
}

// Ends a process left over, only while it is still the one that was found.
void kill_left(const Known& k) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(k.pid), 0));
  if (fd < 0) return;
  if (still_running(k)) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

struct Helper {
  std::string name;
  bool kiosk;
  std::string fake;  // where the hanging fake goes, under the session's root; empty: the service hangs
  std::string command;
  json args;
  std::string told;             // the caller's error at a close (or the message of an answer that reports it)
  bool guarded;                 // runs under the run guard, so even a kill -9 of the program takes its tree
  bool waited = false;          // sent without "async": its answer comes before the next line is dispatched
  std::string told_later = {};  // waited: what the calls after the first hear (they start after the close)
};

// What an answer tells its caller: its error, else the message of the status it returns.
std::string told_text(const json& answer) {
  if (!answer.is_object()) return {};
  if (answer.contains("err")) return answer.value("err", "");
  const json ok = answer.value("ok", json());
  return ok.is_object() ? ok.value("message", "") : "";
}

// What a host check hears when the quit ends its process search.
constexpr const char* PGREP_STOPPED =
    "Could not tell whether a kiosk host is running: the process search (pgrep) was stopped because the "
    "application is closing.";

// A teleoperator calibration's request: its program never ends by itself.
json calibration_args() {
  return {{"config",
           {{"nickname", "arm"},
            {"teleop_type", "bi_tandrell_leader"},
            {"left_arm_port", "/dev/ttyACM0"},
            {"right_arm_port", "/dev/ttyACM1"}}}};
}

const std::vector<Helper>& helpers() {
  static const std::vector<Helper> all = {
      {"untorque",
       true,
       "app_data/bin/uv",
       "untorque_kiosk_robot_arms",
       {{"nickname", "tandrell"}},
       "The untorque utility was stopped because the application is closing.",
       true},
      {"battery reader", true, "project/modules/lerobot-pelmor/.venv/bin/tandrell-battery", "get_battery_data",
       json::object(), "The battery reader (tandrell-battery) was stopped because the application is closing.", true},
      {"pgrep", true, "bin/pgrep", "is_kiosk_host_active", {{"nickname", "tandrell"}}, PGREP_STOPPED, true},
      {"pgrep for the status",
       true,
       "bin/pgrep",
       "get_kiosk_host_status",
       {{"nickname", "tandrell"}},
       PGREP_STOPPED,
       true},
      {"Wi-Fi scan", false, "bin/nmcli", "scan_wifi_networks", json::object(),
       "Failed to scan WiFi: The Wi-Fi tool (nmcli) was stopped because the application is closing.", true},
      {"access point switch",
       false,
       "bin/sudo",
       "set_access_point",
       {{"ssid", "Robot AP"}, {"password", "pw 12345"}},
       "The network switch program (set_access_point.py) was stopped because the application is closing.",
       true},
      {"chpasswd",
       false,
       "bin/sudo",
       "set_pi_password",
       {{"password", "long enough 1"}},
       "Failed to set password: The password tool (sudo chpasswd) was stopped because the application is closing.",
       true},
      {"git query", false, "bin/git", "check_lerobot_update", json::object(), "", true},
      {"calibration", false, "app_data/bin/uv", "desktop_auto_calibrate_teleoperator", calibration_args(),
       "Calibration command was stopped: The application is shutting down", true},
      // Both of its requests (the tags, then the manifest) would wait out their 30 s each.
      {"update service", false, "", "check_lerobot_update", json::object(),
       "Release metadata could not be read: Failed to download updater manifest: Request cancelled", false},
      // Waited calls: the quit must not wait for the one under way to end by itself (a calibration
      // never does, a host check after its 10 s), nor leave those behind it unanswered.
      {"calibration, waited", false, "app_data/bin/uv", "desktop_auto_calibrate_teleoperator", calibration_args(),
       "Calibration command was stopped: The application is shutting down", true, true,
       "Failed to launch desktop teleoperator calibration: The application is shutting down"},
      {"pgrep, waited",
       true,
       "bin/pgrep",
       "is_kiosk_host_active",
       {{"nickname", "tandrell"}},
       PGREP_STOPPED,
       false,
       true,
       PGREP_STOPPED},
  };
  return all;
}

class HelperQuit : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fake_runtime(home.root(), home.app_data());
    fs::create_directories(home.root() / "bin");
    fs::create_directories(home.root() / "connection");
    write_file(home.root() / "connection" / "set_access_point.py", "echo never\n");
    // The installed runtime's folder, whose checkout the update check asks git about.
    fs::create_directories(home.app_data() / "modules" / "lerobot-pelmor");
  }

  fs::path noted() const { return home.root() / "helper.started"; }
  fs::path fake_path(const std::string& where) const {
    return where.starts_with("app_data/") ? home.app_data() / where.substr(9) : home.root() / where;
  }

  // Notes its start (its pid and its children's), then hangs deaf to SIGTERM with two children deaf
  // to it, one of them in a session of its own. As uv it answers the version probe first.
  void write_hanging_fake(const std::string& where) const {
    const fs::path at = fake_path(where);
    fs::create_directories(at.parent_path());
    write_file(at,
               "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'uv 0.0.0 (fake)'; exit 0; }\ntrap '' TERM\n"
               "sleep 600 &\nchild=$!\nsetsid sleep 600 &\necho $$ $child $! >> '" +
                   noted().string() + "'\nwhile :; do wait; done\n");
    fs::permissions(at, fs::perms::owner_all);
  }

  // The fake's tree as it noted it first, each known by its pid and start time, so a number the
  // system hands to a later process is not taken for it.
  std::vector<ProcStat> noted_tree() const {
    std::vector<ProcStat> tree;
    std::ifstream in(noted());
    long pid = 0;
    for (int i = 0; i < 3 && in >> pid; ++i) {
      if (auto st = read_proc_stat(static_cast<std::uint32_t>(pid))) tree.push_back(*st);
    }
    return tree;
  }

  std::map<std::string, std::string> env(const Helper& h, const SilentService& silent) const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> e = {
        {"HOME", home.home().string()},
        {"XDG_DATA_HOME", home.data_home().string()},
        {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
        {"TANDRELL_PROJECT_ROOT", (home.root() / "project").string()},
        {"TANDRELL_CONNECTION_SCRIPT_DIR", (home.root() / "connection").string()},
        {"TANDRELL_LEROBOT_TAGS_URL", "http://127.0.0.1:9/tags"},
        {"TANDRELL_UPDATER_URL", "http://127.0.0.1:9/latest.json"},
        {"PELMOR_DATASET_SYNC_API_BASE_URL", "http://127.0.0.1:9"},
        {"PATH", (home.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"PELMOR_KIOSK_DISCOVERY_ADDRESS", "127.0.0.1"},
        {"PELMOR_KIOSK_DISCOVERY_PORT", "0"},
        {MARK_VAR, home.root().string()},
        {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
    e["TANDRELL_APP_MODE"] = h.kiosk ? "kiosk" : "desktop";
    if (h.fake.empty()) {
      e["TANDRELL_LEROBOT_TAGS_URL"] = silent.url("/tags");
      e["TANDRELL_UPDATER_URL"] = silent.url("/latest.json");
      e["NO_PROXY"] = "127.0.0.1,localhost";
    }
    return e;
  }

  TempHome home;
};

TEST_F(HelperQuit, EveryWayOfQuittingEndsEveryHungHelperAndLeavesNothing) {
  // Far above the grace and a loaded machine's start-up, far below the helpers' own limits.
  constexpr auto EXIT_DEADLINE = 8s;
  const struct {
    const char* name;
    int signal;  // 0: the end of input
  } quits[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"end of input", 0}, {"kill -9", SIGKILL}};
  for (const auto& h : helpers()) {
    for (const auto& q : quits) {
      if (q.signal == SIGKILL && !h.guarded) continue;
      SCOPED_TRACE(h.name + ", " + q.name);
      for (const auto& other : helpers()) {
        if (!other.fake.empty()) fs::remove(fake_path(other.fake));
      }
      write_fake_runtime(home.root(), home.app_data());
      fs::remove(noted());
      if (!h.fake.empty()) write_hanging_fake(h.fake);
      SilentService silent;
      DispatchSession s(env(h, silent));
      const int calls = h.waited ? 3 : 1;
      if (h.waited) {
        std::string lines;
        for (int id = 1; id <= calls; ++id)
          lines += json{{"id", id}, {"cmd", h.command}, {"args", h.args}}.dump() + "\n";
        s.send_text(lines);
      } else {
        s.send(1, h.command, h.args);
      }
      std::vector<ProcStat> tree;
      ASSERT_TRUE(
          eventually([&] { return h.fake.empty() ? silent.accepted() > 0 : (tree = noted_tree()).size() == 3; }, 30s))
          << "the helper never started";
      std::optional<int> code;
      if (q.signal == SIGKILL) {
        s.crash();
        code = 128 + SIGKILL;
      } else {
        code = s.stop_with(q.signal, EXIT_DEADLINE);
      }
      EXPECT_TRUE(code.has_value()) << "the program did not end within the deadline";
      // SIGINT does not wait for answers; the others tell every caller, the first why its helper
      // ended, and the waited ones in call order.
      if (q.signal != SIGKILL && code) {
        EXPECT_EQ(*code, 0);
        const json answer = s.answer(1, 1s);
        if (!h.told.empty() && q.signal != SIGINT) {
          EXPECT_EQ(told_text(answer), h.told) << answer.dump();
        }
      }
      if (q.signal != SIGKILL && q.signal != SIGINT && code && h.waited) {
        std::vector<int> order;
        for (const json& l : s.lines())
          if (l.is_object() && l.contains("id") && (l.contains("ok") || l.contains("err"))) order.push_back(l["id"]);
        EXPECT_EQ(order, std::vector<int>({1, 2, 3}));
        for (int id = 2; id <= calls; ++id) EXPECT_EQ(told_text(s.answer(id, 0ms)), h.told_later) << id;
      }
      std::vector<Known> left;
      EXPECT_TRUE(eventually([&] { return (left = marked_processes(home.root().string())).empty(); }, 5s))
          << left.size() << " process(es) of the program's tree outlived it";
      // The tool and both its children by pid and start time, whatever their environment says.
      const auto outlived = [&] {
        return std::ranges::count_if(tree, [](const ProcStat& p) { return still_running({p.pid, p.start_time}); });
      };
      EXPECT_TRUE(eventually([&] { return outlived() == 0; }, 5s)) << outlived() << " of the tool's tree outlived it";
      for (const Known& k : left) kill_left(k);
      for (const ProcStat& p : tree) kill_left({p.pid, p.start_time});
    }
  }
}

// A hung battery reader holds its own call only: a synchronous call behind it answers while the
// reader still hangs.
TEST_F(HelperQuit, AHungBatteryReaderNeverHoldsTheSynchronousLane) {
  const Helper& battery = helpers()[1];
  write_hanging_fake(battery.fake);
  SilentService silent;
  DispatchSession s(env(battery, silent));
  s.send(1, battery.command, battery.args);
  ASSERT_TRUE(eventually([&] { return fs::exists(noted()); }, 30s)) << "the reader never started";
  std::ifstream in(noted());
  long reader = 0;
  in >> reader;
  const json mode = s.call(2, "get_app_mode", json::object(), 30s);
  EXPECT_TRUE(mode.contains("ok")) << mode.dump();
  EXPECT_TRUE(pid_alive(reader)) << "the synchronous call waited for the reader's end";
  EXPECT_TRUE(s.answer(1, 0ms).is_null()) << "the reader answered before its limit";
}

}  // namespace
}  // namespace pelmor::test
