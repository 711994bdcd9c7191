// A desktop's own scans (the robot module's discovery, broadcast to its real targets) against the
// kiosk's responder while a third host forges requests. Kiosk, desktop and forger each have a
// network namespace of their own (held by a descriptor, named nowhere) on a bridge of the test's
// namespace, on a /16 or a /24; every forging pattern has a bridge and three hosts of its own, and
// all run at once. Nothing leaves the namespaces the test made.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "command/app_context.hpp"
#include "command/event_sink.hpp"
#include "modules/kiosk/services/discovery_responder.hpp"
#include "modules/robot/services/lan_discovery_service.hpp"
#include "platform/process.hpp"
#include "support/own_network.hpp"

// A namespace of their own: the flood tests of this folder share the unity build's file.
namespace pelmor::test::forgers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* MAGIC = "ZZLBPSSU_ZMIPKURG_O6";
constexpr const char* KIOSK = "10.56.0.1";
constexpr const char* DESKTOP = "10.56.0.2";
constexpr const char* FORGER = "10.56.0.3";

// A network namespace held by a descriptor: gone with the test, whatever happens to it.
class Namespace {
 public:
  Namespace() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) == 0) m_fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
  }
  ~Namespace() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool made() const { return m_fd >= 0; }
  // What `ip link set … netns` takes.
  std::string path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), m_fd); }
  // The calling thread moves in: the sockets, threads and programs it makes from then on live here.
  bool enter() const { return ::setns(m_fd, CLONE_NEWNET) == 0; }
  // `fn` on a thread of its own inside.
  void run(const std::function<void()>& fn) const {
    std::thread([&] {
      if (enter()) fn();
    }).join();
  }

 private:
  int m_fd = -1;
};

// Empty, or what went wrong. Programs start on one spawning thread of the process, so `ip` enters
// a host's namespace through nsenter.
std::string ip(const std::vector<std::string>& args, const Namespace* in = nullptr) {
  SpawnOptions o;
  o.program = in ? "nsenter" : "ip";
  if (in) o.args = {"--net=" + in->path(), "ip"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = run_command(o, std::chrono::seconds(10));
  if (!r) return r.error();
  if (!r->status.success()) return fmt::format("ip {}: {}", fmt::join(args, " "), r->stderr_bytes);
  return {};
}

std::string ip_all(const std::vector<std::vector<std::string>>& commands, const Namespace* in = nullptr) {
  for (const auto& c : commands)
    if (auto e = ip(c, in); !e.empty()) return e;
  return {};
}

// `host` on `bridge`: a veth pair, one end on the bridge, the other in `ns` with `cidr` and a default
// route (the limited broadcast needs one).
std::string plug(const Namespace& ns, const std::string& bridge, const std::string& host, const std::string& cidr) {
  auto error = ip_all({{"link", "add", host, "type", "veth", "peer", "name", host + "b"},
                       {"link", "set", host + "b", "master", bridge, "up"},
                       {"link", "set", host, "netns", ns.path()}});
  if (!error.empty()) return error;
  return ip_all({{"link", "set", "lo", "up"},
                 {"addr", "add", cidr, "dev", host},
                 {"link", "set", host, "up"},
                 {"route", "add", "default", "dev", host}},
                &ns);
}

// Forged datagrams from a raw socket: any source address and port, the request as the payload.
class RawSender {
 public:
  RawSender() : m_fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~RawSender() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RawSender(const RawSender&) = delete;
  RawSender& operator=(const RawSender&) = delete;
  bool ok() const { return m_fd >= 0; }

  void send(const std::string& source, std::uint16_t source_port, const sockaddr_in& to) const {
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

in_addr v4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

// How a forger sends: `per_second` datagrams, the n-th from `source(n)`. Every forged port lies
// below the desktop's ephemeral ports, so no reply to a forgery reaches the desktop's scan.
struct Pattern {
  std::string kind;
  int per_second;
  std::function<std::pair<std::string, std::uint16_t>(int n, int prefix)> source;
};

std::vector<Pattern> patterns() {
  const auto desktop = [](auto port) {
    return [port](int n, int) { return std::pair{std::string(DESKTOP), static_cast<std::uint16_t>(port(n))}; };
  };
  return {
      {"the desktop's address from a new port per datagram at 1,000/s", 1000,
       desktop([](int n) { return 1024 + n % 31000; })},
      {"the desktop's address from 20 ports in turn at 100/s", 100, desktop([](int n) { return 20000 + n % 20; })},
      {"the desktop's address from 8 ports in turn at 40/s", 40, desktop([](int n) { return 20000 + n % 8; })},
      {"the desktop's address from one port at 6/s", 6, desktop([](int) { return 20000; })},
      {"the desktop's address from one port at 1,000/s", 1000, desktop([](int) { return 20000; })},
      // Sources (address, port) over the subnet's free addresses: on a /16 2,500 addresses, on a /24
      // the 240 free ones with about ten ports each.
      {"2,500 forged sources at 3,000/s", 3000,
       [](int n, int prefix) {
         const int k = n % 2500;
         const std::string a = prefix == 16 ? fmt::format("10.56.{}.{}", 1 + k / 250, 1 + k % 250)
                                            : fmt::format("10.56.0.{}", 10 + k % 240);
         return std::pair{a, static_cast<std::uint16_t>(30000 + k)};
       }},
  };
}

struct Outcome {
  std::string error;
  int answered = 0;
  int forged = 0;
  double seconds = 0;
};

// One desktop scan as the desktop makes it, a shorter window aside (every reply to its three bursts
// has come well before): true when the kiosk was listed.
bool scan(const Namespace& desktop) {
  bool found = false;
  desktop.run([&] {
    DiscoveryOptions o;
    o.window = 1000ms;
    const auto hosts = run_lan_discovery(v4(DESKTOP), o);
    found = hosts && std::any_of(hosts->begin(), hosts->end(), [](const auto& h) { return h.ipAddress == KIOSK; });
  });
  return found;
}

// The hosts of one pattern on bridge `br<index>`: a scan answered before the forging starts, then ten
// scans during it, the pauses between them out of step with the kiosk's clock.
Outcome run_case(int prefix, int index, const Pattern& pattern) {
  Outcome out;
  const Namespace kiosk, desktop, forger;
  if (!kiosk.made() || !desktop.made() || !forger.made()) return {.error = "no namespace for a host"};
  const std::string bridge = fmt::format("br{}", index), mask = fmt::format("/{}", prefix);
  out.error = ip_all({{"link", "add", bridge, "type", "bridge"}, {"link", "set", bridge, "up"}});
  if (out.error.empty()) out.error = plug(kiosk, bridge, fmt::format("k{}", index), KIOSK + mask);
  if (out.error.empty()) out.error = plug(desktop, bridge, fmt::format("d{}", index), DESKTOP + mask);
  if (out.error.empty()) out.error = plug(forger, bridge, fmt::format("f{}", index), FORGER + mask);
  if (!out.error.empty()) return out;

  std::unique_ptr<AppContext> app;
  kiosk.run([&] {
    app = std::make_unique<AppContext>(true, std::make_shared<NullEventSink>(), 1);
    kiosk::DiscoveryResponderOptions o;
    o.poll_battery = false;
    if (!kiosk::start_discovery_responder(*app, std::make_shared<kiosk::KioskHostProcess>(), o)) app.reset();
  });
  if (!app) return {.error = "the kiosk's responder did not start"};
  bool ready = false;
  for (int i = 0; i < 5 && !ready; ++i) ready = scan(desktop);
  if (!ready) {
    app->shutdown();
    return {.error = "no scan answered before the forging"};
  }

  std::atomic<bool> forging{true};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    if (!forger.enter()) return;
    const RawSender raw;
    if (!raw.ok()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kiosk::DiscoveryResponderOptions{}.port);
    to.sin_addr = v4(KIOSK);
    // In pieces every 10 ms (or one datagram per period when slower).
    const int per_tick = std::max(1, pattern.per_second / 100);
    const auto tick = std::chrono::microseconds(1'000'000 * per_tick / pattern.per_second);
    for (auto next = Clock::now(); forging.load(); next += tick) {
      for (int k = 0; k < per_tick; ++k) {
        const auto [address, port] = pattern.source(sent++, prefix);
        raw.send(address, port, to);
      }
      std::this_thread::sleep_until(next);
    }
  });
  const auto start = Clock::now();
  for (const auto pause : {130ms, 710ms, 420ms, 950ms, 260ms, 580ms, 40ms, 830ms, 360ms, 670ms}) {
    out.answered += scan(desktop) ? 1 : 0;
    std::this_thread::sleep_for(pause);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  forging = false;
  flood.join();
  out.forged = sent.load();
  app->shutdown();
  return out;
}

// Every pattern at once on subnets of `prefix` bits; each is answered in at least nine of its ten scans.
void scans_under_each_pattern(int prefix) {
  const auto all = patterns();
  std::vector<Outcome> outcomes(all.size());
  std::vector<std::thread> cases;
  for (std::size_t i = 0; i < all.size(); ++i)
    cases.emplace_back([&, i] { outcomes[i] = run_case(prefix, static_cast<int>(i), all[i]); });
  for (auto& c : cases) c.join();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].kind);
    const Outcome& o = outcomes[i];
    ASSERT_EQ(o.error, "");
    std::printf("/%d, %s: %d forged in %.1f s; desktop scans answered: %d of 10\n", prefix, all[i].kind.c_str(),
                o.forged, o.seconds, o.answered);
    EXPECT_GT(o.forged, static_cast<int>(o.seconds * all[i].per_second * 0.8));
    EXPECT_GE(o.answered, 9);
  }
}

OwnNetworkRun inside(const char* filter) {
  return {.filter = filter,
          .limit = std::chrono::seconds(120),
          .needs_veth = true,
          .unset = {"PELMOR_DISCOVERY_TARGETS", "PELMOR_DISCOVERY_LOCAL_IPV4"}};
}

TEST(KioskDiscoveryForgers, ScansOnASixteenAreAnsweredUnderEachPattern) {
  if (!inside_own_network()) return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnASixteen*"));
  scans_under_each_pattern(16);
}

TEST(KioskDiscoveryForgers, ScansOnATwentyFourAreAnsweredUnderEachPattern) {
  if (!inside_own_network()) return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnATwentyFour*"));
  scans_under_each_pattern(24);
}

}  // namespace
}  // namespace pelmor::test::forgers
