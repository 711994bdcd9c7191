/*
 * Checks LAN discovery at three depths: the reply builder and request matcher as plain functions,
 * a kiosk session and a desktop session talking over loopback, and a responder run inside the test
 * process while sockets flood it. The session test polls, because battery and host state reach the
 * replies some time after start-up. The flood tests start the responder, send, drain the replies
 * until a receive times out, and only then shut the application context down.
 */
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/kiosk/services/discovery_responder.hpp"

namespace pelmor::test {
namespace {

class KioskDiscovery : public ::testing::Test, public KioskSandbox {};

TEST(DiscoveryReply, BytesOfTheReply) {
  const std::string none = kiosk::build_discovery_reply(false, std::nullopt);
  EXPECT_EQ(none, R"({"discovery_magic":"ZZLBPSSU_ZMIPKURG_O6","robot_type":"tandrell","host_running":false,)"
                  R"("command_port":5555,"observation_port":5556,"battery_data":null})");
  // The two sizes differ by one byte because "false" is one letter longer than "true"; the rest of
  // the reply is the same.
  EXPECT_EQ(none.size(), 151u);
  EXPECT_EQ(kiosk::build_discovery_reply(true, std::nullopt).size(), 150u);
  // Whole-number readings keep a decimal point (12 becomes 12.0), while the charge and max_error
  // stay integers and an absent error is written as null.
  records::BatteryData b{12, -0.25, 4, 6, 80, 2, std::nullopt};
  EXPECT_NE(kiosk::build_discovery_reply(false, b).find(
                R"("battery_data":{"voltage":12.0,"current_a":-0.25,"remaining_capacity_ah":4.0,)"
                R"("max_capacity_ah":6.0,"state_of_charge":80,"max_error":2,"error":null}})"),
            std::string::npos);
}

TEST(DiscoveryReply, WhichDatagramsAreRequests) {
  const std::string magic = "ZZLBPSSU_ZMIPKURG_O6";
  struct Case {
    std::string datagram;
    bool answered;
  };
  // Whitespace around the magic is ignored, but a trailing NUL is not whitespace and spoils the
  // match. The magic has 20 characters, so substr(0, 19) is one short, and letter case counts.
  for (const Case& c :
       {Case{magic, true}, Case{magic + "\n", true}, Case{"  \t" + magic, true}, Case{"zzlbpssu_zmipkurg_o6", false},
        Case{magic + std::string(1, '\0'), false}, Case{magic.substr(0, 19), false}, Case{magic + "X", false},
        Case{"", false}, Case{magic + "\xff", false}}) {
    EXPECT_EQ(kiosk::is_discovery_request(c.datagram), c.answered) << c.datagram;
  }
}

TEST_F(KioskDiscovery, TheKioskAnswersOnLoopbackAndTheDesktopFindsIt) {
  install_host();
  DispatchSession kiosk(env());
  // The responder starts with the set-up hook; the first battery reading lands in its replies.
  std::vector<std::string> replies;
  // replies is captured by reference, so the answer that ended the polling is the one examined
  // below. Until a reading exists, battery_data is null and is_object() keeps the loop going.
  ASSERT_TRUE(eventually([&] {
    replies = ask_discovery(discovery_port, "ZZLBPSSU_ZMIPKURG_O6\n", 300ms);
    return !replies.empty() && json::parse(replies[0])["battery_data"].is_object();
  }));
  json reply = json::parse(replies.at(0));
  EXPECT_EQ(reply["host_running"], false);
  EXPECT_EQ(reply["battery_data"]["state_of_charge"], 81);

  // Oversized and wrong requests get nothing.
  EXPECT_TRUE(ask_discovery(discovery_port, "ZZLBPSSU_ZMIPKURG_O6" + std::string(1100, ' ')).empty());
  // The request before this one differs from an accepted one only by its padding, 20 + 1100 = 1120
  // bytes in total; this one is short enough but in the wrong case.
  EXPECT_TRUE(ask_discovery(discovery_port, "zzlbpssu_zmipkurg_o6").empty());

  ASSERT_EQ(kiosk.call(1, "start_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot starting for nickname: bot");
  ASSERT_TRUE(eventually([&] {
    auto r = ask_discovery(discovery_port, "ZZLBPSSU_ZMIPKURG_O6", 300ms);
    return !r.empty() && json::parse(r[0])["host_running"] == true;
  }));

  // The desktop's discovery client, pointed at the kiosk's loopback port.
  auto desktop_env = env();
  // The map starts as a copy of the kiosk's environment, so the mode variable has to go or the
  // second session would start with it as well.
  desktop_env.erase("TANDRELL_APP_MODE");
  desktop_env["PELMOR_DISCOVERY_TARGETS"] = "127.0.0.1:" + std::to_string(discovery_port);
  desktop_env["PELMOR_DISCOVERY_LOCAL_IPV4"] = "192.168.77.10";
  DispatchSession desktop(desktop_env);
  auto found = desktop.call(1, "discover_lan_robots", json::object(), 30s);
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  ASSERT_EQ(found["ok"]["hosts"].size(), 1u) << found.dump();
  // The reply's JSON has no address field, so the desktop has to get this value from somewhere
  // other than the reply's text.
  EXPECT_EQ(found["ok"]["hosts"][0]["ipAddress"], "127.0.0.1");
  EXPECT_EQ(kiosk.call(2, "stop_kiosk_host", {{"nickname", "bot"}})["ok"], "Robot stopping for nickname: bot");
}

// A flood from one source is answered only up to the per-source limit.
TEST_F(KioskDiscovery, RepliesAreRateLimitedPerSource) {
  AppContext app(true, std::make_shared<NullEventSink>(), 1);
  auto hosts = std::make_shared<kiosk::KioskHostProcess>();
  kiosk::DiscoveryResponderOptions o;
  o.address = "127.0.0.1";
  o.port = discovery_port;
  o.per_source_per_second = 3;
  o.poll_battery = false;
  ASSERT_TRUE(kiosk::start_discovery_responder(app, hosts, o));
  // A second responder on the same port fails at its bind.
  auto second = kiosk::start_discovery_responder(app, hosts, o);
  // The first responder still holds the port and must answer the flood below. Only the start of
  // the message is compared, as the rest gives the particular cause.
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("Failed to bind kiosk discovery responder socket: ")) << second.error();

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(discovery_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 200000 microseconds: a receive gives up after 0.2 s of silence, which is what ends the
  // counting loop.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string magic = "ZZLBPSSU_ZMIPKURG_O6";
  // One socket sends all ten, so they share one source and one quota: 3 are answered and 7
  // dropped. The exact count relies on the burst fitting well inside a second.
  for (int i = 0; i < 10; ++i) ::sendto(fd, magic.data(), magic.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int got = 0;
  char buf[2048];
  while (::recv(fd, buf, sizeof buf, 0) > 0) ++got;
  ::close(fd);
  EXPECT_EQ(got, 3);
  app.shutdown();
}

// The inode of the UDP socket bound to `port` on 127.0.0.1, from the system's socket table.
std::string udp_socket_inode(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    // The inode is the tenth column. The heading line is parsed too, but its second word cannot
    // equal the address looked for.
    std::string slot, here, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> here >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (here == local) return inode;
  }
  // An empty result means that no socket is bound there; the caller asserts on it before using the
  // inode.
  return {};
}

// Many sources flooding at once use up only their own quotas: a source that asks afterwards is still
// answered, and the responder's socket is not inherited by the programs the application starts.
TEST_F(KioskDiscovery, AFloodFromManySourcesLeavesRepliesForAnother) {
  AppContext app(true, std::make_shared<NullEventSink>(), 1);
  kiosk::DiscoveryResponderOptions o;
  o.address = "127.0.0.1";
  o.port = discovery_port;
  o.poll_battery = false;
  ASSERT_TRUE(kiosk::start_discovery_responder(app, std::make_shared<kiosk::KioskHostProcess>(), o));

  const std::string inode = udp_socket_inode(discovery_port);
  ASSERT_FALSE(inode.empty());
  // Stays -1 if no descriptor matches, which the assertion after the loop tells apart from real
  // flags.
  int flags = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A socket's link reads "socket:[inode]". With the error code argument, an unreadable link
    // yields an empty path instead of an exception.
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]")
      flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
  }
  ASSERT_NE(flags, -1) << "the responder's socket was not found among our descriptors";
  EXPECT_TRUE(flags & FD_CLOEXEC);

  const std::string magic = "ZZLBPSSU_ZMIPKURG_O6";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(discovery_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binds to a chosen loopback address with port 0, so the kernel picks the port and each address
  // counts as its own source. EXPECT is used because ASSERT cannot return from a lambda that
  // yields a value.
  const auto bound = [](const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  // Twenty sources, six requests each, as fast as they go (all of it fits the responder's queue).
  std::vector<int> flooders;
  for (int i = 0; i < 20; ++i) flooders.push_back(bound("127.0.0." + std::to_string(10 + i)));
  for (int round = 0; round < 6; ++round)
    for (int fd : flooders) ::sendto(fd, magic.data(), magic.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Asks last, behind 20 * 6 = 120 requests, so a quota shared between sources would already be
  // used up.
  const int quiet = bound("127.0.0.200");
  ::sendto(quiet, magic.data(), magic.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[2048];
  ssize_t quiet_got = -1;
  // Up to five waits of 0.2 s, about a second in total, ending at the first reply.
  for (int tries = 0; tries < 5 && quiet_got < 0; ++tries) quiet_got = ::recv(quiet, buf, sizeof buf, 0);
  EXPECT_GT(quiet_got, 0) << "the quiet source got no reply";
  ::close(quiet);
  for (int fd : flooders) {
    int got = 0;
    while (::recv(fd, buf, sizeof buf, 0) > 0) ++got;
    // The limit is the option's default, since this test leaves it unset. An upper bound is enough
    // here, so a lost datagram does not fail the test.
    EXPECT_LE(got, o.per_source_per_second);
    ::close(fd);
  }
  app.shutdown();
}

}  // namespace
}  // namespace pelmor::test
