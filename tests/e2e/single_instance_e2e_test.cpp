// Two starts of the real program on one home: whatever session bus the environment gives or lacks (none,
// the user bus in the runtime folder, one named in the environment, none and an own bus that cannot
// start, none and a runtime folder with a long path), and whether the second comes at once, once the
// first shows its window, or while the first is stopped, one program is left with its window, and the
// other start hands over to it (or says it could not) and ends with status 0 before it opens the
// database. Once the program is closed, nothing that carries the home is left. A program that was
// killed holds up no later start.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_program.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/home_processes.hpp"
#include "support/session_bus.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

// OwnFails: none given, and a dbus-daemon on PATH that exits 1. LongRuntimeFolder: none given, and a
// runtime folder whose path leaves a socket in it no room (the daemon refuses 100 bytes or more).
// Both as a bare X session is, with accessibility on.
enum class Bus { None, RuntimeFolder, Environment, OwnFails, LongRuntimeFolder };
// FirstStopped: the second comes once the first shows its window, the first stopped (SIGSTOP).
enum class Second { AtOnce, OnceTheWindowShows, FirstStopped };

struct InstanceCase {
  const char* name;
  Bus bus;
  Second second;
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* HANDED_OVER = "Pelmor Studio is already running; its window was brought forward.";
constexpr const char* NOT_HANDED_OVER = "Pelmor Studio is already running; its window could not be brought forward.";

bool said(WindowProgram& program, const std::string& line) {
  const auto lines = program.plain_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool window_visible(WindowProgram& program) { return program.request({{"op", "state"}})["ok"]["visible"] == true; }

class OneProgramPerHome : public ::testing::TestWithParam<InstanceCase> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
    // Never the bus this test runs on: each row says which one the program finds.
    app.unset("DBUS_SESSION_BUS_ADDRESS");
    switch (GetParam().bus) {
      case Bus::None:
        break;
      case Bus::RuntimeFolder:
        bus.emplace(app.root(), "unix:path=" + (app.run_dir() / "bus").string());
        break;
      case Bus::Environment:
        bus.emplace(app.root(), "unix:tmpdir=" + app.root().string());
        app.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
        break;
      case Bus::OwnFails: {
        const fs::path bin = app.root() / "bin";
        fs::create_directories(bin);
        write_file(bin / "dbus-daemon", "#!/bin/sh\nexit 1\n");
        fs::permissions(bin / "dbus-daemon", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        app.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        break;
      }
      case Bus::LongRuntimeFolder: {
        const fs::path run = app.root() / ("run-" + std::string(70, 'r'));
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all);
        app.set("XDG_RUNTIME_DIR", run.string());
        break;
      }
    }
    if (GetParam().bus == Bus::OwnFails || GetParam().bus == Bus::LongRuntimeFolder) {
      app.unset("NO_AT_BRIDGE");
      app.unset("GTK_A11Y");
    }
  }

  // Whatever carries the home goes with the test.
  void TearDown() override { carrying.kill_all(); }

  WindowStart app;
  std::optional<TestSessionBus> bus;
  HomeProcesses carrying{app.home().home()};
};

TEST_P(OneProgramPerHome, OneProgramIsLeftAndTheOtherStartEndsWithZero) {
  const InstanceCase& c = GetParam();
  // Without a bus of its own the program answers on none: a second start cannot reach it.
  const bool reachable = c.bus != Bus::OwnFails && c.second != Second::FirstStopped;
  Program first(app, "first");
  if (c.second != Second::AtOnce) {
    ASSERT_TRUE(first.loaded());
    carrying.look();
  }
  if (c.second == Second::OnceTheWindowShows) {
    // Hidden, as a window can be: the second start must bring it back.
    ASSERT_EQ(first.page("await window.__PELMOR_IPC__.invoke('plugin:window|hide'); return 1;"), Json(1));
    ASSERT_TRUE(eventually([&] { return !window_visible(first); }, 10s));
  }
  if (c.second == Second::FirstStopped) first.send_signal(SIGSTOP);
  Program second(app, "second");
  carrying.look();

  // Either start may hold the home when both come at once; the other hands over and ends. A stopped
  // program is given up at the activation call's time limit, well before the 30 s a start waits for
  // one still starting.
  std::optional<int> first_end, second_end;
  ASSERT_TRUE(eventually(
      [&] {
        first_end = first.wait_exit(0s);
        second_end = second.wait_exit(0s);
        return first_end || second_end;
      },
      c.second == Second::FirstStopped ? 20s : 2 * E2E_DEADLINE, 100ms))
      << "both starts kept running";
  if (c.second == Second::FirstStopped) first.send_signal(SIGCONT);
  ASSERT_FALSE(first_end && second_end) << "no program was left";
  Program& left = first_end ? second : first;
  Program& ended = first_end ? first : second;
  if (c.second != Second::AtOnce) {
    ASSERT_EQ(&ended, &second) << "the running program ended";
  }

  EXPECT_EQ(ended.wait_exit(0s), std::optional<int>(0));
  EXPECT_TRUE(said(ended, reachable ? HANDED_OVER : NOT_HANDED_OVER));
  EXPECT_FALSE(said(ended, "Database initialized successfully")) << "the start that handed over opened the database";
  EXPECT_TRUE(left.loaded());
  EXPECT_TRUE(eventually([&] { return window_visible(left); }, 10s)) << "the window was not brought forward";
  const int running = (first.wait_exit(0s) ? 0 : 1) + (second.wait_exit(0s) ? 0 : 1);
  EXPECT_EQ(running, 1);

  // Closed, the program takes everything that carries its home with it.
  carrying.look();
  left.request({{"op", "close"}});
  ASSERT_EQ(left.wait_exit(E2E_DEADLINE), std::optional<int>(0)) << "the program did not end when closed";
  // The test's own bus (started in this home) is not the program's to end.
  bus.reset();
  std::vector<HomeProcess> after;
  EXPECT_TRUE(eventually([&] { return (after = carrying.look()).empty(); }, 10s, 100ms))
      << "still there after the program ended:" << HomeProcesses::listed(after);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, OneProgramPerHome,
    ::testing::Values(InstanceCase{"NoBusAtOnce", Bus::None, Second::AtOnce},
                      InstanceCase{"NoBusLater", Bus::None, Second::OnceTheWindowShows},
                      InstanceCase{"RuntimeFolderBusAtOnce", Bus::RuntimeFolder, Second::AtOnce},
                      InstanceCase{"RuntimeFolderBusLater", Bus::RuntimeFolder, Second::OnceTheWindowShows},
                      InstanceCase{"EnvironmentBusAtOnce", Bus::Environment, Second::AtOnce},
                      InstanceCase{"EnvironmentBusLater", Bus::Environment, Second::OnceTheWindowShows},
                      InstanceCase{"OwnBusFailsAtOnce", Bus::OwnFails, Second::AtOnce},
                      InstanceCase{"LongRuntimeFolderAtOnce", Bus::LongRuntimeFolder, Second::AtOnce},
                      InstanceCase{"NoBusFirstStopped", Bus::None, Second::FirstStopped}),
    [](const auto& info) { return std::string(info.param.name); });

// A program killed on a bare X session leaves its lock file behind: the next start is the program.
TEST(OneProgramPerHomeAfterACrash, AStartAfterTheProgramWasKilledOpensItsWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the test runs under xvfb-run)";
  WindowStart app;
  app.unset("DBUS_SESSION_BUS_ADDRESS");
  Program first(app, "first");
  ASSERT_TRUE(first.loaded());
  first.send_signal(SIGKILL);
  ASSERT_EQ(first.wait_exit(E2E_DEADLINE), std::optional<int>(-1));

  Program next(app, "next");
  EXPECT_TRUE(next.loaded()) << "the start after the crash showed no window";
  EXPECT_EQ(next.wait_exit(0s), std::nullopt) << "the start after the crash ended";
  EXPECT_FALSE(said(next, HANDED_OVER));
}

}  // namespace
}  // namespace pelmor::test
