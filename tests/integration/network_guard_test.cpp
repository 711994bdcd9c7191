// The test support never starts the program unless its discovery goes to loopback only, so no test
// (this one or a future one that forgets the setting) can broadcast on the real network.
#include "support/network_guard.hpp"

#include <gtest/gtest.h>

#include "integration/process_dispatch_util.hpp"
#include "support/env_guard.hpp"

namespace pelmor::test {
namespace {

TEST(NetworkGuard, ProgramStartsOnlyWithLoopbackDiscoveryTargets) {
  TempHome home;
  struct Case {
    const char* name;
    std::optional<std::string> targets;  // nullopt: forgotten
    bool starts;
  };
  const Case cases[] = {
      {"forgotten", std::nullopt, false},
      {"empty", "", false},
      {"only commas", " , ", false},
      {"the limited broadcast", "255.255.255.255:42111", false},
      {"a LAN address after a loopback one", "127.0.0.1:9,192.168.1.255:42111", false},
      {"a host name", "localhost:9", false},
      {"no port", "127.0.0.1", false},
      {"loopback", "127.0.0.1:9", true},
      {"two loopback targets", "127.0.0.20:4000, 127.1.2.3:5", true},
  };
  for (const auto& c : cases) {
    HarnessOptions o = home_options(home);
    o.env["PELMOR_DISCOVERY_LOCAL_IPV4"] = "192.168.1.7";  // alone it would still broadcast
    if (c.targets) {
      o.env[DISCOVERY_TARGETS_VAR] = *c.targets;
    } else {
      o.env.erase(DISCOVERY_TARGETS_VAR);
      o.unset_env.push_back(DISCOVERY_TARGETS_VAR);
    }
    if (c.starts) {
      auto r = run_dispatch({call(1, "get_app_mode")}, o);
      EXPECT_EQ(r.answer(1)["ok"], false) << c.name;
    } else {
      try {
        run_dispatch({call(1, "discover_lan_robots")}, o);
        ADD_FAILURE() << c.name << ": the program was started";
      } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find(DISCOVERY_TARGETS_VAR), std::string::npos) << c.name << ": " << e.what();
      }
    }
  }
  // A variable inherited from the test's own environment counts too, and an unset list removes it.
  EnvGuard env;
  env.set(DISCOVERY_TARGETS_VAR, "127.0.0.1:9");
  EXPECT_NO_THROW(require_loopback_discovery({}, {}));
  EXPECT_THROW(require_loopback_discovery({}, {DISCOVERY_TARGETS_VAR}), std::logic_error);
  env.unset(DISCOVERY_TARGETS_VAR);
  EXPECT_THROW(require_loopback_discovery({}, {}), std::logic_error);
}

}  // namespace
}  // namespace pelmor::test
