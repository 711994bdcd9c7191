// The kiosk's own helpers, hanging: the battery reader of the discovery replies and the untorque
// utility. Each fake starts a child and never answers; at its limit the whole tree is ended and the
// error names the helper and how long it had.
#include <fstream>

#include <gtest/gtest.h>

#include "command/app_context.hpp"
#include "kiosk/kiosk_fixture.hpp"
#include "modules/kiosk/services/battery_service.hpp"
#include "modules/kiosk/services/torque_service.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/proc_alive.hpp"

namespace pelmor::test {
namespace {

using namespace std::chrono_literals;

class KioskHangingHelpers : public ::testing::Test {
 protected:
  fs::path pids() const { return sandbox.home.root() / "pids"; }
  std::string hang() const {
    return "#!/bin/sh\nsleep 600 &\necho $$ $! >> '" + pids().string() + "'\nwhile :; do wait; done\n";
  }
  std::vector<long> noted() const {
    std::vector<long> out;
    std::ifstream in(pids());
    for (long pid; in >> pid;) out.push_back(pid);
    return out;
  }
  void expect_tree_ended() const {
    const auto left = noted();
    ASSERT_EQ(left.size(), 2u) << "the fake never started";
    EXPECT_TRUE(eventually([&] { return !pid_alive(left[0]) && !pid_alive(left[1]); }))
        << "the helper's tree outlived its limit";
  }
  void TearDown() override {
    for (long pid : noted())
      if (pid_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  KioskSandbox sandbox;
};

TEST_F(KioskHangingHelpers, TheBatteryReaderWithNoReadingYet) {
  EnvGuard env;
  env.set("TANDRELL_PROJECT_ROOT", sandbox.project().string());
  KioskSandbox::write_program(sandbox.scripts() / "tandrell-battery", hang());
  kiosk::BatteryCache cache;
  const auto r = kiosk::read_battery_data(directory::BaseDir(), cache, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The battery reader (tandrell-battery) did not answer within 0.5 seconds and was stopped.");
  expect_tree_ended();
}

TEST_F(KioskHangingHelpers, TheUntorqueUtility) {
  const fs::path tool = sandbox.home.root() / "untorque";
  KioskSandbox::write_program(tool, hang());
  AppContext app(true, std::make_shared<NullEventSink>(), 1);
  const runs::PythonCommandEnvironment env{tool.string(), sandbox.home.root().string(), current_environment()};
  const auto r = kiosk::run_untorque_utility(app, "tandrell", env, {}, 1500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The untorque utility did not answer within 1.5 seconds and was stopped.");
  expect_tree_ended();
}

}  // namespace
}  // namespace pelmor::test
