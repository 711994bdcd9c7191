// The kiosk's discovery responder under a flood of forged requests, inside a network namespace this
// test makes (unshare -n). A veth pair carries a /24 on which the forged sources have no host, so every
// reply to them waits on an address resolution that never succeeds. A desktop on the same /24 must
// still be answered, during the flood and right after it.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/kiosk/services/discovery_responder.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/own_network.hpp"

namespace pelmor::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* MAGIC = "ZZLBPSSU_ZMIPKURG_O6";
constexpr std::uint16_t PORT = 42111;

sockaddr_in address(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

class Udp {
 public:
  // Bound to `ip`; `forged` binds an address no interface holds (a spoofed source).
  explicit Udp(const std::string& ip, bool forged = false) : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    if (forged) ::setsockopt(m_fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
    sockaddr_in a = address(ip, 0);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << ip;
    timeval tv{0, 100000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Udp() { ::close(m_fd); }
  int fd() const { return m_fd; }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  void send_request(const sockaddr_in& to) const {
    ::sendto(m_fd, MAGIC, 20, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // One request, then true when a reply arrives within `wait`.
  bool answered(const sockaddr_in& to, Clock::duration wait) const {
    send_request(to);
    char buf[2048];
    for (const auto until = Clock::now() + wait; Clock::now() < until;) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find(MAGIC) != std::string_view::npos)
        return true;
    }
    return false;
  }

 private:
  int m_fd;
};

void ip(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = "ip";
  o.args = args;
  auto r = run_command(o, std::chrono::seconds(10));
  ASSERT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error());
}

std::string ip_output(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = "ip";
  o.args = args;
  auto r = run_command(o, std::chrono::seconds(10));
  return r ? r->stdout_bytes : std::string();
}

// Inside the namespace: the kiosk on 10.231.0.1 and the desktop on 10.231.0.2, a veth pair apart.
void link_kiosk_and_desktop() {
  ip({"link", "set", "lo", "up"});
  ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  ip({"addr", "add", "10.231.0.1/24", "dev", "veth0"});
  ip({"addr", "add", "10.231.0.2/24", "dev", "veth1"});
  ip({"link", "set", "veth0", "up"});
  ip({"link", "set", "veth1", "up"});
}

TEST(KioskDiscoveryFlood, ADesktopIsAnsweredDuringAndAfterAForgedFlood) {
  if (!inside_own_network()) {
    rerun_in_own_network({.filter = "KioskDiscoveryFlood.*", .limit = std::chrono::seconds(90), .needs_veth = true});
    return;
  }
  // Only here, inside the namespace: the kiosk on 10.231.0.1, the desktop on 10.231.0.2, and nobody
  // at 10.231.0.100 and up.
  link_kiosk_and_desktop();

  AppContext app(true, std::make_shared<NullEventSink>(), 1);
  kiosk::DiscoveryResponderOptions o;
  o.address = "0.0.0.0";
  o.port = PORT;
  o.poll_battery = false;
  ASSERT_TRUE(kiosk::start_discovery_responder(app, std::make_shared<kiosk::KioskHostProcess>(), o));
  const sockaddr_in kiosk = address("10.231.0.1", PORT);
  Udp desktop("10.231.0.2");

  // As a desktop asks: now and then, well inside its own quota (sends at least 600 ms apart, across
  // all three phases). Each probe waits up to 2 s for its reply.
  Clock::time_point last_send = Clock::now() - 1s;
  const auto probe_until = [&](const std::function<bool()>& go_on, int& asked) {
    int got = 0;
    while (go_on()) {
      std::this_thread::sleep_until(last_send + 600ms);
      last_send = Clock::now();
      ++asked;
      got += desktop.answered(kiosk, 2s) ? 1 : 0;
    }
    return got;
  };
  int asked_before = 0;
  const int before = probe_until([&] { return asked_before < 3; }, asked_before);
  ASSERT_EQ(before, asked_before);

  // About 120 forged requests a second from twelve absent sources, for five seconds.
  std::atomic<bool> flooding{true};
  std::atomic<int> forged_sent{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<Udp>> forged;
    for (int i = 0; i < 12; ++i) forged.push_back(std::make_unique<Udp>("10.231.0." + std::to_string(100 + i), true));
    const auto end = Clock::now() + 5s;
    for (auto next = Clock::now(); Clock::now() < end; next += 8ms) {
      forged[static_cast<std::size_t>(forged_sent.load() % 12)]->send_request(kiosk);
      ++forged_sent;
      std::this_thread::sleep_until(next);
    }
    flooding = false;
  });
  // The forged sources are answered too, into resolutions that fail: the flood did what it should.
  // The kernel sweeps failed entries away now and then, so the table is watched while the flood lasts.
  std::string neighbours;
  std::thread watch([&] {
    eventually(
        [&] {
          neighbours = ip_output({"neigh", "show", "dev", "veth0"});
          return neighbours.find("10.231.0.10") != std::string::npos || !flooding.load();
        },
        10s);
  });
  int asked_during = 0;
  const int during = probe_until([&] { return flooding.load(); }, asked_during);
  flood.join();
  watch.join();
  int asked_after = 0;
  const int after = probe_until([&] { return asked_after < 5; }, asked_after);

  std::printf("forged requests: %d; desktop answered during the flood: %d of %d, after it: %d of %d\n",
              forged_sent.load(), during, asked_during, after, asked_after);
  EXPECT_NE(neighbours.find("10.231.0.10"), std::string::npos) << neighbours;
  EXPECT_GT(forged_sent.load(), 400);
  EXPECT_EQ(during, asked_during);
  EXPECT_EQ(after, asked_after);
  app.shutdown();
}

// A desktop's scan, as the desktop makes it: three bursts 250 ms apart, each to the limited and the
// subnet broadcast address (here both land on the kiosk's address), and 2.5 s of listening; answered
// when any reply came.
bool scan_answered(const Udp& desktop, const sockaddr_in& kiosk) {
  char buf[2048];
  // A late reply to an earlier scan is not this scan's.
  while (::recv(desktop.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  const auto start = Clock::now();
  int sent = 0;
  bool answered = false;
  while (Clock::now() - start < 2500ms) {
    if (sent < 3 && Clock::now() - start >= sent * 250ms) {
      desktop.send_request(kiosk);
      desktop.send_request(kiosk);
      ++sent;
    }
    const ssize_t n = ::recv(desktop.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find(MAGIC) != std::string_view::npos)
      answered = true;
    if (n <= 0) {
      pollfd p{desktop.fd(), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  return answered;
}

// A thousand forged requests a second, from sources the kiosk's subnet holds but no host answers
// for, or from sources off its subnet. Ten scans of a desktop during each flood are answered at least
// nine times, and a scan right after it is answered.
TEST(KioskDiscoveryFloodScans, AreAnsweredUnderAThousandForgedRequestsASecond) {
  if (!inside_own_network()) {
    rerun_in_own_network(
        {.filter = "KioskDiscoveryFloodScans.*", .limit = std::chrono::seconds(200), .needs_veth = true});
    return;
  }
  link_kiosk_and_desktop();

  AppContext app(true, std::make_shared<NullEventSink>(), 1);
  kiosk::DiscoveryResponderOptions o;
  o.address = "0.0.0.0";
  o.port = PORT;
  o.poll_battery = false;
  ASSERT_TRUE(kiosk::start_discovery_responder(app, std::make_shared<kiosk::KioskHostProcess>(), o));
  const sockaddr_in kiosk = address("10.231.0.1", PORT);
  Udp desktop("10.231.0.2");
  ASSERT_TRUE(scan_answered(desktop, kiosk));

  struct Flood {
    std::string kind;
    std::vector<std::string> sources;
  };
  Flood on_subnet{"150 absent sources on the subnet", {}}, off_subnet{"361 sources off the subnet", {}};
  for (int i = 0; i < 150; ++i) on_subnet.sources.push_back("10.231.0." + std::to_string(100 + i));
  for (int i = 0; i < 361; ++i)
    off_subnet.sources.push_back("10.77." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200));
  for (const Flood* f : {&on_subnet, &off_subnet}) {
    SCOPED_TRACE(f->kind);
    std::atomic<bool> flooding{true};
    std::atomic<int> forged_sent{0};
    std::thread flood([&] {
      std::vector<std::unique_ptr<Udp>> forged;
      for (const auto& source : f->sources) forged.push_back(std::make_unique<Udp>(source, true));
      // Ten every 10 ms, round the sources.
      for (auto next = Clock::now(); flooding.load(); next += 10ms) {
        for (int k = 0; k < 10; ++k)
          forged[static_cast<std::size_t>(forged_sent++) % forged.size()]->send_request(kiosk);
        std::this_thread::sleep_until(next);
      }
    });
    int answered = 0;
    const auto flood_start = Clock::now();
    // A desktop's scans are not in step with the kiosk's clock: the pauses between them vary.
    for (const auto pause : {130ms, 710ms, 420ms, 950ms, 260ms, 580ms, 40ms, 830ms, 360ms, 670ms}) {
      answered += scan_answered(desktop, kiosk) ? 1 : 0;
      std::this_thread::sleep_for(pause);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
    flooding = false;
    flood.join();
    const bool after = scan_answered(desktop, kiosk);
    std::printf(
        "%s: %d forged requests in %.1f s; desktop scans answered during the flood: %d of 10, right after: %s\n",
        f->kind.c_str(), forged_sent.load(), seconds, answered, after ? "yes" : "no");
    EXPECT_GE(answered, 9);
    EXPECT_TRUE(after);
    EXPECT_GT(forged_sent.load(), static_cast<int>(seconds * 800));
  }
  app.shutdown();
}

// Forged datagrams from a raw socket: any source address and port, the request as the payload.
class RawSender {
 public:
  RawSender() : m_fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {
    if (m_fd < 0) ADD_FAILURE() << "no raw socket";
  }
  ~RawSender() { ::close(m_fd); }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;

  void send_request(const std::string& source, std::uint16_t source_port, const sockaddr_in& to) const {
    unsigned char packet[20 + 8 + 20] = {};
    packet[0] = 0x45;  // IPv4, a 20-byte header; the kernel fills in the length, id and checksum
    packet[8] = 64;    // time to live
    packet[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, source.c_str(), packet + 12);
    std::memcpy(packet + 16, &to.sin_addr, 4);
    const std::uint16_t sport = htons(source_port), udp_length = htons(8 + 20);
    std::memcpy(packet + 20, &sport, 2);
    std::memcpy(packet + 22, &to.sin_port, 2);
    std::memcpy(packet + 24, &udp_length, 2);  // no UDP checksum: allowed over IPv4
    std::memcpy(packet + 28, MAGIC, 20);
    ::sendto(m_fd, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int m_fd;
};

// Ten scans of the desktop, with pauses out of step with the kiosk's clock, while `send_one(n)`
// sends forged request n at `per_second`; the scans answered, and whether one right after is.
std::pair<int, bool> scans_under(const Udp& desktop, const sockaddr_in& kiosk, int per_second,
                                 const std::function<void(int)>& send_one, const std::string& kind) {
  std::atomic<bool> flooding{true};
  std::atomic<int> forged_sent{0};
  std::thread flood([&] {
    // In pieces every 10 ms (or one request per period when slower).
    const int per_tick = std::max(1, per_second / 100);
    const auto tick = std::chrono::microseconds(1'000'000 * per_tick / per_second);
    for (auto next = Clock::now(); flooding.load(); next += tick) {
      for (int k = 0; k < per_tick; ++k) send_one(forged_sent++);
      std::this_thread::sleep_until(next);
    }
  });
  int answered = 0;
  const auto flood_start = Clock::now();
  for (const auto pause : {130ms, 710ms, 420ms, 950ms, 260ms, 580ms, 40ms, 830ms, 360ms, 670ms}) {
    answered += scan_answered(desktop, kiosk) ? 1 : 0;
    std::this_thread::sleep_for(pause);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  flooding = false;
  flood.join();
  const bool after = scan_answered(desktop, kiosk);
  std::printf("%s: %d forged requests in %.1f s; desktop scans answered during the flood: %d of 10, right after: %s\n",
              kind.c_str(), forged_sent.load(), seconds, answered, after ? "yes" : "no");
  EXPECT_GT(forged_sent.load(), static_cast<int>(seconds * per_second * 0.8));
  return {answered, after};
}

// Anyone on the LAN can forge a desktop's own address: at 6 and at 1,000 requests a second from
// another port, or from a new port each time, that source floods and is slowed, yet the desktop's
// own scans are still answered.
TEST(KioskDiscoverySpoofedDesktop, ScansAreAnsweredWhileTheDesktopsAddressIsForged) {
  if (!inside_own_network()) {
    rerun_in_own_network(
        {.filter = "KioskDiscoverySpoofedDesktop.*", .limit = std::chrono::seconds(200), .needs_veth = true});
    return;
  }
  link_kiosk_and_desktop();
  AppContext app(true, std::make_shared<NullEventSink>(), 1);
  kiosk::DiscoveryResponderOptions o;
  o.address = "0.0.0.0";
  o.port = PORT;
  o.poll_battery = false;
  ASSERT_TRUE(kiosk::start_discovery_responder(app, std::make_shared<kiosk::KioskHostProcess>(), o));
  const sockaddr_in kiosk = address("10.231.0.1", PORT);
  Udp desktop("10.231.0.2");
  ASSERT_TRUE(scan_answered(desktop, kiosk));
  RawSender raw;
  for (const auto& [rate, changing_ports] : {std::pair{6, false}, std::pair{1000, false}, std::pair{1000, true}}) {
    SCOPED_TRACE(rate);
    const auto [answered, after] = scans_under(
        desktop, kiosk, rate,
        [&](int n) {
          raw.send_request("10.231.0.2", static_cast<std::uint16_t>(changing_ports ? 20000 + n % 30000 : 40000), kiosk);
        },
        "the desktop's address forged at " + std::to_string(rate) + "/s" +
            (changing_ports ? " from a new port each time" : ""));
    EXPECT_GE(answered, 9);
    EXPECT_TRUE(after);
  }
  app.shutdown();
}

// On a /16, forged requests from many sources the subnet holds, each inside its own quota, do not
// use up what the desktop's scans need: a thousand a second from 1,000 sources, and three thousand
// a second (past the shared cap within the first part of every second) from 2,500.
TEST(KioskDiscoverySixteen, ScansAreAnsweredUnderManyForgedSources) {
  if (!inside_own_network()) {
    rerun_in_own_network({.filter = "KioskDiscoverySixteen.*", .limit = std::chrono::seconds(200), .needs_veth = true});
    return;
  }
  ip({"link", "set", "lo", "up"});
  ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  ip({"addr", "add", "10.232.0.1/16", "dev", "veth0"});
  ip({"addr", "add", "10.232.0.2/16", "dev", "veth1"});
  ip({"link", "set", "veth0", "up"});
  ip({"link", "set", "veth1", "up"});
  AppContext app(true, std::make_shared<NullEventSink>(), 1);
  kiosk::DiscoveryResponderOptions o;
  o.address = "0.0.0.0";
  o.port = PORT;
  o.poll_battery = false;
  ASSERT_TRUE(kiosk::start_discovery_responder(app, std::make_shared<kiosk::KioskHostProcess>(), o));
  const sockaddr_in kiosk = address("10.232.0.1", PORT);
  Udp desktop("10.232.0.2");
  ASSERT_TRUE(scan_answered(desktop, kiosk));
  RawSender raw;
  for (const auto& [sources, rate] : {std::pair{1000, 1000}, std::pair{2500, 3000}}) {
    SCOPED_TRACE(sources);
    // Spread over the /16, none of them a host that answers.
    const auto source = [](int n) {
      return "10.232." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
    };
    const auto [answered, after] = scans_under(
        desktop, kiosk, rate,
        [&](int n) { raw.send_request(source(n % sources), static_cast<std::uint16_t>(30000 + n % sources), kiosk); },
        std::to_string(sources) + " forged sources on a /16 at " + std::to_string(rate) + "/s");
    EXPECT_GE(answered, 9);
    EXPECT_TRUE(after);
  }
  app.shutdown();
}

}  // namespace
}  // namespace pelmor::test
