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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "command/app_context.hpp"
#include "command/event_sink.hpp"
#include "modules/kiosk/services/discovery_rate_limit.hpp"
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

// `host` on `bridge`: a veth pair, one end on the bridge, the other in `ns` with `cidr` and, unless
// told, a default route (the limited broadcast needs one).
std::string plug(const Namespace& ns, const std::string& bridge, const std::string& host, const std::string& cidr,
                 bool default_route = true) {
  auto error = ip_all({{"link", "add", host, "type", "veth", "peer", "name", host + "b"},
                       {"link", "set", host + "b", "master", bridge, "up"},
                       {"link", "set", host, "netns", ns.path()}});
  if (!error.empty()) return error;
  error = ip_all({{"link", "set", "lo", "up"}, {"addr", "add", cidr, "dev", host}, {"link", "set", host, "up"}}, &ns);
  if (error.empty() && default_route) error = ip({"route", "add", "default", "dev", host}, &ns);
  return error;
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

// How a forger sends: `per_second` datagrams, as `send` emits them tick by tick (10 ms each). Every
// forged port lies below the desktop's ephemeral ports, so no reply to a forgery reaches its scan.
using Emit = std::function<void(const std::string& address, std::uint16_t port)>;
struct Pattern {
  std::string kind;
  int per_second;
  std::function<void(long tick, int prefix, const Emit&)> send;
  // Without a default route the desktop cannot send to 255.255.255.255: one copy a burst.
  bool desktop_routed = true;
  // Forged scans fill the kiosk's port table for this long first; the desktop's scans come after.
  std::chrono::seconds filling{0};
  // Of the desktop's ten scans, at least this many are answered.
  int answered_at_least = 9;
};

// How many of `per_second` fall in ticks [0, tick).
long before(long tick, long per_second) { return tick * per_second / 100; }

// The n-th datagram from `source(n, prefix)`, evenly over the ticks.
Pattern steady(std::string kind, int per_second,
               std::function<std::pair<std::string, int>(long n, int prefix)> source) {
  return {std::move(kind), per_second, [per_second, source](long tick, int prefix, const Emit& emit) {
            for (long n = before(tick, per_second); n < before(tick + 1, per_second); ++n) {
              const auto [address, port] = source(n, prefix);
              emit(address, static_cast<std::uint16_t>(port));
            }
          }};
}

// The k-th forged address of the subnet: on a /16 any of 60,000 (10.56.1.1 on), on a /24 the 240 free.
std::string forged_address(long k, int prefix) {
  if (prefix == 16) return fmt::format("10.56.{}.{}", 1 + k % 60000 / 250, 1 + k % 250);
  return fmt::format("10.56.0.{}", 10 + k % 240);
}

Pattern spray(int per_second) {
  return steady(fmt::format("a new source and port per datagram at {}/s", per_second), per_second,
                [](long n, int prefix) {
                  return std::pair{forged_address(n, prefix), int(1024 + n % 31000)};
                });
}

// Each new source and port sends two datagrams back to back.
Pattern pair_spray(int per_second) {
  return steady(fmt::format("a new source and port per two datagrams at {}/s", per_second), per_second,
                [](long n, int prefix) {
                  return std::pair{forged_address(n / 2, prefix), int(1024 + n / 2 % 31000)};
                });
}

// The k-th draw of a fixed seed, spread over the 60,000 addresses forged_address takes.
long drawn(long k) {
  auto z = static_cast<std::uint64_t>(k) + 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return static_cast<long>((z ^ (z >> 31)) % 60000);
}

// Sources drawn at random, each with a port of its own, `copies` datagrams back to back: a source
// comes back now and then within a scan's span, by chance.
Pattern random_spray(int per_second, int copies = 1) {
  const char* each = copies == 1 ? "per datagram" : "per two datagrams";
  return steady(fmt::format("a random source and its port {} at {}/s", each, per_second), per_second,
                [copies](long n, int prefix) {
                  const long k = drawn(n / copies);
                  return std::pair{forged_address(k, prefix), int(1024 + k % 31000)};
                });
}

// Scans forged from the desktop's address, each from a new port: three bursts of `copies` copies 250 ms apart.
Pattern forged_scans(int per_second, int copies = 2) {
  return {fmt::format("scans forged from the desktop's address{} at {}/s", copies == 1 ? ", one copy a burst," : "",
                      per_second),
          per_second, [per_second, copies](long tick, int, const Emit& emit) {
            const long scans = per_second / (3 * copies);
            for (const long at : {tick, tick - 25, tick - 50}) {
              if (at < 0) continue;
              for (long id = before(at, scans); id < before(at + 1, scans); ++id)
                for (int copy = 0; copy < copies; ++copy) emit(DESKTOP, static_cast<std::uint16_t>(1024 + id % 30000));
            }
          }};
}

// per_second / 5 sources, each asking from a port of its own five times a second.
Pattern sources_at_flood_count(int per_second) {
  return {fmt::format("{} sources asking 5 times a second at {}/s", per_second / 5, per_second), per_second,
          [per_second](long tick, int prefix, const Emit& emit) {
            for (long i = tick % 20; i < per_second / 5; i += 20)
              emit(forged_address(i, prefix), static_cast<std::uint16_t>(20000 + i % 10000));
          }};
}

// The desktop's address from ports in turn, each asking again every 200 ms (a scan's gap).
Pattern rotating_ports(int per_second) {
  const int ports = std::max(1, per_second / 5);
  return steady(fmt::format("the desktop's address from {} ports in turn at {}/s", ports, per_second), per_second,
                [ports](long n, int) {
                  return std::pair{std::string(DESKTOP), int(1024 + n % ports)};
                });
}

Pattern one_copy(Pattern p) {
  p.kind += ", the desktop without a default route";
  p.desktop_routed = false;
  return p;
}

// Scans forged at this rate fill the port table before `p` starts.
constexpr int FILLING_RATE = 6000;
std::chrono::seconds filling_time() {
  return std::chrono::seconds(kiosk::DiscoveryRateLimit::MAX_PORTS * 6 / FILLING_RATE + 2);
}
Pattern after_filling(Pattern p) {
  p.kind += fmt::format(", after scans forged at {}/s filled the kiosk's ports", FILLING_RATE);
  p.filling = filling_time();
  return p;
}

const auto at_desktop = [](auto port) {
  return [port](long n, int) { return std::pair{std::string(DESKTOP), int(port(n))}; };
};

Pattern new_ports(int per_second) {
  return steady(fmt::format("the desktop's address from a new port per datagram at {}/s", per_second), per_second,
                at_desktop([](long n) { return 1024 + n % 31000; }));
}

// A port drawn at random for every datagram: some come again within a scan's span.
Pattern random_ports(int per_second) {
  return steady(fmt::format("the desktop's address from a random port per datagram at {}/s", per_second), per_second,
                at_desktop([](long n) { return 1024 + (static_cast<unsigned long>(n) * 2654435761u >> 7) % 31000; }));
}

std::vector<Pattern> patterns() {
  return {
      steady("the desktop's address from a new port per datagram at 1,000/s", 1000,
             at_desktop([](long n) { return 1024 + n % 31000; })),
      steady("the desktop's address from 20 ports in turn at 100/s", 100,
             at_desktop([](long n) { return 20000 + n % 20; })),
      steady("the desktop's address from 8 ports in turn at 40/s", 40,
             at_desktop([](long n) { return 20000 + n % 8; })),
      steady("the desktop's address from one port at 6/s", 6, at_desktop([](long) { return 20000; })),
      steady("the desktop's address from one port at 1,000/s", 1000, at_desktop([](long) { return 20000; })),
      // Sources (address, port) over the subnet's free addresses: on a /16 2,500 addresses, on a /24
      // the 240 free ones with about ten ports each.
      steady("2,500 forged sources at 3,000/s", 3000,
             [](long n, int prefix) {
               const long k = n % 2500;
               return std::pair{prefix == 16 ? forged_address(k, 16) : forged_address(k, 24), int(30000 + k)};
             }),
  };
}

// Sprays, forged scans, sources at the flood count and a desktop sending one copy a burst, at rates a
// loaded two-core machine keeps up with beside the others (sanitizers too): the full rates, and the
// tables filled first, are in the sweep below, and the limiter's own test has more.
std::vector<Pattern> more_patterns() {
  std::vector<Pattern> out;
  out.push_back(spray(1000));
  out.push_back(forged_scans(300));
  out.push_back(sources_at_flood_count(1000));
  out.push_back(one_copy(rotating_ports(500)));
  out.push_back(one_copy(spray(1000)));
  out.push_back(one_copy(pair_spray(1000)));
  out.push_back(one_copy(forged_scans(300)));
  return out;
}

// Scans forged from the desktop's address past the cap (a reply a scan: 512 of 833 scans a second at
// 5,000/s, 512 of 1,667 at 10,000/s). A desktop sending one copy a burst, a shape the forged scans lack,
// keeps the replies left for it (at least 8 of 10); one sending two, their very shape, is answered only in
// its share of the cap, by luck of when its bursts come: at least 2 of 10 at 5,000/s, none promised at
// 10,000/s.
std::vector<Pattern> forged_scans_past_the_cap() {
  std::vector<Pattern> out;
  for (const auto& [rate, two_copies_floor] : {std::pair{5000, 2}, std::pair{10000, 0}}) {
    Pattern two = forged_scans(rate);
    two.answered_at_least = two_copies_floor;
    out.push_back(std::move(two));
    Pattern one = one_copy(forged_scans(rate));
    // A loaded machine's socket drops some of its requests too.
    one.answered_at_least = 8;
    out.push_back(std::move(one));
  }
  return out;
}

// Sources drawn at random over the /16: some come back at a scan's gap by chance, and are no scan's
// later burst for that, so either desktop keeps what a spray of new sources leaves it.
// A loaded machine's socket drops some of the desktop's requests too, and at 20,000/s a busy two-core
// machine's kiosk falls behind and drops more; the rule that let random sources spend the reserve left
// about 1 of 10 there.
std::vector<Pattern> random_sprays(int per_second, int answered_at_least) {
  std::vector<Pattern> out;
  for (Pattern p : {random_spray(per_second), one_copy(random_spray(per_second))}) {
    p.answered_at_least = answered_at_least;
    out.push_back(std::move(p));
  }
  return out;
}

// The kiosk's replies as a host on the link takes them in: every UDP datagram from the kiosk's port
// that comes in on `device` of `ns`, by the time its interface took it (from a packet socket, so no
// port need listen). What the kiosk promises holds there, after its queue and the link.
class ReplyTap {
 public:
  ReplyTap(const Namespace& ns, const std::string& device) {
    ns.run([&] {
      m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
      if (m_fd < 0) return;
      const int on = 1, room = 4 << 20;
      ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      const timeval wake{0, 100000};
      ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
      sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_IP);
      at.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
      if (at.sll_ifindex == 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(m_fd);
        m_fd = -1;
      }
    });
    if (m_fd >= 0) m_reader = std::thread([this] { read(); });
  }
  ~ReplyTap() { stop(); }
  ReplyTap(const ReplyTap&) = delete;
  ReplyTap& operator=(const ReplyTap&) = delete;

  // Empty, or why the count is not whole.
  std::string stop() {
    m_reading = false;
    if (m_reader.joinable()) m_reader.join();
    if (m_fd < 0) return m_error.empty() ? "no packet socket on the desktop's link" : m_error;
    tpacket_stats stats{};
    socklen_t n = sizeof stats;
    if (::getsockopt(m_fd, SOL_PACKET, PACKET_STATISTICS, &stats, &n) == 0) m_dropped += stats.tp_drops;
    ::close(m_fd);
    m_fd = -1;
    if (m_dropped > 0) m_error = fmt::format("the desktop's packet socket dropped {} datagrams", m_dropped);
    return m_error;
  }

  // The most replies taken in within any 1.0 s (its ends included).
  long most_in_a_second() const {
    long most = 0;
    for (std::size_t first = 0, last = 0; last < m_times.size(); ++last) {
      while (m_times[last] - m_times[first] > 1s) ++first;
      most = std::max(most, static_cast<long>(last - first + 1));
    }
    return most;
  }

 private:
  void read() {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    unsigned char packet[256];
    while (m_reading) {
      sockaddr_ll from{};
      iovec iov{packet, sizeof packet};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(m_fd, &m, 0);
      if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) m_error = std::strerror(errno);
        continue;
      }
      if (from.sll_pkttype == PACKET_OUTGOING || got < 28 || (m.msg_flags & MSG_TRUNC)) continue;
      const std::size_t header = (packet[0] & 0x0F) * 4u;
      std::uint16_t sport = 0;
      if (packet[9] != IPPROTO_UDP || static_cast<std::size_t>(got) < header + 8) continue;
      std::memcpy(&sport, packet + header, 2);
      if (std::memcmp(packet + 12, &m_kiosk, 4) != 0 || ntohs(sport) != kiosk::DiscoveryResponderOptions{}.port)
        continue;
      std::optional<timespec> stamp;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t{};
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          stamp = t;
        }
      if (!stamp) {
        m_error = "a reply came without the time its interface took it in";
        continue;
      }
      m_times.push_back(std::chrono::seconds(stamp->tv_sec) + std::chrono::nanoseconds(stamp->tv_nsec));
    }
  }

  int m_fd = -1;
  in_addr m_kiosk = v4(KIOSK);
  std::atomic<bool> m_reading{true};
  std::thread m_reader;
  std::vector<std::chrono::nanoseconds> m_times;
  std::string m_error;
  long m_dropped = 0;
};

struct Outcome {
  std::string error;
  int answered = 0;
  // Scans not answered while the kiosk's socket had no room for some datagrams: their requests may
  // never have reached the kiosk (a loaded machine's), which judged only what it read.
  int unread = 0;
  std::string scans = {};  // each scan in turn: + answered, - not, ? not while datagrams were dropped
  long forged = 0;
  double seconds = 0;
  // What the kiosk sent while forged at: UDP datagrams and bytes (its replies), and every byte its
  // interface sent (the replies with their headers, address resolution).
  long replies = 0, reply_bytes = 0, wire_bytes = 0;
  long dropped = 0;  // datagrams to the kiosk its socket had no room for
  // The most replies from the kiosk the desktop's interface took in within any 1.0 s, and why that
  // count is not whole (empty when it is).
  long most_in_a_second = 0;
  std::string tap_error;
};

// One desktop scan as the desktop makes it, a shorter window aside (long enough for a reply to its
// last burst from a kiosk slowed by a loaded machine): true when the kiosk was listed.
bool scan(const Namespace& desktop) {
  bool found = false;
  desktop.run([&] {
    DiscoveryOptions o;
    o.window = 1500ms;
    const auto hosts = run_lan_discovery(v4(DESKTOP), o);
    found = hosts && std::any_of(hosts->begin(), hosts->end(), [](const auto& h) { return h.ipAddress == KIOSK; });
  });
  return found;
}

// The kiosk's UDP counters and its interface's sent bytes, read inside its namespace.
struct Sent {
  long datagrams = 0, udp_bytes = 0, wire_bytes = 0, dropped = 0;
};
Sent sent_by(const Namespace& ns, const std::string& device) {
  Sent out;
  ns.run([&] {
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
      if (!line.starts_with("Udp: ")) continue;
      std::istringstream words(line.substr(5));
      std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
      if (names.empty()) {
        names = fields;
        continue;
      }
      for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
        if (names[i] == "OutDatagrams") out.datagrams = std::stol(fields[i]);
        if (names[i] == "RcvbufErrors") out.dropped = std::stol(fields[i]);
      }
    }
    std::ifstream dev("/proc/thread-self/net/dev");
    for (std::string line; std::getline(dev, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || line.substr(0, colon).find(device) == std::string::npos) continue;
      std::istringstream fields(line.substr(colon + 1));
      long v[9] = {};
      for (long& x : v) fields >> x;
      out.wire_bytes = v[8];  // the first sent field: bytes
    }
  });
  out.udp_bytes = out.datagrams * static_cast<long>(kiosk::build_discovery_reply(false, std::nullopt).size());
  return out;
}

// The hosts of one pattern on bridge `br<index>` and the kiosk's responder, answering a scan: empty, or
// what went wrong.
std::string set_up(int prefix, int index, const Pattern& pattern, const Namespace (&hosts)[3],
                   std::unique_ptr<AppContext>& app) {
  const auto& [kiosk, desktop, forger] = hosts;
  if (!kiosk.made() || !desktop.made() || !forger.made()) return "no namespace for a host";
  const std::string bridge = fmt::format("br{}", index), mask = fmt::format("/{}", prefix);
  auto error = ip_all({{"link", "add", bridge, "type", "bridge"}, {"link", "set", bridge, "up"}});
  if (error.empty()) error = plug(kiosk, bridge, fmt::format("k{}", index), KIOSK + mask);
  if (error.empty()) error = plug(desktop, bridge, fmt::format("d{}", index), DESKTOP + mask, pattern.desktop_routed);
  if (error.empty()) error = plug(forger, bridge, fmt::format("f{}", index), FORGER + mask);
  if (!error.empty()) return error;
  kiosk.run([&] {
    app = std::make_unique<AppContext>(true, std::make_shared<NullEventSink>(), 1);
    kiosk::DiscoveryResponderOptions o;
    o.poll_battery = false;
    if (!kiosk::start_discovery_responder(*app, std::make_shared<kiosk::KioskHostProcess>(), o)) app.reset();
  });
  if (!app) return "the kiosk's responder did not start";
  for (int i = 0; i < 5; ++i)
    if (scan(desktop)) return {};
  return "no scan answered before the forging";
}

// One pattern: a scan answered before the forging starts, then ten scans during it (after the port
// table is filled, if the pattern says so), the pauses between them out of step with the kiosk's
// clock. Every pattern's forging starts once all are set up (`set_up_all`): one still setting up would
// load the machine under the others' scans.
Outcome run_case(int prefix, int index, const Pattern& pattern, std::latch& set_up_all) {
  Outcome out;
  const Namespace hosts[3];
  const auto& [kiosk, desktop, forger] = hosts;
  std::unique_ptr<AppContext> app;
  out.error = set_up(prefix, index, pattern, hosts, app);
  set_up_all.arrive_and_wait();
  if (!out.error.empty()) {
    if (app) app->shutdown();
    return out;
  }

  std::atomic<bool> forging{true}, filled{pattern.filling.count() == 0};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    if (!forger.enter()) return;
    const RawSender raw;
    if (!raw.ok()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kiosk::DiscoveryResponderOptions{}.port);
    to.sin_addr = v4(KIOSK);
    const Emit emit = [&](const std::string& address, std::uint16_t port) {
      raw.send(address, port, to);
      sent.fetch_add(1, std::memory_order_relaxed);
    };
    const long filling = pattern.filling / 10ms;
    const Pattern filler = forged_scans(FILLING_RATE);
    // Ticks missed on a loaded machine are sent late rather than left out.
    auto next = Clock::now();
    for (long tick = 0; forging.load(); ++tick) {
      if (tick < filling) {
        filler.send(tick, prefix, emit);
      } else {
        if (tick == filling && !filled.exchange(true)) sent = 0;
        pattern.send(tick - filling, prefix, emit);
      }
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  for (const auto deadline = Clock::now() + pattern.filling + 30s; !filled && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  const std::string kiosk_device = fmt::format("k{}", index);
  ReplyTap tap(desktop, fmt::format("d{}", index));
  const Sent before = sent_by(kiosk, kiosk_device);
  const auto start = Clock::now();
  for (const auto pause : {130ms, 710ms, 420ms, 950ms, 260ms, 580ms, 40ms, 830ms, 360ms, 670ms}) {
    const long dropped = sent_by(kiosk, kiosk_device).dropped;
    const bool found = scan(desktop);
    const bool read_all = sent_by(kiosk, kiosk_device).dropped == dropped;
    out.answered += found ? 1 : 0;
    out.unread += !found && !read_all ? 1 : 0;
    out.scans += found ? '+' : read_all ? '-' : '?';
    std::this_thread::sleep_for(pause);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Sent after = sent_by(kiosk, kiosk_device);
  out.tap_error = tap.stop();
  out.most_in_a_second = tap.most_in_a_second();
  forging = false;
  flood.join();
  out.forged = sent.load();
  out.replies = after.datagrams - before.datagrams;
  out.dropped = after.dropped - before.dropped;
  out.reply_bytes = after.udp_bytes - before.udp_bytes;
  out.wire_bytes = after.wire_bytes - before.wire_bytes;
  app->shutdown();
  return out;
}

// Every pattern at once on subnets of `prefix` bits, on bridges numbered from `first`.
std::vector<Outcome> run_all(int prefix, const std::vector<Pattern>& all, int first = 0) {
  std::vector<Outcome> outcomes(all.size());
  std::latch set_up_all(static_cast<std::ptrdiff_t>(all.size()));
  std::vector<std::thread> cases;
  for (std::size_t i = 0; i < all.size(); ++i)
    cases.emplace_back([&, i] { outcomes[i] = run_case(prefix, first + static_cast<int>(i), all[i], set_up_all); });
  for (auto& c : cases) c.join();
  return outcomes;
}

void print(int prefix, const Pattern& p, const Outcome& o) {
  std::printf(
      "/%d, %s: %ld forged in %.1f s, %ld of them dropped at the kiosk's socket; desktop scans answered: %d of "
      "10 (%s, %d missed while its socket dropped datagrams); the kiosk sent %.0f replies/s, %.0f reply bytes/s, %.0f "
      "bytes/s on its link; the desktop took in at "
      "most %ld of them in a second\n",
      prefix, p.kind.c_str(), o.forged, o.seconds, o.dropped, o.answered, o.scans.c_str(), o.unread,
      o.replies / o.seconds, o.reply_bytes / o.seconds, o.wire_bytes / o.seconds, o.most_in_a_second);
}

// Each pattern is answered in at least its floor of its ten scans (nine unless it says), and what the
// kiosk sends stays within the cap. The floor is of what the kiosk read: a scan missed while its socket
// dropped datagrams (a loaded machine falling behind the forger) is not held against it.
void scans_under_each_pattern(int prefix, const std::vector<Pattern>& all) {
  const auto outcomes = run_all(prefix, all);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].kind);
    const Outcome& o = outcomes[i];
    ASSERT_EQ(o.error, "");
    print(prefix, all[i], o);
    EXPECT_GT(o.forged, static_cast<long>(o.seconds * all[i].per_second * 0.8));
    EXPECT_GE(o.answered + o.unread, all[i].answered_at_least);
    EXPECT_LE(o.replies / o.seconds, kiosk::DiscoveryResponderOptions{}.total_per_second * 1.05);
    // In every second, not only on average: a responder behind on its queue must not send late
    // replies on top of the next second's.
    EXPECT_EQ(o.tap_error, "");
    EXPECT_LE(o.most_in_a_second, kiosk::DiscoveryResponderOptions{}.total_per_second);
  }
}

OwnNetworkRun inside(const char* filter) {
  return {.filter = filter,
          .limit = std::chrono::seconds(120),
          .needs_veth = true,
          .unset = {"PELMOR_DISCOVERY_TARGETS", "PELMOR_DISCOVERY_LOCAL_IPV4"}};
}

TEST(KioskDiscoveryForgers, ScansOnASixteenAreAnsweredUnderEachPattern) {
  if (!inside_own_network())
    return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnASixteenAreAnsweredUnderEachPattern"));
  scans_under_each_pattern(16, patterns());
}

TEST(KioskDiscoveryForgers, ScansOnATwentyFourAreAnsweredUnderEachPattern) {
  if (!inside_own_network())
    return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnATwentyFourAreAnsweredUnderEachPattern"));
  scans_under_each_pattern(24, patterns());
}

TEST(KioskDiscoveryForgers, ScansOnASixteenAreAnsweredUnderSpraysAndForgedScans) {
  if (!inside_own_network())
    return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnASixteenAreAnsweredUnderSpraysAndForgedScans"));
  scans_under_each_pattern(16, more_patterns());
}

TEST(KioskDiscoveryForgers, ScansOnATwentyFourAreAnsweredUnderSpraysAndForgedScans) {
  if (!inside_own_network())
    return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnATwentyFourAreAnsweredUnderSpraysAndForgedScans"));
  scans_under_each_pattern(24, more_patterns());
}

TEST(KioskDiscoveryForgers, ScansOnASixteenAreAnsweredUnderForgedScansPastTheCap) {
  if (!inside_own_network())
    return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnASixteenAreAnsweredUnderForgedScansPastTheCap"));
  scans_under_each_pattern(16, forged_scans_past_the_cap());
}

TEST(KioskDiscoveryForgers, ScansOnASixteenAreAnsweredUnderRandomSpraysAt10000) {
  if (!inside_own_network())
    return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnASixteenAreAnsweredUnderRandomSpraysAt10000"));
  scans_under_each_pattern(16, random_sprays(10000, 8));
}

TEST(KioskDiscoveryForgers, ScansOnASixteenAreAnsweredUnderRandomSpraysAt20000) {
  if (!inside_own_network())
    return rerun_in_own_network(inside("KioskDiscoveryForgers.ScansOnASixteenAreAnsweredUnderRandomSpraysAt20000"));
  scans_under_each_pattern(16, random_sprays(20000, 5));
}

// PELMOR_FORGER_ONLY: texts separated by |, a pattern is kept when its own holds any of them.
bool chosen(const std::string& kind) {
  const char* only = std::getenv("PELMOR_FORGER_ONLY");
  if (!only || !*only) return true;
  std::istringstream texts(only);
  for (std::string text; std::getline(texts, text, '|');)
    if (!text.empty() && kind.find(text) != std::string::npos) return true;
  return false;
}

// The measurement behind the limits the responder states, not part of the test command (it takes
// minutes): each pattern at each rate of PELMOR_FORGER_RATES (datagrams a second, comma separated),
// every chosen pattern of a rate at once, on a /16. scripts/measure-discovery-forgers.sh runs it.
TEST(KioskDiscoveryForgers, DISABLED_RateSweep) {
  std::vector<int> rates;
  const char* listed = std::getenv("PELMOR_FORGER_RATES");
  std::istringstream in(listed ? listed : "1000,2000,5000,10000,20000");
  for (std::string r; std::getline(in, r, ',');) rates.push_back(std::stoi(r));
  if (!inside_own_network()) {
    OwnNetworkRun run = inside("KioskDiscoveryForgers.DISABLED_RateSweep");
    run.limit = std::chrono::seconds(60 + 45 * static_cast<long>(rates.size())) +
                filling_time() * static_cast<long>(rates.size());
    return rerun_in_own_network(run);
  }
  for (std::size_t round = 0; round < rates.size(); ++round) {
    const int r = rates[round];
    std::vector<Pattern> all = {
        spray(r),
        pair_spray(r),
        random_spray(r),
        random_spray(r, 2),
        forged_scans(r),
        forged_scans(r, 1),
        sources_at_flood_count(r),
        rotating_ports(r),
        new_ports(r),
        after_filling(forged_scans(r)),
    };
    for (std::size_t i = 0, n = all.size(); i < n; ++i) all.push_back(one_copy(all[i]));
    // Faster, ports drawn again within a scan's span make it a forger of scans.
    all.push_back(after_filling(one_copy(random_ports(std::min(r, 1000)))));
    std::erase_if(all, [&](const Pattern& p) { return !chosen(p.kind); });
    const auto outcomes = run_all(16, all, static_cast<int>(round * all.size()));
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!outcomes[i].error.empty())
        ADD_FAILURE() << all[i].kind << ": " << outcomes[i].error;
      else
        print(16, all[i], outcomes[i]);
    }
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace pelmor::test::forgers
