#include "modules/kiosk/services/discovery_responder.hpp"

#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/text.hpp"
#include "modules/kiosk/services/kiosk_host_service.hpp"
#include "platform/datagram.hpp"
#include "services/runs/child_io.hpp"

namespace pelmor::kiosk {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr std::size_t BUFFER = 1024;

// Fixed one-second windows. A request passes its source's own limits first, and only then takes a
// reply from the cap all sources share, so sources that are refused use none of it:
// - a source sending more requests than any desktop does (a scan is three bursts) is held back
//   alone until it has stopped flooding for a while. Anyone on the LAN can forge that source, so it
//   is slowed, not silenced: each of its ports that asks again within a scan's span without
//   flooding itself (a desktop's scan comes from one port) still gets a reply a second, a few a
//   second in all;
// - a source has a small quota of replies of its own, and all of them share a cap. The last part of
//   the cap is kept for the later bursts of a scan (a request from a source that asked moments
//   before), so many forged sources, each inside its quota, cannot use up what a desktop's scan needs.
// A desktop sends each burst to two broadcast addresses at once: requests of a source that close
// together count as one. The table holds only sources seen lately and never grows past its bound.
class RateLimit {
 public:
  RateLimit(const DiscoveryResponderOptions& o)
      : m_per_source(o.per_source_per_second),
        m_total(o.total_per_second),
        m_flood(o.flood_requests_per_second),
        m_held_replies(o.held_replies_per_second),
        m_scan_reserve(std::clamp(o.scan_reserve_per_second, 0, o.total_per_second)),
        m_hold(o.flood_hold_back) {}

  bool allow(const asio::ip::address& source, std::uint16_t port) {
    const auto now = Clock::now();
    if (now - m_window >= std::chrono::seconds(1)) {
      m_window = now;
      m_all = 0;
      if (m_sources.size() > MAX_SOURCES / 2) forget_quiet(now);
    }
    auto it = m_sources.find(source);
    if (it == m_sources.end()) {
      if (m_sources.size() >= MAX_SOURCES) forget_quiet(now);
      // With the table full of sources seen this moment, a new one is taken for part of a flood.
      if (m_sources.size() >= MAX_SOURCES) return false;
      it = m_sources.emplace(source, Source{}).first;
    }
    Source& s = it->second;
    if (s.window != m_window) {
      s.window = m_window;
      s.requests = 0;
      s.replies = 0;
    }
    // The copy of a burst's request to the other address is no further request; a third request
    // as close is one (a flood sent in bursts of its own is counted).
    const bool repeat = s.last_request && now - *s.last_request < SAME_BURST && !s.last_was_copy;
    s.last_was_copy = repeat;
    const bool continues_scan = s.last_request && now - *s.last_request < SCAN_SPAN;
    s.last_request = now;
    if (!repeat && ++s.requests > m_flood) s.held_until = now + m_hold;
    PortSlot* answered_port = nullptr;
    if (s.held_until && now < *s.held_until) {
      // Its ports are told apart only while it is held.
      if (!s.ports) s.ports = std::make_unique<HeldPorts>();
      PortSlot& p = port_slot(*s.ports, port);
      const bool port_again = p.last_request && now - *p.last_request < SCAN_SPAN;
      const bool copy = p.last_request && now - *p.last_request < SAME_BURST && !p.last_was_copy;
      p.last_was_copy = copy;
      if (!copy && ++p.requests > m_flood) p.flooded = true;
      p.last_request = now;
      // A scan asks more than once from its port (each burst twice, three bursts): a port heard
      // for the first time is not answered yet, so a forger changing ports gets nothing.
      if (p.flooded || p.replied || !port_again || s.replies >= m_held_replies) return false;
      answered_port = &p;
    } else {
      s.ports.reset();
      if (s.replies >= m_per_source) return false;
    }
    if (m_all >= m_total || (m_all >= m_total - m_scan_reserve && !continues_scan)) return false;
    if (answered_port) answered_port->replied = true;
    ++s.replies;
    ++m_all;
    return true;
  }

 private:
  static constexpr std::size_t MAX_SOURCES = 4096;
  static constexpr auto SAME_BURST = std::chrono::milliseconds(20);
  // A scan's three bursts lie within half a second.
  static constexpr auto SCAN_SPAN = std::chrono::milliseconds(600);

  // One port of a source, in the current window.
  struct PortSlot {
    std::uint16_t port = 0;
    Clock::time_point window{};
    int requests = 0;
    bool replied = false;
    bool flooded = false;  // for as long as the port is remembered
    bool last_was_copy = false;
    std::optional<Clock::time_point> last_request;
  };

  // The ports a held source was heard from last; a new one takes the place of the one quiet longest.
  // Room for the forged requests that may come between the two copies of a scan's burst.
  using HeldPorts = std::array<PortSlot, 32>;

  struct Source {
    Clock::time_point window{};
    int requests = 0, replies = 0;
    bool last_was_copy = false;
    std::optional<Clock::time_point> last_request, held_until;
    std::unique_ptr<HeldPorts> ports;  // while held
  };

  PortSlot& port_slot(HeldPorts& ports, std::uint16_t port) {
    PortSlot* slot = &ports.front();
    for (PortSlot& p : ports) {
      if (p.last_request && p.port == port) {
        slot = &p;
        break;
      }
      if (!p.last_request || (slot->last_request && *p.last_request < *slot->last_request)) slot = &p;
    }
    if (!slot->last_request || slot->port != port) {
      *slot = PortSlot{};
      slot->port = port;
    }
    if (slot->window != m_window) {
      slot->window = m_window;
      slot->requests = 0;
      slot->replied = false;
    }
    return *slot;
  }

  // Drops the sources neither held back nor heard from in the last few seconds.
  void forget_quiet(Clock::time_point now) {
    std::erase_if(m_sources, [&](const auto& entry) {
      const Source& s = entry.second;
      const bool held = s.held_until && now < *s.held_until;
      return !held && (!s.last_request || now - *s.last_request > std::chrono::seconds(5));
    });
  }

  int m_per_source, m_total, m_flood, m_held_replies, m_scan_reserve;
  std::chrono::seconds m_hold;
  Clock::time_point m_window{};
  std::map<asio::ip::address, Source> m_sources;
  int m_all = 0;
};

// The IPv4 subnets of this machine's interfaces, looked up again now and then (an interface comes
// up, a network changes).
class LocalSubnets {
 public:
  // True when `source` lies on a subnet of the interface the request came in on. A request from
  // this machine to one of its own addresses comes in on loopback: the interface holding the
  // address it was sent to stands for it then.
  bool on_receiving_subnet(unsigned ifindex, in_addr destination, in_addr source) {
    refresh();
    const std::uint32_t dst = ntohl(destination.s_addr), src = ntohl(source.s_addr);
    unsigned index = ifindex;
    const bool via_loopback = std::any_of(m_subnets.begin(), m_subnets.end(),
                                          [&](const Subnet& s) { return s.ifindex == ifindex && s.loopback; });
    if (via_loopback && (dst >> 24) != 127) {
      const auto holder =
          std::find_if(m_subnets.begin(), m_subnets.end(), [&](const Subnet& s) { return s.address == dst; });
      if (holder == m_subnets.end()) return false;
      index = holder->ifindex;
    }
    return std::any_of(m_subnets.begin(), m_subnets.end(), [&](const Subnet& s) {
      return s.ifindex == index && s.mask != 0xFFFFFFFFu && (src & s.mask) == (s.address & s.mask);
    });
  }

 private:
  struct Subnet {
    unsigned ifindex;
    std::uint32_t address, mask;
    bool loopback;
  };

  void refresh() {
    const auto now = Clock::now();
    if (m_read && now - *m_read < std::chrono::seconds(2)) return;
    m_read = now;
    m_subnets.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
      const unsigned index = ::if_nametoindex(i->ifa_name);
      if (index == 0) continue;
      m_subnets.push_back({index, ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr),
                           ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr),
                           (i->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
  }

  std::optional<Clock::time_point> m_read;
  std::vector<Subnet> m_subnets;
};

// A request "from" a broadcast, multicast or unspecified address is forged: answering it would
// reflect the reply onto a whole network.
bool answerable(const udp::endpoint& sender) {
  if (sender.port() == 0) return false;
  const auto a = sender.address();
  if (a.is_unspecified() || a.is_multicast()) return false;
  return !(a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast());
}

struct Responder {
  Responder(asio::io_context& io, udp::socket s, const directory::BaseDir& base_dir,
            std::shared_ptr<KioskHostProcess> h, std::shared_ptr<LatestBatteryReading> b,
            const DiscoveryResponderOptions& o)
      : socket(std::move(s)), backoff(io), base(base_dir), hosts(std::move(h)), slot(std::move(b)), limit(o) {}

  // Each datagram is read with the interface it came in on and the address it was sent to, so a
  // forged source off that interface's subnet is dropped before it counts against any limit.
  void receive() {
    socket.async_wait(udp::socket::wait_read, [this](std::error_code ec) { readable(ec); });
  }

  void readable(std::error_code ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket.is_open()) return;
    // A burst at a time, then back to the loop (a stop is noticed between bursts).
    for (int i = 0; !ec && i < 64; ++i) {
      const auto got = receive_datagram(socket.native_handle(), buffer);
      if (!got) {
        ec = std::error_code(got.error(), std::system_category());
        break;
      }
      if (!*got) break;
      if ((*got)->from.sin_family != AF_INET || !(*got)->arrived) continue;
      handle((*got)->from, *(*got)->arrived, (*got)->length);
    }
    if (ec) {
      // Transient (ICMP refusals, no buffers, an interface going down): report, pause, go on.
      log_diagnostic("Kiosk discovery responder socket error: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      backoff.async_wait([this](std::error_code e) {
        if (e != asio::error::operation_aborted) receive();
      });
      return;
    }
    receive();
  }

  void handle(const sockaddr_in& from, const in_pktinfo& info, std::size_t n) {
    const udp::endpoint sender(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    // A datagram that filled the whole buffer was longer than a request may be.
    const bool oversized = n > BUFFER;
    if (oversized || !answerable(sender) || !is_discovery_request(std::string_view(buffer.data(), n))) return;
    if (!subnets.on_receiving_subnet(static_cast<unsigned>(info.ipi_ifindex), info.ipi_addr, from.sin_addr)) return;
    if (!limit.allow(sender.address(), sender.port())) return;
    const bool running = host_running();
    std::optional<BatteryData> battery;
    {
      std::lock_guard lock(slot->mutex);
      battery = slot->reading;
    }
    const std::string reply = build_discovery_reply(running, battery);
    // The socket is non-blocking: a reply that does not fit (its queue full of replies waiting for the
    // address of a peer that is not there) is dropped rather than holding up the next request.
    std::error_code send_ec;
    socket.send_to(asio::buffer(reply), sender, 0, send_ec);
  }

  // Our own hosts are looked up each time; a host started outside the program takes a process
  // listing, so that answer is reused for a second rather than costing one per request.
  bool host_running() {
    {
      std::lock_guard lock(hosts->mutex);
      if (!hosts->entries.empty()) return true;
    }
    const auto now = Clock::now();
    if (!external_checked || now - *external_checked >= std::chrono::seconds(1)) {
      external_running = is_external_host_running(base);
      external_checked = now;
    }
    return external_running;
  }

  udp::socket socket;
  asio::steady_timer backoff;
  std::optional<Clock::time_point> external_checked;
  bool external_running = false;
  // The context's: it outlives the responder.
  const directory::BaseDir& base;
  std::shared_ptr<KioskHostProcess> hosts;
  std::shared_ptr<LatestBatteryReading> slot;
  RateLimit limit;
  LocalSubnets subnets;
  std::array<char, BUFFER + 1> buffer{};
};

}  // namespace

DiscoveryResponderOptions discovery_options_from_environment() {
  DiscoveryResponderOptions o;
  if (const char* a = std::getenv("PELMOR_KIOSK_DISCOVERY_ADDRESS"); a && *a) o.address = a;
  if (const char* p = std::getenv("PELMOR_KIOSK_DISCOVERY_PORT"); p && *p) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end && *end == '\0' && v >= 0 && v <= 65535) o.port = static_cast<std::uint16_t>(v);
  }
  return o;
}

std::string build_discovery_reply(bool host_running, const std::optional<BatteryData>& battery) {
  std::string out;
  out.reserve(128);
  out += R"({"discovery_magic":")";
  out += DISCOVERY_REQUEST;
  out += R"(","robot_type":"tandrell","host_running":)";
  out += host_running ? "true" : "false";
  out += R"(,"command_port":5555,"observation_port":5556,"battery_data":)";
  out += battery ? battery_json(*battery) : std::string("null");
  out += "}";
  return out;
}

bool is_discovery_request(std::string_view datagram) { return trim_unicode(lossy_utf8(datagram)) == DISCOVERY_REQUEST; }

Result<void> start_discovery_responder(AppContext& app, std::shared_ptr<KioskHostProcess> hosts,
                                       const DiscoveryResponderOptions& options,
                                       std::shared_ptr<LatestBatteryReading> slot) {
  auto io = std::make_shared<asio::io_context>(1);
  udp::socket socket(*io);
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(options.address, ec);
  if (ec) return std::unexpected(fmt::format("Failed to bind kiosk discovery responder socket: {}", ec.message()));
  // Close-on-exec from the start: no child (the web process included) may hold the port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ec = std::error_code(errno, std::system_category());
  if (!ec) socket.assign(udp::v4(), fd, ec);
  if (ec && fd >= 0) ::close(fd);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) {
    // Room for the replies that wait on address resolution; the system caps the size.
    const int bytes = 1 << 20;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    // Each request's receiving interface and destination, for the subnet check.
    const int on = 1;
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
      ec = std::error_code(errno, std::system_category());
  }
  if (!ec) {
    socket.bind(udp::endpoint(address, options.port), ec);
  }
  if (ec) return std::unexpected(fmt::format("Failed to bind kiosk discovery responder socket: {}", ec.message()));
  if (!slot) slot = std::make_shared<LatestBatteryReading>();

  if (options.poll_battery) {
    auto cache = app.states().get<BatteryCache>();
    if (!cache) cache = std::make_shared<BatteryCache>();
    const directory::BaseDir& base = app.base_dir();
    (void)app.threads().start(
        [&base, cache, slot](const std::stop_token& st) { battery_poll_loop(base, *cache, *slot, st); });
  }
  auto responder = std::make_shared<Responder>(*io, std::move(socket), app.base_dir(), std::move(hosts), slot, options);
  // Handlers hold the responder by address: it is ended (socket closed) before the context goes.
  const bool started = app.threads().start([io, responder](const std::stop_token& st) mutable {
    std::stop_callback on_stop(st, [io] { io->stop(); });
    responder->receive();
    io->run();
    std::error_code ignored;
    responder->backoff.cancel();
    responder->socket.close(ignored);
    responder.reset();
  });
  if (!started) return std::unexpected(std::string("Failed to start kiosk discovery responder thread"));
  return {};
}

}  // namespace pelmor::kiosk
