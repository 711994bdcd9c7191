// The program as one instance per user and mode, on a session bus of the test's own; a start given no
// session bus, on one of its own that ends with it; and the question asked when the window is closed during
// runtime setup.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/dispatch_harness.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/home_processes.hpp"
#include "support/loopback_server.hpp"
#include "support/network_guard.hpp"
#include "support/proc_alive.hpp"
#include "support/session_bus.hpp"
#include "support/window_program.hpp"
#include "support/window_start.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// On the session bus the test gives (none inherited), and with no runtime folder.
WindowProgram::Start instance_start(WindowStart& start, const std::string& name, const WindowProgram::Env& extra = {}) {
  start.unset("DBUS_SESSION_BUS_ADDRESS");
  start.unset("XDG_RUNTIME_DIR");
  for (const auto& [k, v] : extra) start.set(k, v);
  return start.start(PELMOR_AUTOMATION_PROGRAM, name);
}

// A page function body's value in "main"; null when it failed.
Json page_value(WindowProgram& program, const std::string& body) {
  return program.eval_reply(body).value("ok", Json());
}

bool any_app_page(const std::string& uri) { return uri.starts_with("pelmor://localhost/"); }

TEST(SingleInstance, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  WindowStart start;
  const TempHome& home = start.home();
  const TestSessionBus bus(home.root(), "unix:tmpdir=" + home.root().string());
  const WindowProgram::Env on_bus = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  WindowProgram first(instance_start(start, "first", on_bus));
  ASSERT_TRUE(first.wait_load("main", any_app_page));

  // Hidden, as a window can be; a second start must show it again rather than open another.
  ASSERT_EQ(page_value(first, "await window.__PELMOR_IPC__.invoke('plugin:window|hide'); return 1;"), Json(1));
  ASSERT_TRUE(eventually([&] { return first.request({{"op", "state"}})["ok"]["visible"] == false; }, 10s));

  // Twice: the running program answers every later start, not just the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    WindowProgram second(instance_start(start, "second", on_bus));
    const auto code = second.wait_exit(20s);
    ASSERT_TRUE(code.has_value()) << "the second start kept running";
    EXPECT_EQ(*code, 0);
    bool said = false;
    for (const auto& l : second.plain_lines()) said |= l.find("already running") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_TRUE(eventually([&] { return first.request({{"op", "state"}})["ok"]["visible"] == true; }, 10s));
    ASSERT_EQ(page_value(first, "await window.__PELMOR_IPC__.invoke('plugin:window|hide'); return 1;"), Json(1));
    ASSERT_TRUE(eventually([&] { return first.request({{"op", "state"}})["ok"]["visible"] == false; }, 10s));
  }
  // The first program still answers and its database is its own.
  EXPECT_EQ(page_value(first, "return await window.__PELMOR_IPC__.invoke('plugin:app|version');"), Json("0.1.4"));
}

// A tool's standard output, empty when it failed.
std::string tool_output(const std::string& program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  const auto r = run_command(o, std::chrono::milliseconds(10000));
  return r && r->status.success() ? r->stdout_bytes : std::string();
}

// The application names the accessibility registry of the test's display lists (the bus it is on is
// named by the screen's AT_SPI_BUS property).
std::vector<std::string> accessible_applications() {
  std::smatch m;
  const std::string property = tool_output("xprop", {"-root", "AT_SPI_BUS"});
  if (!std::regex_search(property, m, std::regex("= \"([^\"]+)\""))) return {};
  const std::string bus = m[1];
  const std::string children =
      tool_output("gdbus", {"call", "--address", bus, "--dest", "org.a11y.atspi.Registry", "--object-path",
                            "/org/a11y/atspi/accessible/root", "--method", "org.a11y.atspi.Accessible.GetChildren"});
  std::vector<std::string> names;
  const std::regex peer("'(:[0-9.]+)'");
  for (auto it = std::sregex_iterator(children.begin(), children.end(), peer); it != std::sregex_iterator(); ++it) {
    const std::string name = tool_output(
        "gdbus", {"call", "--address", bus, "--dest", (*it)[1], "--object-path", "/org/a11y/atspi/accessible/root",
                  "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible", "Name"});
    if (std::regex_search(name, m, std::regex("<'([^']*)'>"))) names.push_back(m[1]);
  }
  return names;
}

// A bare X session: no session bus named, none in the runtime folder, accessibility on (its bridge is
// what asks for a bus as the window opens).
TEST(OwnSessionBus, AStartGivenNoBusRunsOneThatEndsWithIt) {
  WindowStart start;
  start.unset("DBUS_SESSION_BUS_ADDRESS");
  start.unset("NO_AT_BRIDGE");
  start.unset("GTK_A11Y");
  HomeProcesses carrying(start.home().home());
  {
    WindowProgram app(start.start(PELMOR_AUTOMATION_PROGRAM, "app"));
    ASSERT_TRUE(app.wait_load("main", any_app_page));
    const auto running = carrying.look();
    EXPECT_TRUE(std::any_of(running.begin(), running.end(), [](const auto& p) {
      return p.command.find("dbus-daemon --session") != std::string::npos;
    })) << HomeProcesses::listed(running);
    if (fs::exists("/usr/libexec/at-spi-bus-launcher")) {
      std::vector<std::string> names;
      EXPECT_TRUE(eventually(
          [&] {
            names = accessible_applications();
            return std::find(names.begin(), names.end(), "pelmor-studio") != names.end();
          },
          30s, 200ms))
          << "accessible applications: " << testing::PrintToString(names);
    }
    app.request({{"op", "close"}});
    const auto code = app.wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << "the program kept running after its window closed";
    EXPECT_EQ(*code, 0);
  }
  std::vector<HomeProcess> left;
  EXPECT_TRUE(eventually([&] { return (left = carrying.look()).empty(); }, 10s))
      << "still running after the program ended:" << HomeProcesses::listed(left);
  // What a failing start left behind goes with the test.
  carrying.kill_all();
}

// A runtime already extracted and a uv whose package step waits (bounded) for a gate file: the
// setup sits in its longest step until the test lets it go.
struct HeldSetup {
  explicit HeldSetup(const TempHome& home) : home(home) {
    fs::create_directories(home.app_data() / "modules/lerobot-pelmor");
    write_file(home.app_data() / "modules/lerobot-pelmor/pyproject.toml", "[project]\nname = \"x\"\n");
    const fs::path uv = home.app_data() / "bin/uv";
    write_file(uv,
               "#!/bin/sh\n"
               "echo \"$$ $*\" >> \"$FAKE_UV_LOG\"\n"
               "case \"$1\" in\n"
               "  --version) echo uv 0.0.0-fake; exit 0 ;;\n"
               "  venv) mkdir -p .venv/bin; printf '#!/bin/sh\\nexit 0\\n' > .venv/bin/python;"
               " chmod +x .venv/bin/python; exit 0 ;;\n"
               "  pip) i=0; while [ ! -f \"$PIP_GATE\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;"
               " exit 0 ;;\n"
               "esac\nexit 0\n");
    ::chmod(uv.c_str(), 0755);
  }
  ~HeldSetup() { write_file(gate, "open"); }
  WindowProgram::Env env() const { return {{"FAKE_UV_LOG", log.string()}, {"PIP_GATE", gate.string()}}; }
  // The pid of the package step's uv once it runs, else 0.
  long pip_pid() const {
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);)
      if (line.find(" pip ") != std::string::npos) return std::stol(line);
    return 0;
  }

  const TempHome& home;
  fs::path log = home.root() / "uv.log";
  fs::path gate = home.root() / "gate";
};

TEST(CloseDuringSetup, AsksFirstAndGoingOnEndsTheOperation) {
  WindowStart start;
  const TempHome& home = start.home();
  HeldSetup held(home);
  WindowProgram app(instance_start(start, "app", held.env()));
  ASSERT_TRUE(app.wait_load("main", any_app_page));

  ASSERT_EQ(page_value(app,
                       "await window.__PELMOR_IPC__.invoke('desktop_setup_start', {action: 'repair', force: "
                       "false}); return 1;"),
            Json(1));
  ASSERT_TRUE(eventually([&] { return held.pip_pid() != 0; }, 30s));
  const long pip = held.pip_pid();

  // "Keep open": the window stays and the setup goes on.
  EXPECT_EQ(app.request({{"op", "close"}})["ok"]["open"], true);
  Json dialogs;
  ASSERT_TRUE(eventually(
      [&] {
        dialogs = app.request({{"op", "dialogs"}})["ok"];
        return dialogs.is_array() && dialogs.size() == 1;
      },
      10s))
      << dialogs.dump();
  EXPECT_EQ(dialogs[0]["text"], "Runtime setup is still running");
  EXPECT_NE(dialogs[0]["secondary"].get<std::string>().find("stops the setup"), std::string::npos);
  ASSERT_TRUE(app.request({{"op", "dialog_respond"}, {"answer", "cancel"}}).contains("ok"));
  EXPECT_TRUE(eventually([&] { return app.request({{"op", "dialogs"}})["ok"] == Json::array(); }, 10s));
  EXPECT_EQ(app.request({{"op", "state"}})["ok"]["visible"], true);
  EXPECT_TRUE(pid_alive(pip));
  EXPECT_EQ(page_value(app, "return (await window.__PELMOR_IPC__.invoke('desktop_setup_progress')).running;"),
            Json(true));

  // Going on: the program ends now, and the package step with it.
  app.request({{"op", "close"}});
  ASSERT_TRUE(eventually([&] { return app.request({{"op", "dialogs"}})["ok"].size() == 1; }, 10s));
  app.request({{"op", "dialog_respond"}, {"answer", "accept"}});
  const auto code = app.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << "the program kept running after the answer";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(eventually([&] { return !pid_alive(pip); }, 10s));

  // The next check reports the setup unfinished.
  HarnessOptions o;
  o.env = {{"HOME", home.home().string()},
           {"XDG_DATA_HOME", home.data_home().string()},
           {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  auto r = run_dispatch({R"({"id":1,"cmd":"setup_check","args":{}})"}, o);
  EXPECT_EQ(r.answer(1)["ok"]["installed"], false) << r.stderr_text;
}

}  // namespace
}  // namespace pelmor::test
