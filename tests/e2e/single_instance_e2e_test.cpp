// Two starts of the real program on one home: whatever session bus the environment gives or lacks (none,
// the user bus in the runtime folder, one named in the environment), and whether the second comes at once
// or once the first shows its window, one program is left with its window, and the other start hands
// over to it and ends with status 0 before it opens the database. A program that was killed holds up
// no later start.
#include <signal.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_program.hpp"
#include "support/eventually.hpp"
#include "support/session_bus.hpp"

namespace pelmor::test {
namespace {

enum class Bus { None, RuntimeFolder, Environment };
enum class Second { AtOnce, OnceTheWindowShows };

struct InstanceCase {
  const char* name;
  Bus bus;
  Second second;
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* HANDED_OVER = "Pelmor Studio is already running; its window was brought forward.";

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
    }
  }

  WindowStart app;
  std::optional<TestSessionBus> bus;
};

TEST_P(OneProgramPerHome, OneProgramIsLeftAndTheOtherStartEndsWithZero) {
  const InstanceCase& c = GetParam();
  Program first(app, "first");
  if (c.second == Second::OnceTheWindowShows) {
    ASSERT_TRUE(first.loaded());
    // Hidden, as a window can be: the second start must bring it back.
    ASSERT_EQ(first.page("await window.__PELMOR_IPC__.invoke('plugin:window|hide'); return 1;"), Json(1));
    ASSERT_TRUE(eventually([&] { return !window_visible(first); }, 10s));
  }
  Program second(app, "second");

  // Either start may hold the home when both come at once; the other hands over and ends.
  std::optional<int> first_end, second_end;
  ASSERT_TRUE(eventually(
      [&] {
        first_end = first.wait_exit(0s);
        second_end = second.wait_exit(0s);
        return first_end || second_end;
      },
      2 * E2E_DEADLINE, 100ms))
      << "both starts kept running";
  ASSERT_FALSE(first_end && second_end) << "no program was left";
  Program& left = first_end ? second : first;
  Program& ended = first_end ? first : second;
  if (c.second == Second::OnceTheWindowShows) {
    ASSERT_EQ(&ended, &second) << "the running program ended";
  }

  EXPECT_EQ(ended.wait_exit(0s), std::optional<int>(0));
  EXPECT_TRUE(said(ended, HANDED_OVER));
  EXPECT_FALSE(said(ended, "Database initialized successfully")) << "the start that handed over opened the database";
  EXPECT_TRUE(left.loaded());
  EXPECT_TRUE(eventually([&] { return window_visible(left); }, 10s)) << "the window was not brought forward";
  const int running = (first.wait_exit(0s) ? 0 : 1) + (second.wait_exit(0s) ? 0 : 1);
  EXPECT_EQ(running, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, OneProgramPerHome,
    ::testing::Values(InstanceCase{"NoBusAtOnce", Bus::None, Second::AtOnce},
                      InstanceCase{"NoBusLater", Bus::None, Second::OnceTheWindowShows},
                      InstanceCase{"RuntimeFolderBusAtOnce", Bus::RuntimeFolder, Second::AtOnce},
                      InstanceCase{"RuntimeFolderBusLater", Bus::RuntimeFolder, Second::OnceTheWindowShows},
                      InstanceCase{"EnvironmentBusAtOnce", Bus::Environment, Second::AtOnce},
                      InstanceCase{"EnvironmentBusLater", Bus::Environment, Second::OnceTheWindowShows}),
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
