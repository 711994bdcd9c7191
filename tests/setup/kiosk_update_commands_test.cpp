// The kiosk update commands through pelmor-dispatch against local bare repositories with release
// tags as the remotes, a fake sudo that records its calls, and a loopback release-tags listing: an
// update that succeeds, one whose setup script fails (the checkouts go back to their old commits),
// a repair that finds no release, and a second update and a robot host start refused while one runs.
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "setup/kiosk_repos.hpp"
#include "support/files.hpp"
#include "support/silent_service.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::vector<json>> status_steps(const std::vector<json>& events) {
  std::vector<std::vector<json>> out;
  for (const auto& e : events)
    if (e["status"] != "log") out.push_back({e["step"], e["status"], e["message"]});
  return out;
}

bool has_line(const json& log, const std::string& line) {
  for (const auto& l : log)
    if (l == line) return true;
  return false;
}

class KioskUpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server.put("/app", tags_listing({{"kiosk/1.1.0", repos.app_v2}, {"kiosk/1.0.0", repos.app_v1}}));
    server.put("/runtime", tags_listing({{"pelmor/0.2.0", repos.runtime_v2}, {"pelmor/0.1.0", repos.runtime_v1}}));
    env = repos.env();
    env["XDG_DATA_HOME"] = (home.home() / ".local" / "share").string();
    env["TANDRELL_KIOSK_APP_TAGS_URL"] = server.url("/app");
    env["TANDRELL_KIOSK_LEROBOT_TAGS_URL"] = server.url("/runtime");
    env["NO_PROXY"] = "127.0.0.1,localhost";
    env["PELMOR_DISCOVERY_TARGETS"] = "127.0.0.1:9";
    for (const char* k : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "TANDRELL_KIOSK_UPDATE_REF", "TANDRELL_KIOSK_APP_TAG_PREFIX",
                          "TANDRELL_KIOSK_LEROBOT_TAG_PREFIX", "TANDRELL_APP_MODE"})
      env[k] = "";
  }

  // Polls the progress record until the update has ended.
  json finished(DispatchSession& s) {
    json p;
    EXPECT_TRUE(eventually(
        [&] {
          p = s.call(++id, "kiosk_update_progress", json::object())["ok"];
          return p.is_object() && p["running"] == false && !p["action"].is_null();
        },
        std::chrono::seconds(90)));
    return p;
  }
  std::vector<std::string> sudo_calls() {
    std::vector<std::string> out;
    std::string text = read_file(repos.sudo_log());
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }

  // After an update of repos.checkout() was cut short: a start whose project root is another checkout
  // leaves that folder exactly as the cut left it (even a local edit), touches its own neither, and
  // sets the journal aside. Whether the check showed the other checkout up to date.
  bool start_elsewhere_leaves_the_journals_folder_alone(const fs::path& journal) {
    const std::string written = read_file(journal);
    EXPECT_NE(written.find(repos.checkout().string()), std::string::npos) << written;
    write_file(repos.checkout() / "VERSION", "a local edit\n");
    const std::string app_head = repos.head(repos.checkout()), module_head = repos.head(repos.module());
    const std::string status = repos.git(repos.checkout(), {"status", "--porcelain"});
    const fs::path other = home.root() / "other-checkout";
    if (!fs::exists(other)) {
      repos.git(home.root(), {"clone", "-q", repos.app_origin().string(), other.string()});
      repos.git(other, {"reset", "-q", "--hard", "kiosk/1.0.0"});
      repos.git(other, {"submodule", "update", "-q", "--init", "--recursive"});
    }
    auto elsewhere = env;
    elsewhere["TANDRELL_PROJECT_ROOT"] = other.string();
    DispatchSession s(elsewhere);
    const json p = s.call(++id, "kiosk_update_progress", json::object())["ok"];
    const json c = s.call(++id, "kiosk_update_check", json::object(), std::chrono::seconds(60))["ok"];
    EXPECT_EQ(repos.head(repos.checkout()), app_head);
    EXPECT_EQ(repos.head(repos.module()), module_head);
    EXPECT_EQ(repos.git(repos.checkout(), {"status", "--porcelain"}), status);
    EXPECT_EQ(read_file(repos.checkout() / "VERSION"), "a local edit\n");
    EXPECT_EQ(repos.head(other), repos.app_v1);
    EXPECT_EQ(repos.head(other / "modules" / "lerobot-pelmor"), repos.runtime_v1);
    // Nothing was put back, so nothing is told; the journal stands aside, as it was written.
    EXPECT_TRUE(p["action"].is_null()) << p.dump();
    EXPECT_FALSE(fs::exists(journal));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(journal.parent_path()))
      if (e.path().filename().string().starts_with("kiosk-update.json.foreign-")) aside.push_back(e.path());
    EXPECT_EQ(aside.size(), 1u);
    for (const auto& a : aside) {
      EXPECT_EQ(read_file(a), written);
      fs::remove(a);
    }
    EXPECT_EQ(c["appCurrent"], "kiosk/1.0.0") << c.dump();
    return c["appUpdateAvailable"] != true || c["lerobotUpdateAvailable"] != true;
  }

  TempHome home;
  KioskRepos repos{home.root() / "repos"};
  TagServer server;
  std::map<std::string, std::string> env;
  int id = 0;
};

TEST_F(KioskUpdateCommands, AnUpdateBringsBothCheckoutsToTheNewestReleasesAndRunsTheSetup) {
  DispatchSession s(env);
  EXPECT_EQ(s.call(++id, "kiosk_update_progress", json::object())["ok"]["running"], false);
  const int start_id = ++id;
  EXPECT_EQ(s.call(start_id, "kiosk_setup_update", json::object()), (json{{"id", start_id}, {"ok", nullptr}}));
  const json p = finished(s);

  EXPECT_EQ(p["status"], "success") << p.dump();
  EXPECT_EQ(p["step"], "complete");
  EXPECT_EQ(p["percent"], 100);
  EXPECT_EQ(p["message"], "Kiosk update complete");
  EXPECT_EQ(p["error"], nullptr);
  for (const char* line :
       {"$ git fetch", "git fetch completed", "$ git reset", "$ git submodule sync", "git submodule update completed",
        "$ git fetch lerobot-pelmor tags", "git checkout latest lerobot-pelmor tag completed",
        "kiosk setup --skip-system --no-clean --use-https --skip-submodules", "Installing robot packages",
        "note: using https remotes", "kiosk setup completed"})
    EXPECT_TRUE(has_line(p["log"], line)) << line << " in " << p["log"].dump();

  const json N = nullptr;
  const std::vector<std::vector<json>> want = {
      {"fetch", "started", "Fetching latest kiosk code"},
      {"fetch", "success", N},
      {"reset", "started", "Resetting to origin/main"},
      {"reset", "success", N},
      {"submodules", "started", "Updating submodules"},
      {"submodules", "success", N},
      {"tag", "started", "Selecting newest lerobot-pelmor runtime release pelmor/0.2.0"},
      {"tag", "success", "lerobot-pelmor runtime is now on pelmor/0.2.0"},
      {"setup", "started", "Running kiosk setup (this can take 30-40 minutes)"},
      {"setup", "success", N},
      {"complete", "success", "Kiosk update complete"},
  };
  EXPECT_EQ(status_steps(s.events("kiosk:setup-progress")), want);
  EXPECT_EQ(repos.head(repos.checkout()), repos.app_v2);
  EXPECT_EQ(repos.head(repos.module()), repos.runtime_v2);
  EXPECT_EQ(sudo_calls(),
            (std::vector<std::string>{repos.checkout().string() +
                                      "|/dev/null|-n python3 setup/kiosk/setup.py --skip-system --no-clean "
                                      "--use-https --skip-submodules"}));

  // The check agrees with what was installed, from the runtime tag the update stored.
  const json c = s.call(++id, "kiosk_update_check", json::object(), std::chrono::seconds(60))["ok"];
  EXPECT_EQ(c["updateAvailable"], false) << c.dump();
  EXPECT_EQ(c["appCurrent"], "kiosk/1.1.0");
  EXPECT_EQ(c["lerobotCurrent"], "pelmor/0.2.0");
  EXPECT_EQ(server.hits("/runtime"), 1);
}

TEST_F(KioskUpdateCommands, AFailedSetupScriptLeavesBothCheckoutsOnTheirOldCommits) {
  env["FAKE_SETUP_EXIT"] = "3";
  DispatchSession s(env);
  EXPECT_EQ(s.call(++id, "kiosk_setup_update", json::object())["ok"], nullptr);
  const json p = finished(s);

  EXPECT_EQ(p["status"], "error") << p.dump();
  EXPECT_EQ(p["step"], "setup");
  EXPECT_EQ(p["percent"], 35);
  const std::string error = p["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("kiosk setup failed: ")) << error;
  EXPECT_NE(error.find("error: robot package build failed"), std::string::npos) << error;
  EXPECT_EQ(p["message"], p["error"]);
  EXPECT_TRUE(has_line(p["log"], "$ git reset to previous commit")) << p["log"].dump();
  EXPECT_EQ(repos.head(repos.checkout()), repos.app_v1);
  EXPECT_EQ(repos.head(repos.module()), repos.runtime_v1);
  // No "error" step event: the failure reaches the record only.
  for (const auto& e : status_steps(s.events("kiosk:setup-progress"))) EXPECT_NE(e[1], "error");
}

TEST_F(KioskUpdateCommands, ARepairWithoutAReleaseStopsBeforeTheTagStep) {
  server.put("/runtime", tags_listing({{"desktop/9.9.9", ""}, {"pelmor/1.0.0-rc1", ""}}));
  DispatchSession s(env);
  EXPECT_EQ(s.call(++id, "kiosk_setup_repair", json::object())["ok"], nullptr);
  const json p = finished(s);
  EXPECT_EQ(p["status"], "error") << p.dump();
  EXPECT_EQ(p["step"], "submodules");
  EXPECT_EQ(p["percent"], 25);
  EXPECT_EQ(p["error"], "No valid pelmor/ semantic-version tag was found");
  EXPECT_TRUE(sudo_calls().empty());
  EXPECT_EQ(repos.head(repos.module()), repos.runtime_v1);
}

TEST_F(KioskUpdateCommands, ASecondUpdateAndAHostStartAreRefusedWhileARepairRuns) {
  const fs::path gate = home.root() / "release-setup";
  env["FAKE_SETUP_WAIT_FILE"] = gate.string();
  DispatchSession s(env);
  EXPECT_EQ(s.call(++id, "kiosk_setup_repair", json::object())["ok"], nullptr);
  json p;
  ASSERT_TRUE(eventually(
      [&] {
        p = s.call(++id, "kiosk_update_progress", json::object())["ok"];
        return p["step"] == "deps";
      },
      std::chrono::seconds(60)))
      << p.dump();
  // Neither a second update nor the robot host, which runs from the runtime being reinstalled.
  const std::pair<const char*, json> refused[] = {
      {"kiosk_setup_update", json::object()},
      {"kiosk_setup_repair", json::object()},
      {"start_kiosk_host", {{"nickname", "tandrell"}}},
  };
  const std::string host_refusal =
      "The robot cannot start while a kiosk update is running. Wait until the update has finished.";
  for (const auto& [cmd, args] : refused) {
    const int call_id = ++id;
    const std::string text =
        std::string(cmd) == "start_kiosk_host" ? host_refusal : "A kiosk update is already running.";
    EXPECT_EQ(s.call(call_id, cmd, args), (json{{"id", call_id}, {"err", text}})) << cmd;
  }
  // A check is neither refused nor delayed by the running repair.
  const json c = s.call(++id, "kiosk_update_check", json::object(), std::chrono::seconds(60));
  EXPECT_TRUE(c.contains("ok")) << c.dump();
  EXPECT_EQ(s.call(++id, "kiosk_update_progress", json::object())["ok"]["action"], "modules");

  write_file(gate, "go");
  p = finished(s);
  EXPECT_EQ(p["status"], "success") << p.dump();
  EXPECT_EQ(p["message"], "Repair complete");
  EXPECT_EQ(repos.head(repos.module()), repos.runtime_v2);
  EXPECT_EQ(sudo_calls(),
            (std::vector<std::string>{repos.checkout().string() +
                                      "|/dev/null|-n python3 setup/kiosk/setup.py --python-only --use-https"}));
  // Once it has ended, a start is no longer refused for the update (this runtime has no host program).
  const json host = s.call(++id, "start_kiosk_host", {{"nickname", "tandrell"}});
  EXPECT_NE(host.value("err", ""), host_refusal) << host.dump();
  const json N = nullptr;
  EXPECT_EQ(status_steps(s.events("kiosk:setup-progress")),
            (std::vector<std::vector<json>>{
                {"submodules", "started", "Updating lerobot-pelmor submodule"},
                {"submodules", "success", "lerobot-pelmor submodule initialized"},
                {"tag", "started", "Selecting newest lerobot-pelmor runtime release pelmor/0.2.0"},
                {"tag", "success", "lerobot-pelmor runtime is now on pelmor/0.2.0"},
                {"deps", "started", "Refreshing editable Tandrell robot dependencies"},
                {"deps", "success", "Tandrell robot dependencies refreshed"},
                {"complete", "success", "Repair complete"},
            }));
}

// An update or a repair cut short at each of its steps (after each step event, and in its setup
// script held at its gate) by kill -9 or SIGTERM, then a fresh start: both checkouts are back on the
// releases they had, the record tells "The last update did not finish." with what was put back, and
// the check offers both releases again. Never "up to date".
TEST_F(KioskUpdateCommands, AnUpdateCutShortAtAnyStepIsPutBackAtTheNextStart) {
  const fs::path gate = home.root() / "release-setup";
  env["FAKE_SETUP_WAIT_FILE"] = gate.string();
  struct KillPoint {
    std::string action;     // "app" or "modules"
    std::size_t after = 0;  // the number of step events seen; 0: held in the setup script
    int sig = SIGKILL;
    bool elsewhere = false;  // the next start's project root is another checkout
  };
  std::vector<KillPoint> points;
  // Before its setup script the update reports nine step events, the repair five.
  for (std::size_t k = 1; k <= 9; ++k) points.push_back({"app", k});
  for (std::size_t k = 1; k <= 5; ++k) points.push_back({"modules", k});
  for (const char* action : {"app", "modules"})
    for (int sig : {SIGKILL, SIGTERM}) points.push_back({action, 0, sig});
  // Its journal then names a folder that is not the next start's: after the reset, and in the setup script.
  points.push_back({"app", 4, SIGKILL, true});
  points.push_back({"app", 0, SIGKILL, true});
  const std::map<std::string, std::string> held_text = {
      {"app",
       "The last update did not finish. The kiosk app was put back on kiosk/1.0.0 and the robot runtime on "
       "pelmor/0.1.0, the versions they had before it."},
      {"modules",
       "The last update did not finish. The robot runtime was put back on pelmor/0.1.0, the version it had before "
       "it."}};
  const fs::path journal = home.home() / ".local/share/com.pelmorstudio.desktop/kiosk-update.json";
  int trials = 0, shown_up_to_date = 0, not_put_back = 0, not_told = 0;
  for (const auto& point : points) {
    const std::string what =
        point.action + (point.after ? ", after event " + std::to_string(point.after)
                                    : std::string(", in the setup script, signal ") + std::to_string(point.sig));
    SCOPED_TRACE(what);
    {
      DispatchSession s(env);
      s.send(++id, point.action == "app" ? "kiosk_setup_update" : "kiosk_setup_repair", json::object());
      EXPECT_TRUE(eventually(
          [&] {
            const auto events = s.events("kiosk:setup-progress");
            if (point.after) return status_steps(events).size() >= point.after;
            return std::any_of(events.begin(), events.end(), [](const json& e) {
              return e["status"] == "log" && e["message"].get<std::string>().starts_with("kiosk setup ");
            });
          },
          std::chrono::seconds(60)));
      if (point.sig == SIGKILL)
        s.crash();
      else
        EXPECT_TRUE(s.stop_with(point.sig).has_value()) << "it did not end by itself";
    }
    ++trials;
    if (point.elsewhere) {
      shown_up_to_date += start_elsewhere_leaves_the_journals_folder_alone(journal);
      repos.git(repos.checkout(), {"reset", "-q", "--hard", repos.app_v1});
      repos.git(repos.module(), {"checkout", "-q", "--detach", "--force", repos.runtime_v1});
      continue;
    }
    DispatchSession s(env);
    const json p = s.call(++id, "kiosk_update_progress", json::object())["ok"];
    const json c = s.call(++id, "kiosk_update_check", json::object(), std::chrono::seconds(60))["ok"];
    const bool back = repos.head(repos.checkout()) == repos.app_v1 && repos.head(repos.module()) == repos.runtime_v1;
    const bool up_to_date = c["appUpdateAvailable"] != true || c["lerobotUpdateAvailable"] != true;
    // Told, or put back by the program itself on its way out (then there is nothing left to tell).
    const bool told = p["status"] == "error" && p["error"].is_string() &&
                      p["error"].get<std::string>().starts_with("The last update did not finish.");
    not_put_back += !back;
    shown_up_to_date += up_to_date;
    not_told += !told && point.sig == SIGKILL;
    EXPECT_TRUE(back);
    EXPECT_FALSE(up_to_date) << c.dump();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(p["running"], false);
    if (point.sig == SIGKILL) {
      EXPECT_TRUE(told) << p.dump();
      EXPECT_EQ(p["action"], point.action);
      if (!point.after) {
        EXPECT_EQ(p["error"], held_text.at(point.action));
      }
    } else {
      EXPECT_TRUE(told || p["action"].is_null()) << p.dump();
    }
    // Whatever was left, the next run starts from the old releases.
    repos.git(repos.checkout(), {"reset", "-q", "--hard", repos.app_v1});
    repos.git(repos.module(), {"checkout", "-q", "--detach", "--force", repos.runtime_v1});
  }
  std::printf("kiosk update kill table: %d trials, %d shown up to date, %d not put back, %d kills not told\n", trials,
              shown_up_to_date, not_put_back, not_told);
  RecordProperty("kill_trials", trials);
  RecordProperty("shown_up_to_date", shown_up_to_date);
  EXPECT_EQ(shown_up_to_date, 0);
}

// A journal the start cannot act on: a checkout that cannot be put back keeps it (the next start
// tries again), one that cannot be read is told as such; either way the check offers the update
// although the checkouts stand on the newest tags.
TEST_F(KioskUpdateCommands, AnUnfinishedUpdateThatCannotBePutBackIsNeverUpToDate) {
  const fs::path journal = home.home() / ".local/share/com.pelmorstudio.desktop/kiosk-update.json";
  const std::string missing(40, 'e');
  struct Case {
    std::string what, journal, error_start;
  };
  const std::vector<Case> cases = {
      {"a commit the checkout lacks",
       json{{"action", "app"},
            {"project_root", repos.checkout().string()},
            {"app", {{"commit", missing}, {"tag", "kiosk/1.0.0"}, {"target", "origin/main"}}},
            {"runtime", {{"commit", repos.runtime_v1}, {"tag", "pelmor/0.1.0"}, {"target", "pelmor/0.2.0"}}}}
           .dump(),
       "The last update did not finish.\nThe previous checkout could not be restored: git reset to previous commit "
       "failed"},
      {"an unreadable journal", "{\"action\": ", "The last update did not finish. What it changed is not known: "},
      {"a commit git would read as an option",
       json{{"action", "modules"},
            {"project_root", repos.checkout().string()},
            {"runtime", {{"commit", "--orphan=x"}, {"tag", nullptr}, {"target", "pelmor/0.2.0"}}}}
           .dump(),
       "The last update did not finish. What it changed is not known: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    repos.git(repos.checkout(), {"reset", "-q", "--hard", repos.app_v2});
    repos.git(repos.module(), {"checkout", "-q", "--detach", "--force", repos.runtime_v2});
    write_file(journal, c.journal);
    DispatchSession s(env);
    const json p = s.call(++id, "kiosk_update_progress", json::object())["ok"];
    EXPECT_EQ(p["status"], "error");
    EXPECT_TRUE(p["error"].is_string() && p["error"].get<std::string>().starts_with(c.error_start)) << p.dump();
    EXPECT_TRUE(fs::exists(journal));
    const json check = s.call(++id, "kiosk_update_check", json::object(), std::chrono::seconds(60))["ok"];
    EXPECT_EQ(check["appCurrent"], "kiosk/1.1.0");
    EXPECT_EQ(check["appUpdateAvailable"], true) << check.dump();
    EXPECT_EQ(check["lerobotUpdateAvailable"], true) << check.dump();
  }
}

// A second program started while the first one's update runs leaves that update alone: it is live,
// not cut short, and it finishes.
TEST_F(KioskUpdateCommands, AStartBesideARunningUpdateLeavesItAlone) {
  const fs::path gate = home.root() / "release-setup";
  env["FAKE_SETUP_WAIT_FILE"] = gate.string();
  DispatchSession first(env);
  EXPECT_EQ(first.call(++id, "kiosk_setup_update", json::object())["ok"], nullptr);
  ASSERT_TRUE(
      eventually([&] { return first.call(++id, "kiosk_update_progress", json::object())["ok"]["step"] == "setup"; },
                 std::chrono::seconds(60)));
  {
    DispatchSession second(env);
    EXPECT_EQ(second.call(++id, "kiosk_update_progress", json::object())["ok"]["action"], nullptr);
  }
  EXPECT_EQ(repos.head(repos.checkout()), repos.app_v2);
  write_file(gate, "go");
  const json p = finished(first);
  EXPECT_EQ(p["status"], "success") << p.dump();
  EXPECT_EQ(repos.head(repos.module()), repos.runtime_v2);
}

// A tag server that never answers, met by the checks in the order the kiosk's pages make them: the
// top bar of Home, Settings, Robot and Logs, then the setup page (its top bar's and its own). One
// fetch per listing serves every check waiting for it, and a check made after that failure is
// answered with it at once instead of waiting its own time again.
TEST_F(KioskUpdateCommands, AHangingTagServerIsAskedOncePerListingWhateverThePagesAsk) {
  SilentService silent;
  env["TANDRELL_KIOSK_APP_TAGS_URL"] = silent.url("/app");
  env["TANDRELL_KIOSK_LEROBOT_TAGS_URL"] = silent.url("/runtime");
  env["PELMOR_RELEASE_REQUEST_TIMEOUT_SECONDS"] = "2";
  DispatchSession s(env);
  using Clock = std::chrono::steady_clock;
  struct Ask {
    const char* page;
    int id;
    Clock::time_point sent;
  };
  std::vector<Ask> asks;
  for (const char* page : {"home", "settings", "robot", "logs", "setup top bar", "setup"}) {
    asks.push_back({page, ++id, Clock::now()});
    s.send(asks.back().id, "kiosk_update_check", json::object());
  }
  const std::string silence = "did not answer within 2 s";
  for (const auto& a : asks) {
    const json c = s.answer(a.id, std::chrono::seconds(60));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a.sent);
    RecordProperty(std::string("wait_ms_") + a.page, std::to_string(waited.count()));
    ASSERT_TRUE(c.contains("ok")) << a.page << ": " << c.dump();
    const std::string error = c["ok"].value("error", "");
    EXPECT_NE(error.find("TANDRELL_KIOSK_APP_TAGS_URL: the server " + silence), std::string::npos)
        << a.page << ": " << error;
    EXPECT_NE(error.find("TANDRELL_KIOSK_LEROBOT_TAGS_URL: the server " + silence), std::string::npos)
        << a.page << ": " << error;
  }
  EXPECT_EQ(silent.accepted(), 2u);

  // The next page a moment later: the failure is kept like an answer, no new request.
  const json again = s.call(++id, "kiosk_update_check", json::object(), std::chrono::seconds(60));
  EXPECT_NE(again["ok"].value("error", "").find(silence), std::string::npos) << again.dump();
  EXPECT_EQ(silent.accepted(), 2u);
}

// A failed check, then the servers mended: the check a person asks for ("force") asks both listings
// anew and shows the versions, where the top bar's plain re-ask is still told the held failure.
TEST_F(KioskUpdateCommands, ACheckAskedForAsksAnewWhereAPlainReAskKeepsTheHeldFailure) {
  env["PELMOR_RELEASE_REQUEST_TIMEOUT_SECONDS"] = "2";
  struct Case {
    const char* failure;
    int status;  // 0: the servers take the request and never answer
    const char* told;
  } failures[] = {{"404", 404, "(404 Not Found)"},
                  {"500", 500, "(500 Internal Server Error)"},
                  {"silent", 0, "did not answer within 2 s"}};
  struct Ask {
    const char* name;
    json args;
    bool anew;
  } asks[] = {{"asked for", {{"force", true}}, true},
              {"plain re-ask", json::object(), false},
              {"plain re-ask, force null", {{"force", nullptr}}, false}};
  for (const auto& f : failures) {
    for (const auto& a : asks) {
      SCOPED_TRACE(std::string(f.failure) + ", " + a.name);
      TagServer tags;
      for (const char* path : {"/app", "/runtime"}) {
        if (f.status)
          tags.put(path, "[]", f.status);
        else
          tags.hold(path);
      }
      auto e = env;
      e["TANDRELL_KIOSK_APP_TAGS_URL"] = tags.url("/app");
      e["TANDRELL_KIOSK_LEROBOT_TAGS_URL"] = tags.url("/runtime");
      DispatchSession s(e);
      const json failed = s.call(++id, "kiosk_update_check", json::object(), std::chrono::seconds(60))["ok"];
      ASSERT_NE(failed.value("error", "").find(f.told), std::string::npos) << failed.dump();
      tags.put("/app", tags_listing({{"kiosk/1.1.0", repos.app_v2}, {"kiosk/1.0.0", repos.app_v1}}));
      tags.put("/runtime", tags_listing({{"pelmor/0.2.0", repos.runtime_v2}, {"pelmor/0.1.0", repos.runtime_v1}}));
      const json again = s.call(++id, "kiosk_update_check", a.args, std::chrono::seconds(60));
      ASSERT_TRUE(again.contains("ok")) << again.dump();
      const json& c = again["ok"];
      if (a.anew) {
        EXPECT_TRUE(c["error"].is_null()) << c.dump();
        EXPECT_EQ(c["appRemote"], "kiosk/1.1.0") << c.dump();
        EXPECT_EQ(c["lerobotRemote"], "pelmor/0.2.0") << c.dump();
        EXPECT_EQ(tags.hits("/app"), 2);
        EXPECT_EQ(tags.hits("/runtime"), 2);
        // What it was told is kept for the top bar's next plain ask.
        const json later = s.call(++id, "kiosk_update_check", json::object(), std::chrono::seconds(60))["ok"];
        EXPECT_EQ(later, c);
      } else {
        EXPECT_EQ(c["error"], failed["error"]) << c.dump();
        EXPECT_TRUE(c["appRemote"].is_null()) << c.dump();
      }
      EXPECT_EQ(tags.hits("/app"), a.anew ? 2 : 1);
      EXPECT_EQ(tags.hits("/runtime"), a.anew ? 2 : 1);
    }
  }
  DispatchSession s(env);
  const json bad = s.call(++id, "kiosk_update_check", {{"force", "yes"}});
  ASSERT_TRUE(bad.contains("err")) << bad.dump();
  EXPECT_NE(bad["err"].get<std::string>().find("invalid args `force` for command `kiosk_update_check`"),
            std::string::npos)
      << bad.dump();
}

}  // namespace
}  // namespace pelmor::test
