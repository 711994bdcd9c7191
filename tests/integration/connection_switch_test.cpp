// The robot's one network switch through pelmor-dispatch: the access point on (sudo and its script),
// off (sudo and its script) and a Wi-Fi join (nmcli), each held by a fake that waits for the test's
// word. While one runs a second of any kind is refused and runs nothing, the state names the one
// that runs, and its end is told as an event and kept as the last result. A program killed during a
// switch takes the switch's tools with it, and the next start has none running.
#include <signal.h>

#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

class ConnectionSwitchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::create_directories(scripts());
    fs::create_directories(home.root() / "run");
    fs::permissions(home.root() / "run", fs::perms::owner_all);
    // Each fake notes its start and pid, then waits for the release file before it answers.
    // FAKE_HUNG: a helper that hangs for good, deaf to SIGTERM.
    const std::string wait =
        "[ -n \"$FAKE_HUNG\" ] && trap '' TERM\nwhile [ ! -e '" + release().string() + "' ]; do sleep 0.05; done\n";
    program(bin() / "sudo",
            "#!/bin/sh\necho \"$2 $$\" >> '" + started().string() + "'\n" + wait + "shift\nexec sh \"$@\"\n");
    program(bin() / "nmcli", "#!/bin/sh\necho \"nmcli $$\" >> '" + started().string() + "'\n" + wait +
                                 "echo \"Device 'wlan0' successfully activated\"\n");
    write_file(scripts() / "set_access_point.py",
               "cat > /dev/null\necho '{\"status\":\"SUCCESS\",\"ip_address\":\"10.42.0.1\"}'\n");
    write_file(scripts() / "set_wifi.py", "echo '{\"status\":\"SUCCESS\"}'\n");
  }

  static void program(const fs::path& p, const std::string& text) {
    write_file(p, text);
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path bin() const { return home.root() / "bin"; }
  fs::path scripts() const { return home.root() / "connection"; }
  fs::path release() const { return home.root() / "release"; }
  fs::path started() const { return home.root() / "started.log"; }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::ifstream in(started());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", home.data_home().string()},
            {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
            {"TANDRELL_PROJECT_ROOT", (home.root() / "project").string()},
            {"TANDRELL_CONNECTION_SCRIPT_DIR", scripts().string()},
            {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"PELMOR_DISPATCH_DRAIN_SECONDS", "5"},
            {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  }

  TempHome home;
};

struct Switch {
  std::string kind, command;
  json args;
  std::string tool;     // the first word the fake notes
  std::string refusal;  // what a second switch hears while this one runs
  json answer;
  std::string message;  // the result's message
};

const std::vector<Switch>& switches() {
  static const std::vector<Switch> all = {
      {"access_point",
       "set_access_point",
       {{"ssid", "Robot AP"}, {"password", "pw 12345"}},
       "set_access_point.py",
       "A network switch is under way (turning Access Point Mode on). Wait until it has finished, then try again.",
       "10.42.0.1",
       "10.42.0.1"},
      {"wifi",
       "set_wifi",
       {{"ssid", "Home"}},
       "set_wifi.py",
       "A network switch is under way (turning Access Point Mode off). Wait until it has finished, then try again.",
       "SUCCESS",
       "SUCCESS"},
      {"wifi_connect",
       "connect_to_wifi",
       {{"ssid", "Home"}, {"password", "secret 1"}, {"security", "WPA2"}},
       "nmcli",
       "A network switch is under way (joining a Wi-Fi network). Wait until it has finished, then try again.",
       "Successfully connected to Home",
       "Successfully connected to Home"},
  };
  return all;
}

TEST_F(ConnectionSwitchCommands, ASecondSwitchOfEveryKindIsRefusedWhileOneRunsAndItsEndIsKept) {
  DispatchSession s(env());
  int id = 1;
  const json before = s.call(id++, "get_connection_switch", json::object());
  EXPECT_EQ(before["ok"], json({{"running", false}, {"kind", nullptr}, {"started_at", nullptr}, {"last", nullptr}}));

  for (const auto& first : switches()) {
    SCOPED_TRACE(first.kind);
    fs::remove(release());
    fs::remove(started());
    const int first_id = id++;
    s.send(first_id, first.command, first.args);
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; })) << "the switch's tool never started";
    EXPECT_TRUE(starts()[0].starts_with(first.tool == "nmcli" ? "nmcli" : (scripts() / first.tool).string()));

    const json during = s.call(id++, "get_connection_switch", json::object())["ok"];
    EXPECT_EQ(during["running"], true);
    EXPECT_EQ(during["kind"], first.kind);
    EXPECT_TRUE(during["started_at"].is_string() && during["started_at"].get<std::string>().ends_with("Z"))
        << during.dump();

    for (const auto& second : switches()) {
      const json refused = s.call(id++, second.command, second.args);
      EXPECT_EQ(refused.value("err", json()), first.refusal) << second.kind << ": " << refused.dump();
    }
    EXPECT_EQ(starts().size(), 1u) << "a refused switch ran a tool";

    write_file(release(), "");
    const json done = s.answer(first_id);
    EXPECT_EQ(done.value("ok", json()), first.answer) << done.dump();
    json ended;
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : s.events("connection-switch-ended"))
        if (e["kind"] == first.kind) ended = e;
      return !ended.is_null();
    }));
    EXPECT_EQ(ended["ok"], true);
    EXPECT_EQ(ended["message"], first.message);

    const json after = s.call(id++, "get_connection_switch", json::object())["ok"];
    EXPECT_EQ(after["running"], false);
    EXPECT_TRUE(after["kind"].is_null());
    EXPECT_EQ(after["last"], ended);
  }
  // Only the three switches ended; the refusals told nothing.
  EXPECT_EQ(s.events("connection-switch-ended").size(), 3u);
  EXPECT_EQ(s.call(id++, "cancel_connection_switch", json::object()).value("err", json()),
            "No network switch is running.");
}

TEST_F(ConnectionSwitchCommands, AFailedSwitchIsKeptAsTheLastResultAndACancelEndsItsTool) {
  DispatchSession s(env());
  write_file(scripts() / "set_wifi.py", "echo 'ERROR: no saved network' >&2\nexit 3\n");
  write_file(release(), "");
  EXPECT_EQ(s.call(1, "set_wifi", {{"ssid", "Home"}}).value("err", json()), "ERROR: no saved network");
  const json failed = s.call(2, "get_connection_switch", json::object())["ok"]["last"];
  EXPECT_EQ(failed["kind"], "wifi");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["message"], "ERROR: no saved network");

  fs::remove(release());
  fs::remove(started());
  s.send(3, "set_access_point", switches()[0].args);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  const long sudo_pid = std::stol(starts()[0].substr(starts()[0].rfind(' ') + 1));
  EXPECT_EQ(s.call(4, "cancel_connection_switch", json::object()).value("ok", json("missing")), json(nullptr));
  EXPECT_EQ(s.answer(3).value("err", json()),
            "The network switch program (set_access_point.py) was stopped by Cancel.");
  EXPECT_TRUE(eventually([&] { return !pid_alive(sudo_pid); })) << "the cancelled sudo still runs";
  EXPECT_EQ(s.call(5, "get_connection_switch", json::object())["ok"]["running"], false);
}

TEST_F(ConnectionSwitchCommands, AProgramKilledDuringASwitchStartsWithNoneRunning) {
  long sudo_pid = 0;
  {
    DispatchSession first(env());
    first.send(1, "set_access_point", switches()[0].args);
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
    sudo_pid = std::stol(starts()[0].substr(starts()[0].rfind(' ') + 1));
    first.crash();
  }
  // The switch's tool went with the program: it cannot finish a switch nobody is told of.
  EXPECT_TRUE(eventually([&] { return !pid_alive(sudo_pid); })) << "the switch's sudo outlived the program";

  DispatchSession next(env());
  EXPECT_EQ(next.call(1, "get_connection_switch", json::object())["ok"],
            json({{"running", false}, {"kind", nullptr}, {"started_at", nullptr}, {"last", nullptr}}));
  write_file(release(), "");
  EXPECT_EQ(next.call(2, "set_wifi", {{"ssid", "Home"}}).value("ok", json()), "SUCCESS");
}

// A quit (SIGTERM) while a helper hangs ends the helper's tree at once and tells its caller: the
// program exits well before the helper's own limit, with nothing of the helper left.
TEST_F(ConnectionSwitchCommands, AQuitDuringAHungHelperEndsItAndTellsTheCaller) {
  const struct {
    const char* name;
    std::string command;
    json args;
    std::string told;
  } helpers[] = {
      {"access point switch", "set_access_point", switches()[0].args,
       "The network switch program (set_access_point.py) was stopped because the application is closing."},
      {"Wi-Fi join", "connect_to_wifi", switches()[2].args, ""},
      {"Wi-Fi scan", "scan_wifi_networks", json::object(), ""},
  };
  for (const auto& h : helpers) {
    SCOPED_TRACE(h.name);
    fs::remove(started());
    auto hung = env();
    hung["FAKE_HUNG"] = "1";
    DispatchSession s(hung);
    s.send(1, h.command, h.args);
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; })) << "the helper never started";
    const long tool = std::stol(starts()[0].substr(starts()[0].rfind(' ') + 1));
    const auto asked = std::chrono::steady_clock::now();
    // Bounded far below the helpers' own limits (30 to 90 s), which a quit used to wait out.
    EXPECT_EQ(s.stop_with(SIGTERM, 10s), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_FALSE(pid_alive(tool)) << "the helper outlived the program";
    json answer;
    for (const auto& l : s.lines())
      if (l.is_object() && l.value("id", 0) == 1) answer = l;
    const std::string err = answer.is_object() ? answer.value("err", "") : "";
    EXPECT_TRUE(err.ends_with("was stopped because the application is closing.")) << answer.dump();
    if (!h.told.empty()) {
      EXPECT_EQ(err, h.told);
    }
    std::cout << h.name << ": the program exited " << took.count() << " ms after SIGTERM\n";
  }
}

}  // namespace
}  // namespace pelmor::test
