// The runtime swap under kills, hostile archives and servers, the cancel, and bounded bodies: each
// through pelmor-dispatch (or the service itself) against a loopback release server and a fake uv.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "integration/remote_harness.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "setup/release_fakes.hpp"
#include "support/dispatch_harness.hpp"
#include "support/env_guard.hpp"
#include "support/network_guard.hpp"
#include "support/proc_alive.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
// Named: the test programs are built in unity batches with the other setup tests.
namespace swap {

namespace fs = std::filesystem;
using nlohmann::json;

std::string call(int id, const std::string& cmd, const json& args = json::object()) {
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a program of the runtime; its exit code and output.
std::pair<int, std::string> run_program(const std::string& command) {
  std::string out;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  const int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

class SetupTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    server.publish("0.1.20", runtime_archive());
    write_fake_uv(home.app_data() / "bin" / "uv");
    fs::create_directories(hold_dir());
    opts.timeout = std::chrono::seconds(60);
    opts.env = {{"HOME", home.home().string()},
                {"XDG_DATA_HOME", home.data_home().string()},
                {"FAKE_HOLD_DIR", hold_dir().string()},
                {"TANDRELL_LEROBOT_ZIP_URL", server.url("/rel/lerobot-pelmor_pelmor-0.1.20.zip")},
                {"TANDRELL_LEROBOT_TAGS_URL", server.url("/tags")},
                {"TANDRELL_UPDATER_URL", server.url("/latest.json")},
                {"NO_PROXY", "127.0.0.1,localhost"},
                {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
    opts.unset_env = {"TANDRELL_ENFORCE_LEROBOT_CHECKSUM",
                      "TANDRELL_LEROBOT_ZIP_SHA256",
                      "TANDRELL_LEROBOT_ZIP_SHA256_URL",
                      "TANDRELL_PROJECT_ROOT",
                      "TANDRELL_APP_MODE",
                      "http_proxy",
                      "https_proxy",
                      "HTTP_PROXY",
                      "HTTPS_PROXY"};
  }
  void TearDown() override { end_held_tools(); }

  fs::path hold_dir() const { return home.root() / "hold"; }
  fs::path runtime() const { return home.app_data() / "modules" / "lerobot-pelmor"; }
  fs::path modules() const { return home.app_data() / "modules"; }

  HarnessResult run(const std::vector<std::string>& lines, const std::map<std::string, std::string>& extra = {}) {
    auto o = opts;
    for (const auto& [k, v] : extra) o.env[k] = v;
    return run_dispatch(lines, o);
  }

  void install() {
    auto r = run({call(1, "setup_run")});
    ASSERT_EQ(r.answer(1), (json{{"id", 1}, {"ok", nullptr}})) << r.stderr_text;
  }

  // A tool held half done outlives the killed program here; it is ended by its pid.
  void end_held_tools() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(hold_dir(), ec)) {
      const pid_t pid = std::atoi(slurp(e.path()).c_str());
      if (pid > 1) ::kill(pid, SIGKILL);
      fs::remove(e.path(), ec);
    }
  }

  // Usable: reported installed, its interpreter and its scripts run from the runtime path, and its
  // editable install names the folder it lives in.
  std::string why_not_usable() {
    auto r = run({call(1, "setup_check")});
    if (r.answer(1)["ok"] != json{{"installed", true}, {"missing", json::array()}})
      return "setup_check: " + r.answer(1).dump();
    auto py = run_program("'" + (runtime() / ".venv/bin/python").string() + "' --version");
    if (py.first != 0) return "python: " + py.second;
    auto script = run_program("'" + (runtime() / ".venv/bin/tandrell-setup").string() + "' desktop");
    if (script.first != 0 || script.second != "tandrell-setup desktop finished\n") return "script: " + script.second;
    std::string pth = slurp(runtime() / ".venv/lib/python3.12/site-packages/_lerobot_pelmor.pth");
    while (!pth.empty() && pth.back() == '\n') pth.pop_back();
    if (pth != fs::canonical(runtime()).string()) return "editable install names " + pth;
    const std::string release = slurp(runtime() / "RELEASE");
    if (release != "0.1.20" && release != "0.1.21") return "release " + release;
    return {};
  }

  // After an operation only the runtime link, its release folder and finished files are left.
  void expect_no_leftovers(const std::string& what) {
    std::error_code ec;
    const fs::path target = fs::is_symlink(runtime()) ? fs::canonical(runtime()) : fs::path();
    for (const auto& e : fs::directory_iterator(modules(), ec)) {
      EXPECT_TRUE(e.path() == runtime() || e.path() == target) << what << ": " << e.path();
    }
    for (const auto& e : fs::directory_iterator(home.app_data() / "setup", ec)) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".part-"), std::string::npos) << what << ": " << name;
      EXPECT_EQ(name.find(".tmp-"), std::string::npos) << what << ": " << name;
    }
  }

  TempHome home;
  ReleaseServer server;
  HarnessOptions opts;
};

// kill -9 of the program at every step of an update over a working runtime (after each progress
// event, and inside each tool), then a fresh start: the runtime is usable every time.
TEST_F(SetupTransaction, AnUpdateKilledAtAnyStepLeavesAUsableRuntime) {
  install();
  ASSERT_EQ(why_not_usable(), "");
  server.publish("0.1.21", runtime_archive("0.1.21"));
  struct KillPoint {
    std::string hold;       // a tool step held half done
    std::size_t after = 0;  // else: the number of progress events seen
  };
  std::vector<KillPoint> points = {{"venv"}, {"pip"}, {"setup"}};
  for (std::size_t k = 1; k <= 16; ++k) points.push_back({"", k});
  int trials = 0, lost = 0;
  for (const auto& point : points) {
    const std::string what = point.hold.empty() ? "after event " + std::to_string(point.after) : "in " + point.hold;
    SCOPED_TRACE(what);
    auto env = opts.env;
    env.erase("TANDRELL_LEROBOT_ZIP_URL");  // the update takes the manifest's archive
    if (!point.hold.empty()) env["FAKE_HOLD_AT"] = point.hold;
    {
      DispatchSession session(env);
      session.send(1, "setup_reset", json::object());
      const bool reached = eventually(
          [&] {
            if (!point.hold.empty()) return fs::exists(hold_dir() / (point.hold + ".pid"));
            return session.events("setup:progress").size() >= point.after;
          },
          std::chrono::seconds(30));
      EXPECT_TRUE(reached);
      session.crash();
    }
    end_held_tools();
    ++trials;
    const std::string why = why_not_usable();
    if (!why.empty()) ++lost;
    EXPECT_EQ(why, "");
    // The next operation clears what the killed one left.
    auto next = run({call(1, "setup_run")});
    EXPECT_EQ(next.answer(1)["ok"], nullptr) << next.answer(1);
    expect_no_leftovers(what);
  }
  std::printf("update kill loop: %d trials, %d runtimes lost\n", trials, lost);
  RecordProperty("kill_trials", trials);
  RecordProperty("runtimes_lost", lost);
  EXPECT_EQ(lost, 0);
}

// A first install killed right after its swap leaves the runtime in place without its markers; the
// retry resumes it in place and records the release the archive held, not the newest published.
TEST_F(SetupTransaction, AResumedInstallRecordsTheReleaseItInstalled) {
  install();
  const fs::path setup = home.app_data() / "setup";
  // The state that kill leaves: the release swapped in, neither marker written yet.
  fs::remove(setup / "lerobot_pelmor_installed");
  fs::remove(setup / "lerobot_pelmor_commit.json");
  server.publish("0.1.21", runtime_archive("0.1.21"));
  auto r = run({call(1, "setup_run"), call(2, "check_lerobot_update")});
  ASSERT_EQ(r.answer(1)["ok"], nullptr) << r.answer(1) << r.stderr_text;
  EXPECT_EQ(slurp(runtime() / "RELEASE"), "0.1.20");
  EXPECT_EQ(slurp(setup / "lerobot_pelmor_commit.json"),
            "{\n  \"commit\": \"pelmor/0.1.20\",\n  \"tag\": \"pelmor/0.1.20\"\n}");
  EXPECT_EQ(r.answer(2)["ok"]["currentTag"], "pelmor/0.1.20") << r.answer(2);
  EXPECT_EQ(r.answer(2)["ok"]["latestTag"], "pelmor/0.1.21") << r.answer(2);
  EXPECT_EQ(r.answer(2)["ok"]["upToDate"], false) << r.answer(2);
  EXPECT_EQ(why_not_usable(), "");
}

// A program killed right after the swap (at the "protobuf" event) while the newest release is not the
// one installed: the next setup_run records the release the archive held, and the update check offers
// the newest. Once at the event itself, once while the program is still recording the release (its
// manifest fetch held unanswered), and once for an update over a working runtime.
TEST_F(SetupTransaction, AKillAfterTheSwapKeepsTheInstalledRelease) {
  struct Case {
    std::string what;
    bool update;         // an update over a working 0.1.20, else a first install of it
    bool hold_manifest;  // killed while the release's manifest fetch waits
    std::string release, current_tag, state;
  };
  const std::vector<Case> cases = {
      {"a first install killed at the event", false, false, "0.1.20", "pelmor/0.1.20", "update_available"},
      {"a first install killed while recording", false, true, "0.1.20", "pelmor/0.1.20", "update_available"},
      {"an update killed while recording", true, true, "0.1.21", "pelmor/0.1.21", "up_to_date"},
  };
  const fs::path setup = home.app_data() / "setup";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(modules());
    fs::remove_all(setup);
    server.publish("0.1.20", runtime_archive());
    if (c.update) install();
    server.publish("0.1.21", runtime_archive("0.1.21"));
    auto env = opts.env;
    if (c.update) env.erase("TANDRELL_LEROBOT_ZIP_URL");  // the update takes the manifest's archive
    // The update reads the manifest once before it starts; the fetch after that is the release's.
    if (c.hold_manifest) server.hold("/latest.json", c.update ? 1 : 0);
    {
      DispatchSession session(env);
      session.send(1, c.update ? "setup_reset" : "setup_run", json::object());
      const auto swapped = [&] {
        for (const auto& e : session.events("setup:progress"))
          if (e["step"] == "protobuf") return true;
        return false;
      };
      EXPECT_TRUE(eventually([&] { return swapped() && (!c.hold_manifest || server.waiting("/latest.json") > 0); },
                             std::chrono::seconds(30)));
      session.crash();
    }
    server.let_go("/latest.json");
    auto r = run({call(1, "setup_run"), call(2, "check_lerobot_update")});
    ASSERT_EQ(r.answer(1)["ok"], nullptr) << r.answer(1) << r.stderr_text;
    EXPECT_EQ(slurp(runtime() / "RELEASE"), c.release);
    EXPECT_EQ(slurp(setup / "lerobot_pelmor_commit.json"),
              "{\n  \"commit\": \"" + c.current_tag + "\",\n  \"tag\": \"" + c.current_tag + "\"\n}");
    EXPECT_EQ(r.answer(2)["ok"]["state"], c.state) << r.answer(2);
    EXPECT_EQ(r.answer(2)["ok"]["currentTag"], c.current_tag) << r.answer(2);
    EXPECT_EQ(r.answer(2)["ok"]["latestTag"], "pelmor/0.1.21") << r.answer(2);
    EXPECT_EQ(why_not_usable(), "");
  }
}

// The same for a first install: afterwards "not installed" (and the next setup finishes) or usable.
TEST_F(SetupTransaction, AFirstInstallKilledAtAnyStepIsNotInstalledOrUsable) {
  std::vector<std::pair<std::string, std::size_t>> points = {{"venv", 0}, {"pip", 0}, {"setup", 0}, {"", 3},
                                                             {"", 6},     {"", 9},    {"", 13}};
  for (const auto& [hold, after] : points) {
    SCOPED_TRACE(hold + std::to_string(after));
    auto env = opts.env;
    if (!hold.empty()) env["FAKE_HOLD_AT"] = hold;
    {
      DispatchSession session(env);
      session.send(1, "setup_run", json::object());
      EXPECT_TRUE(eventually(
          [&, hold = hold, after = after] {
            if (!hold.empty()) return fs::exists(hold_dir() / (hold + ".pid"));
            return session.events("setup:progress").size() >= after;
          },
          std::chrono::seconds(30)));
      session.crash();
    }
    end_held_tools();
    auto check = run({call(1, "setup_check")});
    const bool installed = check.answer(1)["ok"]["installed"] == true;
    if (installed) {
      EXPECT_EQ(why_not_usable(), "");
    } else {
      EXPECT_FALSE(fs::exists(runtime() / ".venv/bin/tandrell-setup") &&
                   fs::exists(home.app_data() / "setup" / "lerobot_pelmor_installed"));
    }
    auto next = run({call(1, "setup_run")});
    EXPECT_EQ(next.answer(1)["ok"], nullptr) << next.answer(1);
    EXPECT_EQ(why_not_usable(), "");
    expect_no_leftovers(hold);
    fs::remove_all(modules());
    fs::remove_all(home.app_data() / "setup");
  }
}

// Hostile archives and servers, each as an update over a working runtime and as a first install:
// refused with its cause, nothing written outside, the old runtime kept and still usable.
TEST_F(SetupTransaction, HostileArchivesAndServersAreRefused) {
  const std::string name = "lerobot-pelmor_pelmor-0.1.21.zip";
  const std::string good = runtime_archive("0.1.21");
  struct Case {
    std::string what;
    std::string archive;                  // served at /h<i>/<name>
    std::optional<std::string> checksum;  // served beside the archive ("endless": an endless checksum address)
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a plain file where the virtual environment goes",
       build_zip({{"lerobot-pelmor/", "", 0}, {"lerobot-pelmor/RELEASE", "evil", 0}, {"lerobot-pelmor/.venv", "x", 0}}),
       std::nullopt, "lerobot-pelmor archive holds a .venv that is not a folder"},
      {"a link where the virtual environment goes",
       build_zip({{"lerobot-pelmor/", "", 0}, {"lerobot-pelmor/.venv", "/tmp", 0, 0x0800, 0120777}}), std::nullopt,
       "lerobot-pelmor archive holds a .venv that is not a folder"},
      {"no runtime folder", build_zip({{"other/RELEASE", "x", 0}}), std::nullopt,
       "lerobot-pelmor not found after extracting zip into "},
      {"the runtime folder is a file", build_zip({{"lerobot-pelmor", "x", 0}}), std::nullopt,
       "lerobot-pelmor not found after extracting zip into "},
      {"a member inflating past its declared size",
       build_zip(
           {{"lerobot-pelmor/", "", 0}, {"lerobot-pelmor/bomb", std::string(1 << 20, 'b'), 8, 0x0800, 0, false, 16}}),
       std::nullopt, "Failed to write "},
      {"names climbing out", build_zip({{"../../evil", "evil", 0}, {"/tmp/evil", "evil", 0}}), std::nullopt,
       "lerobot-pelmor not found after extracting zip into "},
      {"not an archive", std::string(4096, 'z'), std::nullopt, "Failed to read zip: invalid Zip archive: "},
      {"a tampered archive beside its checksum", good.substr(0, good.size() - 40) + std::string(40, 'X'),
       sha256_hex(good) + "  " + name + "\n", "Checksum verification failed for "},
      {"an endless checksum body", good, std::string("endless"), "Failed to download zip checksum "},
  };
  install();
  server.publish("0.1.21", good);
  int i = 0;
  for (const bool update : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((update ? "update: " : "install: ") + c.what);
      ++i;
      const std::string path = "/h" + std::to_string(i) + "/" + name;
      server.put(path, c.archive);
      std::map<std::string, std::string> extra = {{"TANDRELL_LEROBOT_ZIP_URL", server.url(path)}};
      if (c.checksum == "endless")
        extra["TANDRELL_LEROBOT_ZIP_SHA256_URL"] = server.url("/endless/sum");
      else if (c.checksum)
        server.put(path + ".sha256", *c.checksum);
      auto r = run({call(1, update ? "setup_reset" : "setup_run")}, extra);
      ASSERT_TRUE(r.answer(1).contains("err")) << r.answer(1);
      const std::string err = r.answer(1)["err"];
      EXPECT_TRUE(err.starts_with(c.error_start)) << err;
      EXPECT_LT(err.size(), 2000u);
      if (update) {
        EXPECT_EQ(why_not_usable(), "");
        EXPECT_EQ(slurp(runtime() / "RELEASE"), "0.1.20");
      } else {
        auto check = run({call(1, "setup_check"), call(2, "setup_run", {{"force", true}})}, extra);
        EXPECT_EQ(check.answer(1)["ok"]["installed"], false);
        EXPECT_TRUE(check.answer(2).contains("err")) << check.answer(2);
        EXPECT_FALSE(fs::exists(runtime()));
      }
      // Nothing of the archive anywhere outside its staging.
      for (const auto& e : fs::recursive_directory_iterator(home.root())) {
        EXPECT_NE(e.path().filename(), "evil") << e.path();
        EXPECT_NE(e.path().filename(), "bomb") << e.path();
      }
    }
    if (update) {
      // The first-install half starts from nothing.
      fs::remove_all(modules());
      fs::remove_all(home.app_data() / "setup");
    }
  }
}

// The checksum beside the archive is fetched by default; the skip event only when none exists.
TEST_F(SetupTransaction, TheChecksumIsCheckedWheneverOneExists) {
  const std::string archive = runtime_archive();
  const std::string name = "lerobot-pelmor_pelmor-0.1.20.zip";
  server.put("/plain/" + name, archive);  // no checksum file beside it
  const json N = nullptr;
  struct Case {
    std::string what, url;
    std::map<std::string, std::string> env;
    std::vector<std::vector<json>> verify;
    json answer = nullptr;  // the operation's answer: ok, or its error
  };
  const std::string missing_file =
      "Checksum download failed (404 Not Found): " + server.url("/plain/" + name + ".sha256") +
      ". Set TANDRELL_LEROBOT_ZIP_SHA256 or provide a valid TANDRELL_LEROBOT_ZIP_SHA256_URL.";
  const std::vector<Case> cases = {
      {"checksum file beside the archive",
       server.url("/rel/" + name),
       {},
       {{"verify", "started", "Verifying lerobot-pelmor archive integrity"}, {"verify", "success", N}}},
      {"no digest anywhere",
       server.url("/plain/" + name),
       {},
       {{"verify", "success", "Checksum verification skipped (TANDRELL_ENFORCE_LEROBOT_CHECKSUM is disabled)"}}},
      {"a digest setting and no file",
       server.url("/plain/" + name),
       {{"TANDRELL_LEROBOT_ZIP_SHA256", sha256_hex(archive)}},
       {{"verify", "started", "Verifying lerobot-pelmor archive integrity"}, {"verify", "success", N}}},
      {"a checksum file where its setting says",
       server.url("/plain/" + name),
       {{"TANDRELL_LEROBOT_ZIP_SHA256_URL", server.url("/rel/" + name + ".sha256")}},
       {{"verify", "started", "Verifying lerobot-pelmor archive integrity"}, {"verify", "success", N}}},
      {"checking enforced and no file",
       server.url("/plain/" + name),
       {{"TANDRELL_ENFORCE_LEROBOT_CHECKSUM", " Yes "}},
       {{"verify", "started", "Verifying lerobot-pelmor archive integrity"}, {"verify", "error", missing_file}},
       {{"err", missing_file}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(modules());
    fs::remove_all(home.app_data() / "setup");
    auto extra = c.env;
    extra["TANDRELL_LEROBOT_ZIP_URL"] = c.url;
    auto r = run({call(1, "setup_run")}, extra);
    if (c.answer.is_null())
      EXPECT_EQ(r.answer(1)["ok"], nullptr) << r.answer(1);
    else
      EXPECT_EQ(r.answer(1)["err"], c.answer["err"]) << r.answer(1);
    std::vector<std::vector<json>> verify;
    for (const auto& e : r.events("setup:progress")) {
      if (e["step"] == "verify") verify.push_back({e["step"], e["status"], e["message"]});
    }
    EXPECT_EQ(verify, c.verify);
  }
}

// The page's cancel ends a running setup operation: the tool is ended, the old runtime stays, and the
// operation answers as a cancelled task.
TEST_F(SetupTransaction, ACancelEndsTheRunningOperation) {
  install();
  server.publish("0.1.21", runtime_archive("0.1.21"));
  auto env = opts.env;
  env.erase("TANDRELL_LEROBOT_ZIP_URL");
  env["FAKE_HOLD_AT"] = "pip";
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "desktop_setup_start" : "setup_reset");
    end_held_tools();
    DispatchSession session(env);
    int id = 0;
    if (background) {
      ASSERT_EQ(session.call(++id, "desktop_setup_start", {{"action", "update"}})["ok"], nullptr);
    } else {
      session.send(++id, "setup_reset", json::object());
    }
    const int op = id;
    ASSERT_TRUE(eventually([&] { return fs::exists(hold_dir() / "pip.pid"); }, std::chrono::seconds(30)));
    const pid_t held = std::atoi(slurp(hold_dir() / "pip.pid").c_str());
    EXPECT_EQ(session.call(++id, "desktop_setup_start", {{"action", "cancel"}})["ok"], nullptr);
    const std::regex cancelled("Setup task failed: task [0-9]+ was cancelled");
    if (background) {
      json p;
      EXPECT_TRUE(eventually([&] {
        p = session.call(++id, "desktop_setup_progress", json::object())["ok"];
        return p.is_object() && p["running"] == false;
      }));
      EXPECT_EQ(p["status"], "error");
      EXPECT_TRUE(std::regex_match(p["error"].get<std::string>(), cancelled)) << p.dump();
    } else {
      const json a = session.answer(op, std::chrono::seconds(30));
      ASSERT_TRUE(a.contains("err")) << a;
      EXPECT_TRUE(std::regex_match(a["err"].get<std::string>(), cancelled)) << a;
    }
    EXPECT_TRUE(eventually([&] { return !pid_alive(held); }));
    session.finish();
    EXPECT_EQ(why_not_usable(), "");
    EXPECT_EQ(slurp(runtime() / "RELEASE"), "0.1.20");
  }
}

// Every outside tool of an update runs under the run guard: its child in its own process group and
// its child in a session of its own end with it when the program dies, by a kill, a SIGTERM or the end
// of its input. On SIGTERM and at the end of input the operation answers cancelled; the old runtime
// stays in every case.
TEST_F(SetupTransaction, NothingASetupToolStartedOutlivesTheProgram) {
  install();
  server.publish("0.1.21", runtime_archive("0.1.21"));
  enum class Death { Kill, Term, EndOfInput };
  const std::pair<Death, const char*> deaths[] = {
      {Death::Kill, "kill -9"}, {Death::Term, "SIGTERM"}, {Death::EndOfInput, "end of input"}};
  const std::regex cancelled("Setup task failed: task [0-9]+ was cancelled");
  int trials = 0, left_alive = 0;
  for (const char* tool : {"venv", "pip", "setup"}) {
    for (const auto& [death, how] : deaths) {
      SCOPED_TRACE(std::string(tool) + ", " + how);
      auto env = opts.env;
      env.erase("TANDRELL_LEROBOT_ZIP_URL");
      env["FAKE_TREE_AT"] = tool;
      env["PELMOR_DISPATCH_DRAIN_SECONDS"] = "1";
      const fs::path tree_file = hold_dir() / (std::string(tool) + ".tree");
      fs::remove(tree_file);
      std::vector<pid_t> tree;
      {
        DispatchSession session(env);
        session.send(1, "setup_reset", json::object());
        ASSERT_TRUE(eventually([&] { return fs::exists(tree_file); }, std::chrono::seconds(30)));
        std::istringstream pids(slurp(tree_file));
        for (long pid = 0; pids >> pid;) tree.push_back(static_cast<pid_t>(pid));
        ASSERT_EQ(tree.size(), 3u);
        for (pid_t pid : tree) EXPECT_TRUE(pid_alive(pid)) << pid;
        if (death == Death::Kill) {
          session.crash();
        } else {
          EXPECT_TRUE(session.stop_with(death == Death::Term ? SIGTERM : 0).has_value()) << "it did not end by itself";
          const json a = session.answer(1, std::chrono::seconds(1));
          EXPECT_TRUE(a.contains("err") && std::regex_match(a["err"].get<std::string>(), cancelled)) << a;
        }
      }
      // From the program's death: everything it started is gone within 2 s (waited for, not slept).
      const auto alive = [&] {
        return static_cast<int>(std::count_if(tree.begin(), tree.end(), [](pid_t pid) { return pid_alive(pid); }));
      };
      (void)eventually([&] { return alive() == 0; }, std::chrono::seconds(2));
      const int n = alive();
      ++trials;
      left_alive += n;
      EXPECT_EQ(n, 0);
      for (pid_t pid : tree) ::kill(pid, SIGKILL);
      EXPECT_EQ(why_not_usable(), "");
      EXPECT_EQ(slurp(runtime() / "RELEASE"), "0.1.20");
    }
  }
  std::printf("setup tool kill loop: %d trials, %d processes alive 2 s after the program's death\n", trials,
              left_alive);
  RecordProperty("kill_trials", trials);
  RecordProperty("processes_left_alive", left_alive);
}

// An endless body is read no further than its cap, and the archive download ends at its size cap,
// its total limit and its minimum rate, leaving no file behind.
TEST_F(SetupTransaction, BodiesAndDownloadsAreBounded) {
  EnvGuard env;
  env.set("NO_PROXY", "127.0.0.1,localhost");
  env.unset("TANDRELL_LEROBOT_ZIP_SHA256");
  env.unset("TANDRELL_LEROBOT_ZIP_SHA256_URL");
  env.set("TANDRELL_LEROBOT_TAGS_URL", server.url("/endless/tags"));
  env.set("TANDRELL_UPDATER_URL", server.url("/endless/latest.json"));
  auto http = http::make_curl_client();
  const long before = peak_rss_kib();
  auto tags = setup::fetch_latest_runtime_tag(*http, setup::read_release_sources());
  ASSERT_FALSE(tags);
  EXPECT_NE(tags.error().find("larger than " + std::to_string(setup::TAGS_BODY_LIMIT)), std::string::npos)
      << tags.error();
  auto manifest = setup::fetch_runtime_release_metadata(*http, setup::read_release_sources());
  ASSERT_FALSE(manifest);
  EXPECT_NE(manifest.error().find("larger than " + std::to_string(setup::MANIFEST_BODY_LIMIT)), std::string::npos)
      << manifest.error();
  auto sum = setup::resolve_runtime_zip_checksum(*http, setup::read_release_sources(), server.url("/endless/a.zip"));
  ASSERT_FALSE(sum);
  EXPECT_NE(sum.error().find("larger than " + std::to_string(setup::CHECKSUM_BODY_LIMIT)), std::string::npos)
      << sum.error();
  // Each service answered: what failed is the size of its answer, not the sending of the request.
  for (const auto* text : {&tags.error(), &manifest.error(), &sum.error()}) {
    EXPECT_NE(text->find(": answer too large from http://127.0.0.1:"), std::string::npos) << *text;
    EXPECT_EQ(text->find("error sending request"), std::string::npos) << *text;
  }
  const long growth = peak_rss_kib() - before;
  std::printf("peak memory growth under endless bodies: %ld KiB (peak %ld KiB)\n", growth, peak_rss_kib());
  RecordProperty("endless_body_rss_growth_kib", static_cast<int>(growth));
  EXPECT_LT(growth, 64 * 1024);

  server.put("/big/a.zip", std::string(100 << 10, 'q'));
  const fs::path archive = home.root() / "dl" / "lerobot-pelmor.zip";
  fs::create_directories(archive.parent_path());
  setup::SetupState state;
  struct Case {
    std::string what, route;
    setup::DownloadLimits limits;
    std::string cause;
  };
  setup::DownloadLimits small_cap;
  small_cap.max_bytes = 1000;
  setup::DownloadLimits short_total;
  short_total.total = std::chrono::milliseconds(1500);
  setup::DownloadLimits low_rate;
  low_rate.min_rate_bytes = 1024;
  low_rate.min_rate_window = std::chrono::milliseconds(1500);
  // Scaled down: 64 bytes at a floor of 32 bytes a second may take 2.5 s; the trickle needs about 12.
  setup::DownloadLimits by_size;
  by_size.max_bytes = 64;
  by_size.min_rate_bytes = 0;
  by_size.min_rate_window = std::chrono::milliseconds(500);
  by_size.min_average_rate = 32;
  const std::vector<Case> cases = {
      {"larger than the size cap", "/big/a.zip", small_cap, "larger than 1000 bytes"},
      {"an endless body", "/endless/big.zip", small_cap, "larger than 1000 bytes"},
      {"a trickle past the total limit", "/trickle/slow.zip", short_total, "timed out"},
      {"a trickle under the minimum rate", "/trickle/slow.zip", low_rate,
       "the transfer stalled: less than 1 KiB arrived in 1500 ms"},
      {"a trickle longer than its size allows", "/trickle/slow.zip", by_size, "the transfer is too slow: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = setup::download_runtime_archive(state, *http, server.url(c.route), archive, c.limits);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to write download to " + archive.string() + ": ") ||
                r.error().starts_with("Failed to download " + server.url(c.route) + ": "))
        << r.error();
    EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(archive.parent_path()));
  }
  // A size a manifest declares caps the download at that size and its margin.
  auto declared = setup::download_runtime_archive(state, *http, server.url("/endless/big.zip"), archive,
                                                  setup::archive_limits(100000));
  ASSERT_FALSE(declared);
  EXPECT_NE(declared.error().find("larger than " + std::to_string(100000 + setup::DECLARED_SIZE_MARGIN) + " bytes"),
            std::string::npos)
      << declared.error();
  EXPECT_TRUE(fs::is_empty(archive.parent_path()));
  // A body that does not begin as an archive is refused at its first bytes, whatever the size cap.
  auto junk = setup::download_runtime_archive(state, *http, server.url("/endless/junk"), archive);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), "Failed to read zip: invalid Zip archive: the download from " + server.url("/endless/junk") +
                              " does not begin as a ZIP archive does");
  EXPECT_TRUE(fs::is_empty(archive.parent_path()));

  auto blocked = setup::download_runtime_archive(state, *http, server.url("/rel/lerobot-pelmor_pelmor-0.1.20.zip"),
                                                 home.root() / "no-such-folder" / "a.zip");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create " + (home.root() / "no-such-folder/a.zip").string() +
                                          ": No such file or directory"))
      << blocked.error();
}

// The archive address a manifest names is held to the manifest's origin: a manifest from a remote
// host may not send the download to this machine (nothing is asked of the server, nothing written),
// one from loopback may, as the local stand-ins do. The manifest reports its own address for that.
TEST_F(SetupTransaction, ARemoteManifestCannotNameThisMachine) {
  EnvGuard env;
  env.set("NO_PROXY", "127.0.0.1,localhost");
  env.set("TANDRELL_UPDATER_URL", server.url("/latest.json"));
  auto http = http::make_curl_client();
  auto manifest = setup::fetch_runtime_release_metadata(*http, setup::read_release_sources());
  ASSERT_TRUE(manifest && *manifest) << (manifest ? "no entry" : manifest.error());
  EXPECT_EQ((*manifest)->source, server.url("/latest.json"));

  const std::string path = "/rel/lerobot-pelmor_pelmor-0.1.20.zip";
  const fs::path archive = home.root() / "dl" / "lerobot-pelmor.zip";
  fs::create_directories(archive.parent_path());
  setup::SetupState state;
  setup::DownloadLimits remote;
  remote.named_by = "https://updates.test/latest.json";
  auto refused = setup::download_runtime_archive(state, *http, server.url(path), archive, remote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to download " + server.url(path) + ": refused " + server.url(path) +
                                 " named by https://updates.test/latest.json: a remote host may not send a request "
                                 "to this machine");
  EXPECT_EQ(server.hits(path), 0);
  EXPECT_TRUE(fs::is_empty(archive.parent_path()));

  setup::DownloadLimits local;
  local.named_by = server.url("/latest.json");
  auto fetched = setup::download_runtime_archive(state, *http, server.url(path), archive, local);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(server.hits(path), 1);
  EXPECT_TRUE(fs::exists(archive));
}

// A start removes the temporaries of settings writes a kill cut short (one may hold the access-point
// password), but leaves the settings themselves and a temporary another instance may be writing now.
TEST_F(SetupTransaction, AStartRemovesStaleSettingsTemporaries) {
  const fs::path settings = home.home() / ".cache/huggingface/lerobot/settings";
  const std::vector<std::pair<std::string, bool>> files = {
      {".access_point_credentials.json.Ab3xQ9", false},                                            // stale: goes
      {".desktop_environment.json.zz9Y0a", false},      {".kiosk_environment.json.K1k2K3", true},  // fresh: stays
      {"access_point_credentials.json", true},          {"notes.txt", true},
  };
  for (const auto& [name, fresh] : files) {
    write_file_or_throw(settings / name, "{\"ssid\":\"x\",\"password\":\"secret\"}");
    if (!fresh || !name.starts_with("."))
      fs::last_write_time(settings / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  auto r = run({call(1, "setup_check")});
  EXPECT_TRUE(r.answer(1).contains("ok")) << r.stderr_text;
  for (const auto& [name, stays] : files) EXPECT_EQ(fs::exists(settings / name), stays) << name;
}

}  // namespace swap
}  // namespace pelmor::test
