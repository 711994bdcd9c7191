// The lock that keeps one program per home and mode, without a window: what a start does with the lock
// file a running program holds or a killed one left, which bus addresses a start will connect to, and
// the hand-over to a program on a session bus of the test's own.
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/file.h>

#include "base/unique_fd.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/session_bus.hpp"
#include "support/temp_home.hpp"

namespace pelmor::shell {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

fs::path lock_file(const TempHome& home, bool kiosk) {
  return home.app_data() / (kiosk ? "instance-kiosk.lock" : "instance-desktop.lock");
}

// The lock as a running program holds it, with what it wrote.
UniqueFd hold(const fs::path& file, const std::string& text) {
  test::write_file(file, text);
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

bool held_elsewhere(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

TEST(SingleInstanceLock, AStartTakesTheLockUnlessARunningProgramHoldsIt) {
  const std::string marker_name = "command-ran";
  struct Case {
    const char* what;
    bool kiosk;
    std::optional<bool> holder_kiosk;  // a running program of this mode holds its lock; none: no holder
    std::string text;                  // in the lock file
    bool runs;                         // this start is the program
  };
  const Case cases[] = {
      {"a first start", false, std::nullopt, "", true},
      // A killed program's lock went with it; what it wrote says nothing.
      {"a file a killed program left", false, std::nullopt, "unix:path=/nonexistent/bus\n", true},
      {"a kiosk beside a desktop program", true, false, "\n", true},
      {"a desktop start beside a kiosk", false, true, "\n", true},
      // The holder answers on no bus: the start ends at once, the window not brought forward.
      {"a holder on no bus", false, false, "\n", false},
      {"a holder in kiosk mode on no bus", true, true, "\n", false},
      // Never connected to: a command to run, or an address off this machine.
      {"a holder that wrote a command", false, false, "unixexec:path=/bin/sh,argv1=-c,argv2=touch%20MARKER\n", false},
      {"a holder that wrote a network address", false, false, "tcp:host=127.0.0.1,port=9\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempHome home;
    const fs::path marker = home.root() / marker_name;
    std::string text = c.text;
    if (const auto at = text.find("MARKER"); at != std::string::npos) text.replace(at, 6, marker.string());
    UniqueFd holder;
    if (c.holder_kiosk) {
      holder = hold(lock_file(home, *c.holder_kiosk), text);
    } else if (!text.empty()) {
      test::write_file(lock_file(home, c.kiosk), text);
    }

    SingleInstance start(c.kiosk);
    EXPECT_EQ(start.remote(), !c.runs);
    EXPECT_FALSE(start.brought_forward());
    EXPECT_FALSE(fs::exists(marker)) << "the start ran the command it read";
    if (!c.runs) continue;
    // Taken, and what an earlier holder wrote is gone.
    EXPECT_TRUE(held_elsewhere(lock_file(home, c.kiosk)));
    EXPECT_EQ(test::read_file(lock_file(home, c.kiosk)), "");
    start.release();
    EXPECT_FALSE(held_elsewhere(lock_file(home, c.kiosk))) << "the lock outlived its release";
  }
}

TEST(SingleInstanceLock, OnlyLocalSocketAddressesAreReachable) {
  struct Case {
    const char* address;
    bool reachable;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", true},
      {"unix:abstract=/tmp/dbus-Xa1,guid=0123456789abcdef0123456789abcdef", true},
      {"unix:path=/tmp/a;unix:path=/tmp/b", true},
      {"unixexec:path=/bin/sh,argv1=-c,argv2=true", false},
      {"tcp:host=127.0.0.1,port=9", false},
      {"nonce-tcp:host=127.0.0.1,port=9,noncefile=/tmp/n", false},
      {"unix:path=/tmp/a;tcp:host=example.com,port=9", false},
      {"autolaunch:", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reachable_bus_address(c.address), c.reachable) << c.address;
}

// The program registered on a bus of the test's own writes its address into the lock file; a second
// start reaches it there, has its window brought forward (once the program's loop runs) and ends.
TEST(SingleInstanceLock, ASecondStartReachesTheProgramOnTheBusItWrote) {
  const TempHome home;
  const test::TestSessionBus bus(home.root(), "unix:tmpdir=" + home.root().string());
  test::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  SingleInstance program(false);
  ASSERT_FALSE(program.remote());
  program.register_application();
  ASSERT_FALSE(program.remote());
  ASSERT_NE(program.application(), nullptr);
  // The process's shared connection is on a bus that ends with this test, which must not end the tests.
  g_dbus_connection_set_exit_on_close(g_application_get_dbus_connection(program.application()), FALSE);
  EXPECT_EQ(test::read_file(lock_file(home, false)), bus.address() + "\n");
  int presented = 0;
  program.on_activate([&] { ++presented; });

  // The second start knows no bus of its own: the lock file names the program's.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  std::atomic<bool> done = false;
  std::optional<bool> remote, forward;
  std::thread second([&] {
    const SingleInstance start(false);
    remote = start.remote();
    forward = start.brought_forward();
    done = true;
  });
  // The program's loop, until the second start has its answer (which it has within its own wait);
  // a timer wakes it to look.
  const guint wake = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  second.join();
  EXPECT_EQ(remote, true);
  EXPECT_EQ(forward, true);
  EXPECT_EQ(presented, 1);

  // Released: the next start is the program, and finds nothing written.
  program.release();
  EXPECT_EQ(test::read_file(lock_file(home, false)), "");
  const SingleInstance next(false);
  EXPECT_FALSE(next.remote());
}

}  // namespace
}  // namespace pelmor::shell
