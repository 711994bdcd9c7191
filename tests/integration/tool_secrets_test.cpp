// Failing tools of every kind print what failing tools print (a fetch's address with its token, a
// bearer header, a password echoed into sudo): through pelmor-dispatch, the answers, the events and
// the logs each hold them masked, however the tool's output became the text.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "integration/robot_config_fixture.hpp"
#include "kiosk/kiosk_fixture.hpp"
#include "setup/kiosk_repos.hpp"
#include "setup/release_fakes.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

// A namespace of its own: the test programs are built as one unit per few files.
namespace pelmor::test::tool_secrets {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The three lines, each holding one secret.
const std::vector<std::string> SAYS = {
    "fatal: unable to access 'https://oauth2:tk9f8e7d6c5b4a@git.example/org/repo.git/'",
    "Authorization: Bearer bz7Qm2xV9pLw",
    "echo pw5Hunter | sudo -S ls",
};
const std::vector<std::string> SECRETS = {"tk9f8e7d6c5b4a", "bz7Qm2xV9pLw", "pw5Hunter"};
const std::string SAID = fmt::format("{}", fmt::join(SAYS, "\n"));

// What left the program: its answer and event lines as written, what else it printed (a host's
// lines), and every log it wrote.
struct Seen {
  std::vector<std::string> answers, events, printed;
  std::string logs;
};

std::string all_logs(const fs::path& app_data) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(app_data / "logs", ec))
    if (e.is_regular_file()) out += read_file(e.path()) + "\n";
  return out;
}

Seen seen(DispatchSession& s, const fs::path& app_data) {
  Seen out;
  for (const auto& l : s.stdout_lines()) {
    if (l.starts_with("{\"event\""))
      out.events.push_back(l);
    else if (l.starts_with("{\"id\""))
      out.answers.push_back(l);
    else
      out.printed.push_back(l);
  }
  out.logs = all_logs(app_data);
  return out;
}

// A failing post-install program of the runtime's setup.
Seen setup_tool() {
  TempHome home;
  ReleaseServer server;
  server.publish("0.1.20", runtime_archive());
  write_fake_uv(home.app_data() / "bin" / "uv");
  DispatchSession s({{"HOME", home.home().string()},
                     {"XDG_DATA_HOME", home.data_home().string()},
                     {"TANDRELL_LEROBOT_ZIP_URL", server.url("/rel/lerobot-pelmor_pelmor-0.1.20.zip")},
                     {"TANDRELL_LEROBOT_TAGS_URL", server.url("/tags")},
                     {"TANDRELL_UPDATER_URL", server.url("/latest.json")},
                     {"TANDRELL_PROJECT_ROOT", ""},
                     {"TANDRELL_APP_MODE", ""},
                     {"NO_PROXY", "127.0.0.1,localhost"},
                     {"FAKE_SETUP_EXIT", "1"},
                     {"FAKE_SETUP_SAYS", SAID},
                     {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"}});
  EXPECT_TRUE(s.call(1, "setup_run", json::object(), 120s).contains("err"));
  s.call(2, "desktop_setup_progress", json::object());
  return seen(s, home.app_data());
}

// A calibration whose command fails.
Seen calibration_tool() {
  RobotConfigSandbox box;
  auto env = box.options({{"FAKE_UV_EXIT", "2"}, {"FAKE_UV_STDERR", SAID + "\n"}}).env;
  DispatchSession s(env);
  EXPECT_TRUE(s.call(1, "remote_auto_calibrate",
                     {{"config", {{"nickname", "bot"}, {"robot_type", "tandrell"}, {"full_reset", true}}}}, 60s)
                  .contains("err"));
  return seen(s, box.home().app_data());
}

// The upload module's discovery failing.
Seen upload_tool() {
  TempHome home;
  const fs::path project = home.root() / "project";
  fs::create_directories(project / "modules" / "lerobot-dataset-sync" / "src" / "pelmor_hf_upload");
  fs::create_directories(project / "modules" / "lerobot-pelmor" / ".venv" / "bin");
  KioskSandbox::write_program(project / "modules" / "lerobot-pelmor" / ".venv" / "bin" / "python",
                              "#!/bin/sh\nprintf '%s\\n' \"$FAKE_SAYS\" >&2\nexit 1\n");
  DispatchSession s({{"HOME", home.home().string()},
                     {"XDG_DATA_HOME", home.data_home().string()},
                     {"TANDRELL_PROJECT_ROOT", project.string()},
                     {"FAKE_SAYS", SAID},
                     {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"}});
  EXPECT_TRUE(s.call(1, "discover_upload_datasets", json::object(), 60s).contains("err"));
  return seen(s, home.app_data());
}

// The kiosk's battery program failing.
Seen battery_tool() {
  KioskSandbox k;
  KioskSandbox::write_program(k.scripts() / "tandrell-battery",
                              "#!/bin/sh\nprintf '%s\\n' \"$FAKE_SAYS\" >&2\nexit 1\n");
  auto env = k.env();
  env["FAKE_SAYS"] = SAID;
  DispatchSession s(env);
  EXPECT_TRUE(s.call(1, "get_battery_data", json::object(), 60s).contains("err"));
  return seen(s, k.home.app_data());
}

// The kiosk's host program saying it and dying.
Seen host_tool() {
  KioskSandbox k;
  k.install_host();
  // The first line says what went wrong: the run's kept end names it as its cause.
  write_file(k.host_print(), "RuntimeError: " + SAID + "\n");
  auto env = k.env();
  env["FAKE_HOST_EXIT"] = "3";
  DispatchSession s(env);
  EXPECT_TRUE(s.call(1, "start_kiosk_host", {{"nickname", "bot"}}).contains("ok"));
  EXPECT_TRUE(eventually([&] { return !s.events("kiosk-host-stop-error").empty(); }, 30s));
  EXPECT_TRUE(eventually([&] {
    return s.call(2, "get_run_end", {{"kind", "kiosk-host"}, {"nickname", "bot"}}).value("ok", json()).is_object();
  }));
  return seen(s, k.home.app_data());
}

// The kiosk update's setup script failing.
Seen update_tool() {
  TempHome home;
  KioskRepos repos{home.root() / "repos"};
  TagServer server;
  server.put("/app", tags_listing({{"kiosk/1.1.0", repos.app_v2}, {"kiosk/1.0.0", repos.app_v1}}));
  server.put("/runtime", tags_listing({{"pelmor/0.2.0", repos.runtime_v2}, {"pelmor/0.1.0", repos.runtime_v1}}));
  auto env = repos.env();
  env["XDG_DATA_HOME"] = (home.home() / ".local" / "share").string();
  env["TANDRELL_KIOSK_APP_TAGS_URL"] = server.url("/app");
  env["TANDRELL_KIOSK_LEROBOT_TAGS_URL"] = server.url("/runtime");
  env["NO_PROXY"] = "127.0.0.1,localhost";
  env["PELMOR_DISCOVERY_TARGETS"] = "127.0.0.1:9";
  env["FAKE_SETUP_EXIT"] = "3";
  env["FAKE_SETUP_SAYS"] = SAID;
  for (const char* k :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "TANDRELL_KIOSK_UPDATE_REF",
        "TANDRELL_KIOSK_APP_TAG_PREFIX", "TANDRELL_KIOSK_LEROBOT_TAG_PREFIX", "TANDRELL_APP_MODE"})
    env[k] = "";
  DispatchSession s(env);
  EXPECT_TRUE(s.call(1, "kiosk_setup_update", json::object()).contains("ok"));
  int id = 1;
  EXPECT_TRUE(eventually(
      [&] {
        const json p = s.call(++id, "kiosk_update_progress", json::object())["ok"];
        return p.is_object() && p["running"] == false && !p["action"].is_null();
      },
      90s));
  return seen(s, home.app_data());
}

// The kiosk's network script (the access point's) failing.
Seen network_tool() {
  TempHome home;
  const fs::path bin = home.root() / "fakebin", scripts = home.root() / "robot" / "scripts";
  fs::create_directories(bin);
  KioskSandbox::write_program(bin / "sudo", "#!/bin/sh\nshift\nexec sh \"$@\"\n");
  write_file(scripts / "set_access_point.py",
             "while read -r l; do :; done\n"
             "printf '%s\\n' \"$FAKE_SAYS\" | sed 's/^/ERROR: /' >&2\nexit 3\n");
  const char* path = std::getenv("PATH");
  DispatchSession s({{"HOME", home.home().string()},
                     {"XDG_DATA_HOME", home.data_home().string()},
                     {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                     {"TANDRELL_CONNECTION_SCRIPT_DIR", scripts.string()},
                     {"FAKE_SAYS", SAID},
                     {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"}});
  EXPECT_TRUE(s.call(1, "set_access_point", {{"ssid", "Robot AP"}, {"password", "ap-pass-1"}}, 60s).contains("err"));
  s.call(2, "get_connection_switch", json::object());
  return seen(s, home.app_data());
}

// How many of the secrets stand in clear in `texts`.
int in_clear(const std::vector<std::string>& texts) {
  int n = 0;
  for (const auto& t : texts)
    for (const auto& secret : SECRETS)
      for (std::size_t at = t.find(secret); at != std::string::npos; at = t.find(secret, at + 1)) ++n;
  return n;
}

bool any_masked(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (t.find("***") != std::string::npos) return true;
  return false;
}

TEST(ToolSecrets, AFailingToolsSecretsLeaveMaskedInAnswerEventAndLog) {
  struct Kind {
    std::string name;
    Seen (*run)();
    // Whether the tool's output reaches an event, a log (a host's own output is not logged; the kiosk
    // update keeps its lines in its progress record, which is answered).
    bool event, log;
  } kinds[] = {
      {"setup", setup_tool, true, true},      {"calibration", calibration_tool, false, true},
      {"upload", upload_tool, false, false},  {"battery", battery_tool, false, false},
      {"host", host_tool, true, false},       {"update", update_tool, true, false},
      {"network", network_tool, true, false},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const Seen s = k.run();
    // The tool's words arrived, masked, wherever they go.
    EXPECT_TRUE(any_masked(s.answers)) << fmt::format("{}", fmt::join(s.answers, "\n"));
    if (k.event) {
      EXPECT_TRUE(any_masked(s.events)) << fmt::format("{}", fmt::join(s.events, "\n"));
    }
    if (k.log) {
      EXPECT_TRUE(any_masked(std::vector<std::string>{s.logs})) << s.logs;
    }
    EXPECT_EQ(in_clear(s.answers), 0) << fmt::format("{}", fmt::join(s.answers, "\n"));
    EXPECT_EQ(in_clear(s.events), 0) << fmt::format("{}", fmt::join(s.events, "\n"));
    EXPECT_EQ(in_clear(s.printed), 0) << fmt::format("{}", fmt::join(s.printed, "\n"));
    EXPECT_EQ(in_clear(std::vector<std::string>{s.logs}), 0) << s.logs;
  }
}

}  // namespace pelmor::test::tool_secrets
