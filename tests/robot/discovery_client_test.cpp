/*
 * Checks how a desktop finds robots on its network by UDP, from choosing addresses to collecting
 * replies. Pure helpers pick a private address from text, work out broadcast targets and judge a
 * single reply; run_lan_discovery then sends requests to those targets and gathers the accepted
 * replies. The run tests use responders on loopback and pass their ports as explicit targets, so
 * nothing leaves the machine. The last two tests steer the code through environment variables,
 * which the whole process shares, so each removes its variable at the end.
 */
#include <cstdlib>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include "modules/robot/services/lan_discovery_service.hpp"
#include "records/record.hpp"
#include "robot/discovery_responder.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

// The result is in network byte order, as the socket calls expect it.
in_addr ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

// htons puts the port in network order; target_text turns it back with ntohs, so expected texts
// show the ordinary number.
sockaddr_in target(const char* text, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr = ip(text);
  s.sin_port = htons(port);
  return s;
}

std::string target_text(const sockaddr_in& s) {
  return ipv4_text(s.sin_addr) + ":" + std::to_string(ntohs(s.sin_port));
}

// The closing brace is left off on purpose: a test appends further fields and then the brace, or
// the brace alone.
const std::string GOOD = R"({"discovery_magic":"ZZLBPSSU_ZMIPKURG_O6","robot_type":"tandrell")";

TEST(DiscoveryAddresses, TargetsAndPrivateRanges) {
  // With only an address and no interface list, the subnet is taken to be a /24.
  auto t = discovery_targets(ip("192.168.1.23"));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(target_text(t[0]), "255.255.255.255:42111");
  EXPECT_EQ(target_text(t[1]), "192.168.1.255:42111");
  EXPECT_EQ(discovery_targets(ip("255.255.255.9")).size(), 1u);

  struct Case {
    const char* text;
    std::optional<std::string> first;
  } cases[] = {
      {"   IPv4 Address. . . . . . . . . . . : 192.168.1.7\r\n   Subnet Mask . . : 255.255.255.0", "192.168.1.7"},
      {"8.8.8.8\n172.15.0.1\n172.16.0.1\n", "172.16.0.1"},
      {"172.31.255.255 10.0.0.1", "172.31.255.255"},
      {"192.168.01.7 10.1.2.3", "10.1.2.3"},  // a leading zero does not read
      {"10.0.0.256 192.169.0.1 1.2.3.4.5", std::nullopt},
      {"fe80::1%eth0 127.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = first_private_ipv4_in_text(c.text);
    // in_addr has no comparison operator, so addresses are compared as text.
    EXPECT_EQ(a ? std::optional<std::string>(ipv4_text(*a)) : std::nullopt, c.first) << c.text;
  }
  // Spaces around the address are ignored, but there must be exactly four parts with nothing after
  // the last.
  EXPECT_TRUE(parse_ipv4(" 10.20.30.40 "));
  EXPECT_FALSE(parse_ipv4("10.20.30"));
  EXPECT_FALSE(parse_ipv4("10.20.30.40."));
}

// The broadcast of each subnet size, computed from the mask: on a /16 the /24 guess would be a host.
TEST(DiscoveryAddresses, DirectedBroadcastOverSubnetSizes) {
  struct Case {
    const char *address, *mask;
    std::optional<std::string> broadcast;
  } cases[] = {
      {"10.1.2.3", "255.0.0.0", "10.255.255.255"},       {"10.56.0.2", "255.255.0.0", "10.56.255.255"},
      {"192.168.4.7", "255.255.254.0", "192.168.5.255"}, {"192.168.1.23", "255.255.255.0", "192.168.1.255"},
      {"10.0.0.5", "255.255.255.252", "10.0.0.7"},       {"10.0.0.4", "255.255.255.254", std::nullopt},
      {"10.0.0.4", "255.255.255.255", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto b = directed_broadcast(ip(c.address), ip(c.mask));
    EXPECT_EQ(b ? std::optional<std::string>(ipv4_text(*b)) : std::nullopt, c.broadcast) << c.address << "/" << c.mask;
  }
}

// Every LAN interface's broadcast once after the limited one; loopback, point-to-point and down
// interfaces send nothing, except the one holding the desktop's own address.
TEST(DiscoveryAddresses, TargetsFollowTheInterfaces) {
  const unsigned lan = IFF_UP | IFF_BROADCAST;
  const std::vector<InterfaceAddress> interfaces = {
      {ip("127.0.0.1"), ip("255.0.0.0"), IFF_UP | IFF_LOOPBACK},
      {ip("10.56.0.2"), ip("255.255.0.0"), lan},
      {ip("10.56.7.9"), ip("255.255.0.0"), lan},
      {ip("10.8.0.6"), ip("255.255.255.0"), IFF_UP | IFF_POINTOPOINT},
      {ip("172.17.0.1"), ip("255.255.0.0"), IFF_BROADCAST},
      {ip("192.168.4.7"), ip("255.255.254.0"), lan},
      {ip("10.0.0.4"), ip("255.255.255.254"), lan},
  };
  const auto text = [](const std::vector<sockaddr_in>& t) {
    std::vector<std::string> out;
    for (const auto& s : t) out.push_back(target_text(s));
    return out;
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(text(discovery_targets(ip("10.56.0.2"), interfaces)),
            (List{"255.255.255.255:42111", "10.56.255.255:42111", "192.168.5.255:42111"}));
  // The desktop's own address on loopback (a namespace holding only that) still reaches its subnet.
  const std::vector<InterfaceAddress> on_loopback = {{ip("192.168.77.1"), ip("255.255.255.0"), IFF_UP | IFF_LOOPBACK}};
  EXPECT_EQ(text(discovery_targets(ip("192.168.77.1"), on_loopback)),
            (List{"255.255.255.255:42111", "192.168.77.255:42111"}));
  // An address no interface holds is taken for a /24.
  EXPECT_EQ(text(discovery_targets(ip("192.168.1.23"), interfaces)),
            (List{"255.255.255.255:42111", "10.56.255.255:42111", "192.168.5.255:42111", "192.168.1.255:42111"}));
}

TEST(DiscoveryReply, AcceptanceRules) {
  // The sender's address comes from outside the reply and becomes ipAddress in the result.
  const in_addr from = ip("192.168.1.7");
  // The magic is trimmed but compared with case, while the robot type may be in either case.
  // Optional fields may be absent, but one of the wrong type or range refuses the whole reply, as
  // a port of 70000 or a charge of 85.5 does.
  struct Case {
    std::string reply;
    bool accepted;
  } cases[] = {
      {R"({"discovery_magic":" ZZLBPSSU_ZMIPKURG_O6 ","robot_type":"TANDRELL"})", true},
      {"  \n" + GOOD + "}\n ", true},
      {GOOD + R"(,"hostname":"pi","extra":{"x":[1]}})", true},
      {R"({"discovery_magic":"zzlbpssu_zmipkurg_o6","robot_type":"tandrell"})", false},
      {R"({"discovery_magic":"ZZLBPSSU_ZMIPKURG_O6","robot_type":"other"})", false},
      {R"({"discovery_magic":"ZZLBPSSU_ZMIPKURG_O6"})", false},
      {GOOD + R"(,"command_port":70000})", false},
      {GOOD + R"(,"command_port":-1})", false},
      {GOOD + R"(,"command_port":5555.5})", false},
      {GOOD + R"(,"host_running":"yes"})", false},
      {GOOD + R"(,"battery_data":{"state_of_charge":50}})", false},
      {GOOD + R"(,"battery_data":{"voltage":12,"state_of_charge":85.5}})", false},
      {GOOD + R"(,"robot_type":"tandrell"})", false},  // a key given twice
      {GOOD + "} trailing", false},
      {"TANDRELL", false},
      {"\xFF\xFE", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_discovery_reply(c.reply, from).has_value(), c.accepted) << c.reply;

  auto r = accept_discovery_reply(R"({"discovery_magic":" ZZLBPSSU_ZMIPKURG_O6 ","robot_type":"TANDRELL"})", from);
  // Shows the defaults for a minimal reply: host running, ports 5555 and 5556, and null for the
  // rest. The robot type comes out in lower case.
  EXPECT_EQ(
      records::to_compact_text(*r),
      R"({"ipAddress":"192.168.1.7","hostRunning":true,"commandPort":5555,"observationPort":5556,)"
      R"("source":"udp-discovery","protocolVersion":null,"robotName":null,"nickname":null,"robotType":"tandrell",)"
      R"("hostname":null,"capabilities":null,"batteryData":null})");
  auto full = accept_discovery_reply(GOOD + R"(,"host_running":false,"command_port":null,"observation_port":7000,)"
                                            R"("battery_data":{"voltage":12,"state_of_charge":85}})",
                                     from);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->hostRunning);
  // A null port counts as absent and takes the default.
  EXPECT_EQ(full->commandPort, 5555);
  EXPECT_EQ(full->observationPort, 7000);
  ASSERT_TRUE(full->batteryData);
  EXPECT_EQ(full->batteryData->state_of_charge, 85);
  // Battery fields left out of the reply get their defaults, a current of 0 and no error.
  EXPECT_EQ(full->batteryData->current_a, 0);
  EXPECT_FALSE(full->batteryData->error);
}

TEST(DiscoveryRun, OneEntryPerSenderOrderedByLastOctetIgnoringJunk) {
  // Well-formed, but longer than 1500 bytes because of the padding.
  const std::string big = GOOD + R"(,"pad":")" + std::string(1500, 'x') + "\"}";
  // The first and last replies differ only in command_port, which shows which one was kept.
  test::DiscoveryResponder twelve("127.0.0.12",
                                  {GOOD + R"(,"command_port":1})", "not json", big, GOOD + R"(,"command_port":2})"});
  test::DiscoveryResponder seven(
      "127.0.0.7", {R"({"discovery_magic":"WRONG","robot_type":"tandrell"})", GOOD + R"(,"observation_port":9})"});
  DiscoveryOptions o;
  // The higher address is listed first, so the order of the result can't come from the order of
  // the targets.
  o.targets = {target("127.0.0.12", twelve.port()), target("127.0.0.7", seven.port())};
  o.window = 900ms;
  auto found = run_lan_discovery(ip("192.168.1.23"), o);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].ipAddress, "127.0.0.7");
  EXPECT_EQ((*found)[0].observationPort, 9);
  EXPECT_EQ((*found)[1].ipAddress, "127.0.0.12");
  EXPECT_EQ((*found)[1].commandPort, 2) << "the latest reply wins";
  // Three bursts at most, each request the 20 magic bytes alone.
  const auto reqs = twelve.requests();
  EXPECT_GE(reqs.size(), 1u);
  EXPECT_LE(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r, "ZZLBPSSU_ZMIPKURG_O6");
}

TEST(DiscoveryRun, SilenceIsAnEmptyListAndBurstsAreSpaced) {
  // A responder with no replies still records what it receives, so the requests can be counted.
  test::DiscoveryResponder mute("127.0.0.1", {});
  DiscoveryOptions o;
  o.targets = {target("127.0.0.1", mute.port())};
  o.window = 800ms;
  auto found = run_lan_discovery(ip("10.0.0.2"), o);
  ASSERT_TRUE(found) << found.error();
  // Hearing nothing is a success with an empty list, not an error.
  EXPECT_TRUE(found->empty());
  // The 800 ms window is long enough for all three bursts, so the count is exact here.
  EXPECT_EQ(mute.requests().size(), 3u);
}

TEST(DiscoveryTargets, OnlyLoopbackTargetsMayBeInjected) {
  ::setenv("PELMOR_DISCOVERY_TARGETS", "127.0.0.1:4000, 127.1.2.3:5", 1);
  auto ok = injected_discovery_targets();
  // Two layers: the outer optional says whether the variable was set, the inner one whether its
  // list was accepted.
  ASSERT_TRUE(ok && *ok);
  ASSERT_EQ((*ok)->size(), 2u);
  EXPECT_EQ(target_text((**ok)[1]), "127.1.2.3:5");
  // Two addresses outside 127/8, a missing port, port zero and a name in place of an address.
  for (const char* bad : {"192.168.1.255:42111", "255.255.255.255:42111", "127.0.0.1", "127.0.0.1:0", "x:1"}) {
    ::setenv("PELMOR_DISCOVERY_TARGETS", bad, 1);
    auto r = injected_discovery_targets();
    // A bad list must still count as set. If it looked unset, the run would go on to the real
    // broadcast targets.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << bad;
    // A refused list fails the run before anything is sent.
    EXPECT_FALSE(run_lan_discovery(ip("192.168.1.23")));
  }
  ::unsetenv("PELMOR_DISCOVERY_TARGETS");
  // With the variable gone the outer layer is empty, which differs from a refused list.
  EXPECT_FALSE(injected_discovery_targets());
}

TEST(DiscoveryDetection, OverrideMustBePrivate) {
  ::setenv("PELMOR_DISCOVERY_LOCAL_IPV4", "10.20.30.40", 1);
  // The override is returned in place of an address looked up on the machine, so the result is the
  // same on every host.
  auto a = detect_private_lan_ipv4();
  ASSERT_TRUE(a);
  EXPECT_EQ(ipv4_text(*a), "10.20.30.40");
  ::setenv("PELMOR_DISCOVERY_LOCAL_IPV4", "8.8.8.8", 1);
  // A public override gives no address at all; it doesn't fall back to the machine's own.
  EXPECT_FALSE(detect_private_lan_ipv4());
  ::unsetenv("PELMOR_DISCOVERY_LOCAL_IPV4");
}

}  // namespace
}  // namespace pelmor
