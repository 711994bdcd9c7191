// The whole discovery path with its real broadcast targets, inside a network namespace this test
// creates (unshare -n): nothing leaves the machine. The namespace holds only loopback, carrying a
// private /24 so that detection and the /24 broadcast have something to find.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "modules/robot/services/lan_discovery_service.hpp"
#include "platform/process.hpp"
#include "robot/discovery_responder.hpp"
#include "support/own_network.hpp"

namespace pelmor {
namespace {

void ip(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = "ip";
  o.args = args;
  auto r = run_command(o, std::chrono::seconds(10));
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error());
}

// A UDP socket bound to `address`:`port`; `forged` binds an address no interface holds.
int bound_udp(const std::string& address, std::uint16_t port, bool forged) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (forged) ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << address;
  return fd;
}

TEST(DiscoveryNetns, BroadcastRunInAPrivateNamespace) {
  if (!test::inside_own_network()) {
    test::rerun_in_own_network({.filter = "DiscoveryNetns.*:DiscoveryNetnsInside.*",
                                .limit = std::chrono::seconds(60),
                                .tests = 2,
                                .unset = {"PELMOR_DISCOVERY_TARGETS", "PELMOR_DISCOVERY_LOCAL_IPV4"}});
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

// Inside the namespace only (started by the test above): replies whose sender is not on a subnet of
// the interface they arrived on are dropped, and however many addresses answer, the list stays
// bounded.
TEST(DiscoveryNetnsInside, OnlyLocalSubnetRepliesCountAndTheListIsBounded) {
  if (!test::inside_own_network()) GTEST_SKIP() << "runs inside the namespace of DiscoveryNetns";
  ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  ip({"addr", "add", "10.9.0.1/24", "dev", "veth0"});
  ip({"link", "set", "veth0", "up"});
  ip({"link", "set", "veth1", "up"});
  const std::string reply = R"({"discovery_magic":"ZZLBPSSU_ZMIPKURG_O6","robot_type":"tandrell"})";
  // Off-subnet senders first, so that they would be listed before the bound is reached.
  std::vector<int> senders = {bound_udp("10.9.0.1", 0, false), bound_udp("172.16.5.5", 0, true),
                              bound_udp("192.168.77.1", 0, false)};
  for (int host = 2; host <= 200; ++host) senders.push_back(bound_udp("192.168.77." + std::to_string(host), 0, true));
  const int listener = bound_udp("0.0.0.0", DISCOVERY_PORT, false);
  std::atomic<bool> stop{false};
  std::thread robots([&] {
    char buf[2048];
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(listener, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
      for (int fd : senders) ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  auto info = discover_lan_network();
  stop = true;
  robots.join();
  ::close(listener);
  for (int fd : senders) ::close(fd);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->hosts.size(), MAX_DISCOVERED_ROBOTS);
  for (const auto& h : info->hosts) EXPECT_TRUE(h.ipAddress.starts_with("192.168.77.")) << h.ipAddress;
}

}  // namespace
}  // namespace pelmor
