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
#include <ctime>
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
#include "modules/kiosk/services/discovery_rate_limit.hpp"
#include "modules/kiosk/services/kiosk_host_service.hpp"
#include "platform/datagram.hpp"
#include "services/runs/child_io.hpp"

namespace pelmor::kiosk {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr std::size_t BUFFER = 1024;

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
      handle((*got)->from, *(*got)->arrived, (*got)->received, (*got)->length);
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

  void handle(const sockaddr_in& from, const in_pktinfo& info, const std::optional<timespec>& received, std::size_t n) {
    const udp::endpoint sender(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    // A datagram that filled the whole buffer was longer than a request may be.
    const bool oversized = n > BUFFER;
    if (oversized || !answerable(sender) || !is_discovery_request(std::string_view(buffer.data(), n))) return;
    if (!subnets.on_receiving_subnet(static_cast<unsigned>(info.ipi_ifindex), info.ipi_addr, from.sin_addr)) return;
    // What may take a while (a process listing) comes before the reply is allowed: the cap counts
    // it from when it is sent.
    const bool running = host_running();
    if (!limit.allow(ntohl(from.sin_addr.s_addr), sender.port(), arrival(received), Clock::now())) return;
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
    limit.sent(Clock::now());
  }

  // When the system took the datagram in, on the steady clock: a scan's bursts are told by their gaps,
  // which a responder held up now and then would stretch and squeeze. A wall clock set meanwhile
  // leaves the time of reading.
  static Clock::time_point arrival(const std::optional<timespec>& received) {
    const auto now = Clock::now();
    if (!received) return now;
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const auto age = std::chrono::seconds(wall.tv_sec - received->tv_sec) +
                     std::chrono::nanoseconds(wall.tv_nsec - received->tv_nsec);
    if (age < Clock::duration::zero() || age > std::chrono::seconds(1)) return now;
    return now - std::chrono::duration_cast<Clock::duration>(age);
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
      // A search cut short tells nothing: the last answer stands meanwhile.
      if (auto running = is_external_host_running(base)) external_running = *running;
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
  DiscoveryRateLimit limit;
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

bool is_discovery_request(std::string_view datagram) {
  // A desktop's request is the bare bytes: no decoding for it, under a flood of the same.
  if (datagram == DISCOVERY_REQUEST) return true;
  return trim_unicode(lossy_utf8(datagram)) == DISCOVERY_REQUEST;
}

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
    // Room for the replies that wait on address resolution, and for the requests that come while the
    // responder is held up (a forger's burst would push a desktop's out); the system caps the sizes.
    const int bytes = 1 << 20;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Each request's receiving interface and destination, for the subnet check.
    const int on = 1;
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
      ec = std::error_code(errno, std::system_category());
    // When each came in, for the gaps between a scan's bursts; without it, the time it is read.
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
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
