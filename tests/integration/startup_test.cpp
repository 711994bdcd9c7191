#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/dispatch_harness.hpp"
#include "support/files.hpp"
#include "support/network_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

TEST(Startup, ModeSelectionAndFirstLine) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    bool kiosk;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, false},
      {{"--kiosk"}, std::nullopt, true},
      {{"--other", "--kiosk"}, std::nullopt, true},
      {{}, " KIOSK ", true},
      {{}, "\u00a0kiosk\u3000", true},
      {{}, "1", true},
      {{}, "Yes", true},
      {{}, "TRUE", true},
      {{}, "kiosk-mode", false},
      {{}, "on", false},
      {{}, "2", false},
      {{"--kiosk"}, "0", true},
      {{"--kiosk"}, "false", true},
      {{"--KIOSK"}, std::nullopt, false},
      {{"--kiosk=1"}, std::nullopt, false},
      {{"-kiosk"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    HarnessOptions o;
    o.args = c.args;
    o.env["HOME"] = home.home().string();
    o.env["XDG_DATA_HOME"] = home.data_home().string();
    o.env[DISCOVERY_TARGETS_VAR] = SILENT_DISCOVERY_TARGETS;
    if (c.env)
      o.env["TANDRELL_APP_MODE"] = *c.env;
    else
      o.unset_env.push_back("TANDRELL_APP_MODE");
    o.unset_env.push_back("TANDRELL_PROJECT_ROOT");
    auto r = run_dispatch({R"({"id":1,"cmd":"get_app_mode","args":{}})", R"({"id":2,"cmd":"get_app_mode"})",
                           R"({"id":3,"cmd":"get_pi_username"})", R"({"id":4,"cmd":"no_such_command"})"},
                          o);
    const std::string label = c.env.value_or("<unset>") + (c.args.empty() ? "" : " " + c.args.back());
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_FALSE(r.raw_stdout.empty());
    EXPECT_EQ(r.raw_stdout.front(), c.kiosk ? "kiosk_detected=true" : "kiosk_detected=false") << label;
    EXPECT_EQ(std::count_if(r.raw_stdout.begin(), r.raw_stdout.end(),
                            [](const std::string& l) { return l.starts_with("kiosk_detected="); }),
              1);
    EXPECT_EQ(r.answer(1)["ok"], c.kiosk) << label;
    EXPECT_EQ(r.answer(2)["ok"], c.kiosk) << label;
    EXPECT_EQ(r.answer(3)["ok"], "unknown");
    EXPECT_EQ(r.answer(4)["err"], "Command no_such_command not found");
  }
}

TEST(Startup, BaseFolderFollowsTheMode) {
  // The desktop base folder is the app data folder, the kiosk one the robot-side folder: both show in
  // the project-root failure, first.
  TempHome home;
  for (bool kiosk : {false, true}) {
    HarnessOptions o;
    if (kiosk) o.args = {"--kiosk"};
    o.env["HOME"] = home.home().string();
    o.env["XDG_DATA_HOME"] = home.data_home().string();
    o.env[DISCOVERY_TARGETS_VAR] = SILENT_DISCOVERY_TARGETS;
    o.unset_env = {"TANDRELL_APP_MODE", "TANDRELL_PROJECT_ROOT"};
    auto r = run_dispatch({R"({"id":1,"cmd":"get_lerobot_pelmor_dir"})"}, o);
    const std::string first = kiosk ? "/home/tandrell/Desktop/Projects/tandrell-desktop" : home.app_data().string();
    const std::string err = r.answer(1).value("err", "");
    EXPECT_TRUE(
        err.starts_with("Project root not found. Expected modules/lerobot-pelmor in one of: [\"" + first + "\""))
        << err;
  }
}

// A writer killed between writing a secret's temporary file and renaming it leaves the file; the next
// start removes it, in every folder a private writer uses, and leaves a live writer's alone.
TEST(Startup, TemporariesOfKilledPrivateWritersAreRemoved) {
  namespace fs = std::filesystem;
  TempHome home;
  const fs::path lerobot = home.home() / ".cache" / "huggingface" / "lerobot";
  const fs::path run = home.root() / "run";
  struct Folder {
    fs::path dir;
    std::string name;  // with {pid} for the writer's number
  };
  const std::vector<Folder> folders = {
      {lerobot / "settings", ".access_point_credentials.json.tmp-{pid}-0"},
      {lerobot / "settings", ".desktop_environment.json.tmp-{pid}-3"},
      {lerobot / "pairing" / "production", ".cloud_device_credentials.json.tmp-{pid}-0"},
      {run / "pelmor-studio", ".tandrell-keyboard-bot.json.tmp-{pid}-1"},
      {run / "pelmor-studio", "wlan-profile-{pid}-a1B2c3.xml"},
  };
  const auto named = [](std::string name, pid_t pid) {
    return name.replace(name.find("{pid}"), 5, std::to_string(pid));
  };
  std::vector<fs::path> left, live;
  // A writer that is still at work: its temporaries stay.
  const pid_t alive = ::fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{alive};
  for (const auto& f : folders) {
    fs::create_directories(f.dir);
    fs::permissions(f.dir, fs::perms::owner_all);
    // A real writer: it writes the file under its own number, 0600, and is killed before its rename.
    const std::string script =
        "umask 077; printf 'password=hunter2' > \"$1/$(printf '%s' \"$2\" | sed \"s/{pid}/$$/\")\"; "
        "kill -9 $$";
    const std::string cmd = "sh -c '" + script + "' sh '" + f.dir.string() + "' '" + f.name + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)) << cmd;
    live.push_back(f.dir / named(f.name, alive));
    write_file(live.back(), "in progress");
  }
  std::set<fs::path> dirs;
  for (const auto& f : folders) dirs.insert(f.dir);
  for (const auto& dir : dirs)
    for (const auto& e : fs::directory_iterator(dir))
      if (std::find(live.begin(), live.end(), e.path()) == live.end()) left.push_back(e.path());
  ASSERT_EQ(left.size(), folders.size()) << "each killed writer left its file";

  HarnessOptions o;
  o.env = {{"HOME", home.home().string()},
           {"XDG_DATA_HOME", home.data_home().string()},
           {"XDG_RUNTIME_DIR", run.string()},
           {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  o.unset_env = {"TANDRELL_PROJECT_ROOT"};
  auto r = run_dispatch(
      {R"({"id":1,"cmd":"save_access_point_credentials","args":{"ssid":"home","password":"hunter22"}})"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.answer(1)["ok"], nullptr) << r.answer(1).dump();
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : live) EXPECT_TRUE(fs::exists(p)) << p;
  // The writer still writes its file 0600, and leaves nothing beside it.
  const fs::path saved = lerobot / "settings" / "access_point_credentials.json";
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(lerobot / "settings"))
    EXPECT_TRUE(e.path() == saved || std::find(live.begin(), live.end(), e.path()) != live.end() ||
                !e.path().filename().string().starts_with(".access_point_credentials"))
        << e.path();
}

}  // namespace
}  // namespace pelmor::test
