// The two battery readers of the robot's screen (the kiosk's, for discovery replies and
// get_battery_data, and the system information's, for the top bar and Home) run one battery program
// between them: a reader that comes while the other's run is under way takes that run's reading.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/kiosk/services/battery_service.hpp"
#include "modules/settings/services/system_info.hpp"
#include "services/hand_offs/battery_program.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"

namespace pelmor::test {
namespace {

using namespace std::chrono_literals;

std::size_t lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(BatteryReaders, OneProgramRunsForBoth) {
  KioskSandbox sandbox;
  EnvGuard env;
  env.set("TANDRELL_PROJECT_ROOT", sandbox.project().string());
  const fs::path dir = sandbox.home.root();
  const fs::path gate = dir / "gate";
  // Notes each run, and an overlap when another run holds the lock; waits for the gate to answer.
  KioskSandbox::write_program(sandbox.scripts() / "tandrell-battery",
                              "#!/bin/sh\nmkdir '" + (dir / "lock").string() + "' 2>/dev/null || echo x >> '" +
                                  (dir / "overlaps").string() + "'\necho run >> '" + (dir / "runs").string() +
                                  "'\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\nrmdir '" +
                                  (dir / "lock").string() +
                                  "' 2>/dev/null\n"
                                  "echo '{\"voltage\":12.5,\"current_a\":-0.4,\"remaining_capacity_ah\":2,"
                                  "\"max_capacity_ah\":4,\"state_of_charge\":55,\"max_error\":1,\"error\":null}'\n");
  auto program = std::make_shared<hand_offs::BatteryProgram>();
  kiosk::BatteryCache kiosk_cache;
  kiosk_cache.program = program;
  settings::SystemBatteryCache system_cache;

  // The kiosk's poll starts the program; the top bar's read comes while it runs.
  auto kiosk_read =
      std::async(std::launch::async, [&] { return kiosk::read_battery_data(directory::BaseDir(), kiosk_cache); });
  ASSERT_TRUE(eventually([&] { return lines_of(dir / "runs") == 1; }));
  const auto first = settings::read_battery_data(directory::BaseDir(), system_cache, 100ms, program);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Battery reader has not answered yet");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(program->mutex);
    return program->waiting == 1;
  }));
  std::ofstream(gate) << "";

  const auto reading = kiosk_read.get();
  ASSERT_TRUE(reading) << reading.error();
  EXPECT_EQ(reading->state_of_charge, 55);
  std::optional<Result<records::BatteryData>> shared;
  ASSERT_TRUE(eventually([&] {
    shared = settings::read_battery_data(directory::BaseDir(), system_cache, 100ms, program);
    return shared->has_value();
  }));
  EXPECT_EQ((*shared)->state_of_charge, 55);
  EXPECT_EQ(lines_of(dir / "runs"), 1u) << "a second battery program started beside the first";
  EXPECT_FALSE(fs::exists(dir / "overlaps"));
}

// Each reader has its own pace (the kiosk's poll, the page's system information): one that comes
// just after the other's run takes that run's reading rather than starting the program again.
TEST(BatteryReaders, OneRunServesTheReaderThatComesJustAfter) {
  KioskSandbox sandbox;
  EnvGuard env;
  env.set("TANDRELL_PROJECT_ROOT", sandbox.project().string());
  const fs::path runs = sandbox.home.root() / "runs";
  KioskSandbox::write_program(sandbox.scripts() / "tandrell-battery",
                              "#!/bin/sh\necho run >> '" + runs.string() +
                                  "'\necho '{\"voltage\":12.5,\"current_a\":-0.4,\"remaining_capacity_ah\":2,"
                                  "\"max_capacity_ah\":4,\"state_of_charge\":61,\"max_error\":1,\"error\":null}'\n");
  auto program = std::make_shared<hand_offs::BatteryProgram>();
  // A window no loaded machine runs out of between two calls of this test.
  program->fresh_for = std::chrono::minutes(10);
  kiosk::BatteryCache kiosk_cache;
  kiosk_cache.program = program;
  settings::SystemBatteryCache system_cache;

  const auto kiosk_reading = kiosk::read_battery_data(directory::BaseDir(), kiosk_cache);
  ASSERT_TRUE(kiosk_reading) << kiosk_reading.error();
  const auto system_reading = settings::read_battery_data(directory::BaseDir(), system_cache, 10s, program);
  ASSERT_TRUE(system_reading) << system_reading.error();
  EXPECT_EQ(system_reading->state_of_charge, 61);
  EXPECT_EQ(lines_of(runs), 1u) << "the reader that came after started the program again";

  // Once the window is over, a reader starts the next run.
  program->fresh_for = std::chrono::milliseconds(0);
  kiosk::BatteryCache later;
  later.program = program;
  ASSERT_TRUE(kiosk::read_battery_data(directory::BaseDir(), later));
  EXPECT_EQ(lines_of(runs), 2u);
}

}  // namespace
}  // namespace pelmor::test
