// A session bus of the program's own, a real dbus-daemon: it names itself in DBUS_SESSION_BUS_ADDRESS
// while it runs, and its end gives the variable back as it was, so a program started after (a restart)
// finds its session bus as this one did. Its socket's path is short whatever the runtime folder's is.
// When none can start, the program runs on no bus, with nothing left to autolaunch one.
#include "shell/session_bus.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::shell {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A runtime folder with a path of about `length` characters, the user's alone.
fs::path runtime_folder(const test::TempHome& home, std::size_t length) {
  fs::path run = home.root() / "run";
  const std::size_t root = run.string().size() + 1;
  if (length > root) run /= std::string(length - root, 'r');
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  return run;
}

TEST(OwnSessionBus, ItsEndGivesTheAddressBackAsItWas) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::size_t runtime_length;
  };
  // The daemon refuses a socket path of 100 characters or more: one in the runtime folder would fail
  // with the longer one.
  const Case cases[] = {
      {"unset", std::nullopt, 20}, {"set empty", std::string(), 20}, {"a long runtime folder", std::nullopt, 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempHome home;
    test::EnvGuard env;
    env.set("XDG_RUNTIME_DIR", runtime_folder(home, c.runtime_length).string());
    if (c.before)
      env.set("DBUS_SESSION_BUS_ADDRESS", *c.before);
    else
      env.unset("DBUS_SESSION_BUS_ADDRESS");

    auto bus = OwnSessionBus::start();
    ASSERT_TRUE(bus) << bus.error();
    const auto running = variable("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, (*bus)->address());
    ASSERT_TRUE(running->starts_with("unix:path=/tmp/")) << *running;
    const fs::path socket = running->substr(std::string("unix:path=").size());
    EXPECT_LT(socket.string().size(), 64U) << socket;
    // Its folder is this process's own, and no one else's to enter.
    struct stat st {};
    ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    (*bus)->end();
    EXPECT_EQ(variable("DBUS_SESSION_BUS_ADDRESS"), c.before);
    EXPECT_FALSE(fs::exists(socket.parent_path())) << "its folder outlived it";
    // Ended once: a second end changes nothing.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere");
    (*bus)->end();
    EXPECT_EQ(variable("DBUS_SESSION_BUS_ADDRESS"), std::optional<std::string>("unix:path=/elsewhere"));
  }
}

// A folder a killed program left is gone with the next start; a live process's stays.
TEST(OwnSessionBus, AStartRemovesTheFoldersOfKilledPrograms) {
  const test::TempHome home;
  test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", runtime_folder(home, 20).string());
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  // The largest pid the system hands out and then some: no process has it.
  const fs::path dead = fmt::format("/tmp/pelmor-socket-{}-Ab12Cd", 1 << 30);
  const fs::path live = fmt::format("/tmp/pelmor-socket-{}-Ab12Cd", ::getppid());
  for (const auto& dir : {dead, live}) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
  }
  // The socket the killed program's daemon left.
  const int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string socket = (dead / "bus").string();
  socket.copy(at.sun_path, sizeof at.sun_path - 1);
  ASSERT_EQ(::bind(left, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ::close(left);
  auto bus = OwnSessionBus::start();
  ASSERT_TRUE(bus) << bus.error();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  (*bus)->end();
  std::error_code ec;
  fs::remove_all(dead, ec);
  fs::remove_all(live, ec);
}

// Another local user who made the program's private folder first (its name is known) does not turn the
// bus off: the socket's folder is made new, and that folder is never used.
TEST(OwnSessionBus, APrivateFolderAnotherUserMadeDoesNotTurnItOff) {
  const test::TempHome home;
  test::EnvGuard env;
  const fs::path run = runtime_folder(home, 20);
  env.set("XDG_RUNTIME_DIR", run.string());
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  const fs::path taken = run / "pelmor-studio";
  fs::create_directory(taken);
  fs::permissions(taken, fs::perms::owner_all);
  // Another user's: only root can hand a folder to one.
  if (::chown(taken.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "no other user to give the folder to (not root)";

  auto bus = OwnSessionBus::start();
  ASSERT_TRUE(bus) << bus.error();
  EXPECT_EQ((*bus)->address().find(taken.string()), std::string::npos) << (*bus)->address();
  (*bus)->end();
}

// A dbus-daemon that cannot start: no bus, and nothing that would autolaunch one through the display
// (an address GIO and libdbus refuse, the accessibility bridge off); its end gives both back.
TEST(OwnSessionBus, WhenItCannotStartNothingIsLeftToAutolaunchOne) {
  const test::TempHome home;
  test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", runtime_folder(home, 20).string());
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.unset("NO_AT_BRIDGE");
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  test::write_file(bin / "dbus-daemon", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "dbus-daemon", fs::perms::owner_all);
  env.set("PATH", bin.string() + ":" + variable("PATH").value_or("/usr/bin:/bin"));

  auto bus = own_session_bus_if_none_given();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->address(), "");
  EXPECT_EQ(variable("DBUS_SESSION_BUS_ADDRESS"), std::optional<std::string>("disabled:"));
  EXPECT_EQ(variable("NO_AT_BRIDGE"), std::optional<std::string>("1"));
  // No folder of it is left under /tmp.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec))
    EXPECT_FALSE(e.path().filename().string().starts_with(fmt::format("pelmor-socket-{}-", ::getpid()))) << e.path();
  bus.reset();
  EXPECT_EQ(variable("DBUS_SESSION_BUS_ADDRESS"), std::nullopt);
  EXPECT_EQ(variable("NO_AT_BRIDGE"), std::nullopt);
}

}  // namespace
}  // namespace pelmor::shell
