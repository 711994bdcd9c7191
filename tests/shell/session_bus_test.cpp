// A session bus of the program's own, a real dbus-daemon: it names itself in DBUS_SESSION_BUS_ADDRESS
// while it runs, and its end gives the variable back as it was, so a program started after (a restart)
// finds its session bus as this one did.
#include "shell/session_bus.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::shell {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> address_variable() {
  const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(OwnSessionBus, ItsEndGivesTheAddressBackAsItWas) {
  const std::optional<std::string> befores[] = {std::nullopt, std::string()};
  for (const auto& before : befores) {
    SCOPED_TRACE(before ? "set empty" : "unset");
    const test::TempHome home;
    test::EnvGuard env;
    const fs::path run = home.root() / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", run.string());
    if (before)
      env.set("DBUS_SESSION_BUS_ADDRESS", *before);
    else
      env.unset("DBUS_SESSION_BUS_ADDRESS");

    auto bus = OwnSessionBus::start();
    ASSERT_TRUE(bus) << bus.error();
    const auto running = address_variable();
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->starts_with("unix:path=" + (run / "pelmor-studio").string())) << *running;
    (*bus)->end();
    EXPECT_EQ(address_variable(), before);
    // Ended once: a second end changes nothing.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere");
    (*bus)->end();
    EXPECT_EQ(address_variable(), std::optional<std::string>("unix:path=/elsewhere"));
  }
}

}  // namespace
}  // namespace pelmor::shell
