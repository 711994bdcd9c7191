// The lock that keeps one program per home and mode, without a window: what a start does with the lock
// file a running program holds or a killed one left, which bus addresses a start will connect to, and
// the hand-over to a program on a session bus of the test's own.
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/unique_fd.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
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

// Only this user can put something else at the lock's name (the data folder is theirs): it is moved
// aside, kept, and a lock file made anew, so the lock still keeps one program per home, a second start
// is not held up, and no other file is truncated through a second name of it.
TEST(SingleInstanceLock, WhatIsNoLockFileAtItsNameIsSetAsideAndTheLockMadeAnew) {
  enum class Plant { Folder, Link, DanglingLink, Fifo, SecondName };
  struct Case {
    const char* what;
    Plant plant;
  };
  const Case cases[] = {{"a folder", Plant::Folder},
                        {"a link to a file of the user's", Plant::Link},
                        {"a link to nothing", Plant::DanglingLink},
                        {"a FIFO", Plant::Fifo},
                        {"a second name of a file of the user's", Plant::SecondName}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempHome home;
    test::EnvGuard env;
    // No bus: the program writes that it answers on none.
    env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    const fs::path lock = lock_file(home, false);
    fs::create_directories(lock.parent_path());
    const fs::path precious = home.root() / "precious.txt";
    test::write_file(precious, "kept\n");
    switch (c.plant) {
      case Plant::Folder:
        fs::create_directory(lock);
        test::write_file(lock / "inside", "kept\n");
        break;
      case Plant::Link:
        fs::create_symlink(precious, lock);
        break;
      case Plant::DanglingLink:
        fs::create_symlink(home.root() / "nowhere", lock);
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
        break;
      case Plant::SecondName:
        fs::create_hard_link(precious, lock);
        break;
    }

    SingleInstance first(false);
    EXPECT_FALSE(first.remote());
    // Anything else at the name is not looked at further (a FIFO would hold a read up).
    const bool made_anew = fs::symlink_status(lock).type() == fs::file_type::regular;
    EXPECT_TRUE(made_anew) << "no lock file at its name";
    if (!made_anew) continue;
    EXPECT_EQ(fs::hard_link_count(lock), 1U);
    EXPECT_TRUE(held_elsewhere(lock)) << "the start runs without the lock";
    first.register_application();
    EXPECT_FALSE(first.remote());
    // A second start finds the program at once and ends.
    const SingleInstance second(false);
    EXPECT_TRUE(second.remote()) << "two programs on one home";
    EXPECT_FALSE(second.brought_forward());

    // What stood there is kept under a name of its own, and nothing it pointed to was touched.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(lock.parent_path()))
      if (e.path().filename().string().starts_with(lock.filename().string() + ".set-aside-")) aside.push_back(e.path());
    EXPECT_EQ(test::read_file(precious), "kept\n");
    ASSERT_EQ(aside.size(), 1U);
    const auto type = fs::symlink_status(aside[0]).type();
    switch (c.plant) {
      case Plant::Folder:
        EXPECT_EQ(test::read_file(aside[0] / "inside"), "kept\n");
        break;
      case Plant::Link:
      case Plant::DanglingLink:
        EXPECT_EQ(type, fs::file_type::symlink);
        break;
      case Plant::Fifo:
        EXPECT_EQ(type, fs::file_type::fifo);
        break;
      case Plant::SecondName:
        EXPECT_TRUE(fs::equivalent(aside[0], precious));
        break;
    }
    first.release();
    EXPECT_FALSE(held_elsewhere(lock));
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

// The program registered on a bus of the test's own writes its address into the lock file once its
// loop runs; a second start reaches it there, has its window brought forward (once the program's loop runs) and ends. A
// program that holds its name and never answers (stopped, its loop hung) is given up at the activation
// call's time limit, not after the whole wait for a program still starting.
TEST(SingleInstanceLock, ASecondStartReachesTheProgramOnTheBusItWrote) {
  struct Case {
    const char* what;
    bool loop_runs;
  };
  const Case cases[] = {{"a running program", true}, {"a stopped program", false}};
  // One bus for all: the process's shared connection to it outlives each program.
  const TempHome bus_home;
  const test::TestSessionBus bus(bus_home.root(), "unix:tmpdir=" + bus_home.root().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempHome home;
    test::EnvGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    SingleInstance program(false);
    ASSERT_FALSE(program.remote());
    program.register_application();
    ASSERT_FALSE(program.remote());
    ASSERT_NE(program.application(), nullptr);
    // The process's shared connection is on a bus that ends with this test, which must not end the tests.
    g_dbus_connection_set_exit_on_close(g_application_get_dbus_connection(program.application()), FALSE);
    // Written once its loop runs: a start that came before would wait for a program still starting.
    EXPECT_EQ(test::read_file(lock_file(home, false)), "");
    EXPECT_TRUE(test::eventually([&] {
      g_main_context_iteration(nullptr, FALSE);
      return test::read_file(lock_file(home, false)) == bus.address() + "\n";
    }));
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
    if (c.loop_runs) {
      // The program's loop, until the second start has its answer (which it has within its own wait);
      // a timer wakes it to look.
      const guint wake = g_timeout_add(
          20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
      while (!done) g_main_context_iteration(nullptr, TRUE);
      g_source_remove(wake);
    } else {
      // Well before the 30 s a start waits for a program still starting.
      EXPECT_TRUE(test::eventually([&] { return done.load(); }, std::chrono::seconds(20)))
          << "the second start waited on a program that never answers";
    }
    second.join();
    EXPECT_EQ(remote, true);
    EXPECT_EQ(forward, c.loop_runs);
    EXPECT_EQ(presented, c.loop_runs ? 1 : 0);
    program.on_activate(nullptr);

    // Released: the next start is the program, and finds nothing written.
    program.release();
    EXPECT_EQ(test::read_file(lock_file(home, false)), "");
    const SingleInstance next(false);
    EXPECT_FALSE(next.remote());
  }
}

}  // namespace
}  // namespace pelmor::shell
