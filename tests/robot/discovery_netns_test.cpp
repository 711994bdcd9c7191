// The whole discovery path with its real broadcast targets, inside a network namespace this test
// creates (unshare -n): nothing leaves the machine. The namespace holds only loopback, carrying a
// private /24 so that detection and the /24 broadcast have something to find.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "modules/robot/services/lan_discovery_service.hpp"
#include "platform/process.hpp"
#include "robot/discovery_responder.hpp"

namespace pelmor {
namespace {

bool inside_namespace() { return std::getenv("PELMOR_TEST_NETNS") != nullptr; }

TEST(DiscoveryNetns, BroadcastRunInAPrivateNamespace) {
  if (!inside_namespace()) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    SpawnOptions probe;
    probe.program = "unshare";
    probe.args = {"-n", "true"};
    auto can = run_command(probe, std::chrono::seconds(10));
    if (!can || !can->status.success()) GTEST_SKIP() << "no private network namespace available here";
    SpawnOptions o;
    o.program = "unshare";
    o.args = {"-n", self, "--gtest_filter=DiscoveryNetns.*"};
    o.env = current_environment();
    (*o.env)["PELMOR_TEST_NETNS"] = "1";
    o.env->erase("PELMOR_DISCOVERY_TARGETS");
    o.env->erase("PELMOR_DISCOVERY_LOCAL_IPV4");
    auto r = run_command(o, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->status.success()) << r->stdout_bytes << r->stderr_bytes;
    EXPECT_NE(r->stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos) << r->stdout_bytes;
    return;
  }
  // Only here, inside the namespace, is the real broadcast path taken.
  for (auto args : {std::vector<std::string>{"link", "set", "lo", "up"},
                    std::vector<std::string>{"addr", "add", "192.168.77.1/24", "dev", "lo"}}) {
    SpawnOptions ip;
    ip.program = "ip";
    ip.args = args;
    auto r = run_command(ip, std::chrono::seconds(10));
    ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error());
  }
  test::DiscoveryResponder robot(
      "0.0.0.0", {R"({"discovery_magic":"ZZLBPSSU_ZMIPKURG_O6","robot_type":"tandrell","command_port":6000})"},
      DISCOVERY_PORT);
  auto info = discover_lan_network();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->localIp, "192.168.77.1");
  EXPECT_EQ(info->subnet, "192.168.77.*");
  ASSERT_EQ(info->hosts.size(), 1u);
  EXPECT_EQ(info->hosts[0].ipAddress, "192.168.77.1");
  EXPECT_EQ(info->hosts[0].commandPort, 6000);
  EXPECT_FALSE(info->message);
  // Three bursts reached the /24 broadcast (the limited broadcast has no route here and is skipped).
  EXPECT_EQ(robot.requests().size(), 3u);
}

}  // namespace
}  // namespace pelmor
