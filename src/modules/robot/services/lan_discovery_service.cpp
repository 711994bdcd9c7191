/*
 * Finds robots on the local network by sending a UDP request and gathering the replies.
 * discover_lan_network picks the desktop's private address and calls run_lan_discovery, which
 * chooses targets, opens one socket, and sends bursts and reads replies in a single loop until the
 * window ends. A datagram must come from a subnet of its arrival interface and parse as a robot
 * reply before it is merged into the list by sender address. Addresses stay in network byte order
 * inside in_addr and are turned to host order for masks, shifts and comparisons of octets. Two
 * environment variables can replace the detected address and the targets.
 */
#include "modules/robot/services/lan_discovery_service.hpp"

#include <ifaddrs.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sys/socket.h>

#include "base/directory.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "platform/datagram.hpp"
#include "platform/process.hpp"
#include "records/record.hpp"

namespace pelmor {

namespace {

// A fixed ASCII set, so the result does not change with the locale and bytes above 127 are no
// problem, as they could be for isspace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and lives no longer than it; text of blanks alone
// becomes empty.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The address is expected in network order already, while the port is given in host order and
// converted here.
sockaddr_in make_addr(in_addr a, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr = a;
  s.sin_port = htons(port);
  return s;
}

std::uint8_t last_octet_key(const std::string& ip) {
  auto a = parse_ipv4(ip);
  if (!a) return 255;
  return static_cast<std::uint8_t>(ntohl(a->s_addr) & 0xFF);
}

// The IPv4 subnets of each interface, by interface index.
struct Subnet {
  unsigned ifindex;
  std::uint32_t network, mask;
};

std::vector<Subnet> local_subnets() {
  std::vector<Subnet> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and on_subnet_of then matches no sender.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list entries without an address or a netmask, so the pointers are tested
    // before the family is read.
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    // Zero means the name no longer belongs to an interface, for example one removed since the
    // listing was taken.
    if (index == 0) continue;
    const std::uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    const std::uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    out.push_back({index, addr & mask, mask});
  }
  ::freeifaddrs(list);
  return out;
}

bool on_subnet_of(const std::vector<Subnet>& subnets, unsigned ifindex, in_addr sender) {
  const std::uint32_t a = ntohl(sender.s_addr);
  return std::any_of(subnets.begin(), subnets.end(),
                     [&](const Subnet& s) { return s.ifindex == ifindex && (a & s.mask) == s.network; });
}

using Socket = UniqueFd;

}  // namespace

// Reads one field per pass and consumes it from the front of the view, building the value in host
// order.
std::optional<in_addr> parse_ipv4(std::string_view text) {
  text = trim_ascii(text);
  std::uint32_t value = 0;
  int fields = 0;
  while (fields < 4) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // Refuses an empty field, as in 1..2.3, and a leading zero, as in 01, while a single 0 is
    // fine. The limit of three digits keeps v at 999 or less, so the sum below cannot overflow.
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + static_cast<unsigned>(text[k] - '0');
    if (v > 255) return std::nullopt;
    value = (value << 8) | v;
    text.remove_prefix(n);
    ++fields;
    if (fields < 4) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  // Anything left after the fourth field, such as a fifth one or a trailing dot, makes the whole
  // text invalid.
  if (!text.empty()) return std::nullopt;
  in_addr a{};
  a.s_addr = htonl(value);
  return a;
}

std::string ipv4_text(in_addr addr) {
  const std::uint32_t v = ntohl(addr.s_addr);
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

bool is_private_ipv4(in_addr addr) {
  const std::uint32_t v = ntohl(addr.s_addr);
  const unsigned a = v >> 24, b = (v >> 16) & 0xFF;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::optional<in_addr> first_private_ipv4_in_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto is_piece = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    while (i < text.size() && !is_piece(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_piece(text[i])) ++i;
    if (i > start) {
      if (auto a = parse_ipv4(text.substr(start, i - start)); a && is_private_ipv4(*a)) return a;
    }
  }
  return std::nullopt;
}

std::string ipv4_address_listing() {
  std::string out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Neither the interface's state nor its kind is looked at, so loopback is listed too; the
    // private-range test is left to the scan of this text.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    out += ipv4_text(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    out += '\n';
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<in_addr> detect_private_lan_ipv4() {
  // A non-empty override settles the matter: if it is malformed or not private the answer is none,
  // with no fall back to detection. An empty value counts as unset.
  if (const char* forced = std::getenv("PELMOR_DISCOVERY_LOCAL_IPV4"); forced && *forced) {
    auto a = parse_ipv4(forced);
    if (a && is_private_ipv4(*a)) return a;
    return std::nullopt;
  }
  // Connecting a UDP socket sends nothing; it only makes the system pick the outgoing interface.
  for (const char* probe : {"1.1.1.1", "8.8.8.8"}) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Failing to create or bind a socket has nothing to do with the probe address, so the loop
    // ends and the interface listing is tried. A failed connect below moves on to the next probe.
    if (fd < 0) break;
    // From here the descriptor is closed on each way out of the pass, be it break, continue or
    // return.
    Socket s(fd);
    sockaddr_in any = make_addr(in_addr{htonl(INADDR_ANY)}, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) break;
    in_addr target{};
    ::inet_pton(AF_INET, probe, &target);
    sockaddr_in dst = make_addr(target, 80);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    // The route may leave through an interface with a public address; that one is passed over.
    if (is_private_ipv4(local.sin_addr)) return local.sin_addr;
  }
  // Without a usable route, as on a network with no way out to the internet, the first private
  // address in listing order is taken.
  return first_private_ipv4_in_text(ipv4_address_listing());
}

std::optional<records::DiscoveredRobot> accept_discovery_reply(std::string_view datagram, in_addr sender) {
  // The cleaned text needs a name of its own, because the trimmed view parsed below points into
  // it.
  const std::string text = lossy_utf8(datagram);
  auto reply = records::parse_text<TandrellDiscoveredRobot>(trim_unicode(text));
  if (!reply) return std::nullopt;
  // The reply must repeat the request's magic, which sorts out unrelated JSON arriving on the
  // port.
  if (trim_unicode(reply->discovery_magic) != DISCOVERY_MAGIC) return std::nullopt;
  if (!ascii_iequals(trim_unicode(reply->robot_type), "tandrell")) return std::nullopt;
  records::DiscoveredRobot r;
  // The address comes from the datagram's sender, not from its content; the reply record has no
  // field for it.
  r.ipAddress = ipv4_text(sender);
  // Fields a reply leaves out get defaults: the host counts as running, with ports 5555 and 5556.
  r.hostRunning = reply->host_running.value_or(true);
  r.commandPort = reply->command_port.value_or(5555);
  r.observationPort = reply->observation_port.value_or(5556);
  r.source = "udp-discovery";
  r.robotType = "tandrell";
  r.batteryData = reply->battery_data;
  return r;
}

std::optional<in_addr> directed_broadcast(in_addr address, in_addr mask) {
  const std::uint32_t m = ntohl(mask.s_addr);
  // A /31 holds two hosts and no broadcast; a /32 is one host.
  if (~m <= 1u) return std::nullopt;
  return in_addr{htonl(ntohl(address.s_addr) | ~m)};
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Skips the same entries as local_subnets, but keeps network byte order and the flags, which
    // discovery_targets needs.
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    out.push_back({reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                   reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, i->ifa_flags});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<sockaddr_in> discovery_targets(in_addr local, const std::vector<InterfaceAddress>& interfaces) {
  std::vector<sockaddr_in> out;
  const auto add = [&](in_addr a) {
    const bool known =
        std::any_of(out.begin(), out.end(), [&](const auto& t) { return t.sin_addr.s_addr == a.s_addr; });
    if (!known) out.push_back(make_addr(a, DISCOVERY_PORT));
  };
  add(in_addr{htonl(INADDR_BROADCAST)});
  bool local_held = false;
  for (const auto& i : interfaces) {
    const bool is_local = i.address.s_addr == local.s_addr;
    // Recorded before the filter below, so the address counts as held even if its subnet then
    // yields no broadcast.
    local_held = local_held || is_local;
    // The desktop's own address counts wherever it is; loopback and point-to-point links have no LAN.
    const bool lan = (i.flags & IFF_UP) && !(i.flags & (IFF_LOOPBACK | IFF_POINTOPOINT));
    if (!is_local && !lan) continue;
    if (auto b = directed_broadcast(i.address, i.mask)) add(*b);
  }
  // The dereference relies on the fixed /24 mask, for which directed_broadcast has a value
  // whatever the address.
  if (!local_held) add(*directed_broadcast(local, in_addr{htonl(0xFFFFFF00u)}));
  return out;
}

std::vector<sockaddr_in> discovery_targets(in_addr local) { return discovery_targets(local, interface_addresses()); }

// The outer optional tells unset from set, and the Result inside tells a bad list from a good one.
// A variable that is set but empty gives an empty list, which still replaces the broadcast
// targets.
std::optional<Result<std::vector<sockaddr_in>>> injected_discovery_targets() {
  const char* env = std::getenv("PELMOR_DISCOVERY_TARGETS");
  if (!env) return std::nullopt;
  std::vector<sockaddr_in> out;
  std::string_view rest(env);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = trim_ascii(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty items are skipped, so doubled or trailing commas do no harm.
    if (item.empty()) continue;
    auto colon = item.rfind(':');
    std::uint16_t port = 0;
    std::optional<in_addr> addr;
    // The port is required: without a colon addr stays empty and the item is refused below.
    if (colon != std::string_view::npos) {
      addr = parse_ipv4(item.substr(0, colon));
      auto digits = item.substr(colon + 1);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // The number must fill the rest of the item and fit 16 bits, so 80x, 70000 and 0 are all
      // refused.
      if (ec != std::errc() || p != digits.data() + digits.size() || port == 0) addr.reset();
    }
    if (!addr) return std::unexpected(fmt::format("Invalid discovery target: {}", item));
    if ((ntohl(addr->s_addr) >> 24) != 127) {
      return std::unexpected(fmt::format("Discovery target is not a loopback address: {}", item));
    }
    out.push_back(make_addr(*addr, port));
  }
  return out;
}

namespace {

// The targets the options name, else the injected loopback ones, else the broadcast addresses.
Result<std::vector<sockaddr_in>> chosen_targets(in_addr local, std::vector<sockaddr_in> given) {
  // Targets given by the caller win and are used as they are, without the loopback test that the
  // environment list goes through.
  if (!given.empty()) return given;
  if (auto injected = injected_discovery_targets()) {
    if (!*injected) return std::unexpected(injected->error());
    return std::move(**injected);
  }
  return discovery_targets(local);
}

// A broadcast socket whose replies say the interface they came in on.
Result<Socket> open_discovery_socket(std::chrono::milliseconds receive_timeout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("Failed to bind discovery client socket: {}", os_error_text(errno)));
  // Owning the descriptor at once means that each error return below closes it.
  Socket sock(fd);
  sockaddr_in any = make_addr(in_addr{htonl(INADDR_ANY)}, 0);
  // Port 0 lets the system choose a free port; replies come back to it because the requests are
  // sent from this same socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(fmt::format("Failed to bind discovery client socket: {}", os_error_text(errno)));
  }
  const int on = 1;
  // Without this option the system refuses sends to a broadcast address.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return std::unexpected(fmt::format("Failed to enable broadcast: {}", os_error_text(errno)));
  }
  const auto rt = receive_timeout.count();
  // The time-out is split into seconds and microseconds: 250 ms becomes 0 s and 250000 us, 2500 ms
  // becomes 2 s and 500000 us.
  timeval tv{static_cast<time_t>(rt / 1000), static_cast<suseconds_t>((rt % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(fmt::format("Failed to set discovery timeout: {}", os_error_text(errno)));
  }
  // The receiving interface of each reply, to check its sender against that interface's subnets.
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return std::unexpected(fmt::format("Failed to bind discovery client socket: {}", os_error_text(errno)));
  }
  return sock;
}

void send_burst(int fd, const std::vector<sockaddr_in>& targets) {
  for (const auto& t : targets) {
    // A failed send is ignored: the other targets and bursts still go out.
    (void)::sendto(fd, DISCOVERY_MAGIC.data(), DISCOVERY_MAGIC.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&t), sizeof t);
  }
}

// False: nothing came before `wake`. A `wake` already past does not wait.
Result<bool> wait_readable(int fd, std::chrono::steady_clock::time_point wake) {
  const auto now = std::chrono::steady_clock::now();
  if (wake <= now) return true;
  pollfd p{fd, POLLIN, 0};
  // Rounded up, because a remainder of 0.4 ms cut down to 0 would make poll return at once and the
  // loop spin until the wake time.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  const int ready = retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(wait)); });
  if (ready < 0) return std::unexpected(fmt::format("Robot discovery receive error: {}", os_error_text(errno)));
  return ready > 0;
}

// One whole IPv4 datagram, its sender and the interface it arrived on.
struct Datagram {
  // Points into the caller's buffer, so it holds only until the next receive into that buffer.
  std::string_view bytes;
  sockaddr_in from;
  // Empty when the datagram came without interface information; run_lan_discovery drops such a
  // reply.
  std::optional<unsigned> arrived_on;
};

// None: nothing to take (no datagram waiting, an oversized or non-IPv4 one, or the ICMP error of an
// earlier send to a loopback target, which is no receive failure of ours).
Result<std::optional<Datagram>> take_datagram(int fd, std::span<char> buf) {
  const auto got = receive_datagram(fd, buf);
  if (!got) {
    if (got.error() == ECONNREFUSED) return std::nullopt;
    return std::unexpected(fmt::format("Robot discovery receive error: {}", os_error_text(got.error())));
  }
  // A length beyond the buffer means the datagram was cut short, and a partial reply is not worth
  // parsing.
  if (!*got || (*got)->length > buf.size() || (*got)->from.sin_family != AF_INET) return std::nullopt;
  const ReceivedDatagram& d = **got;
  std::optional<unsigned> arrived_on;
  if (d.arrived) arrived_on = static_cast<unsigned>(d.arrived->ipi_ifindex);
  return Datagram{std::string_view(buf.data(), d.length), d.from, arrived_on};
}

// First reply order per address; a later reply replaces the record in place.
void keep_robot(std::vector<records::DiscoveredRobot>& found, records::DiscoveredRobot robot) {
  // Matching by address lets a robot that answers several bursts appear once, with its latest
  // data. At the limit, known robots are still updated while new addresses are dropped.
  auto same = std::find_if(found.begin(), found.end(), [&](const auto& r) { return r.ipAddress == robot.ipAddress; });
  if (same != found.end()) {
    *same = std::move(robot);
  } else if (found.size() < MAX_DISCOVERED_ROBOTS) {
    found.push_back(std::move(robot));
  }
}

}  // namespace

// Sending and receiving share one thread and one loop, so replies to the first burst are taken
// while later bursts are still due. A receive error ends the run and discards what was found.
Result<std::vector<records::DiscoveredRobot>> run_lan_discovery(in_addr local, DiscoveryOptions options) {
  using clock = std::chrono::steady_clock;
  const auto targets = chosen_targets(local, std::move(options.targets));
  PELMOR_TRY_VOID(targets);
  const auto sock = open_discovery_socket(options.receive_timeout);
  PELMOR_TRY_VOID(sock);
  const int fd = sock->get();
  // Read once per run; an interface that comes up during the window is not seen.
  const std::vector<Subnet> subnets = local_subnets();

  std::vector<records::DiscoveredRobot> found;
  const auto end = clock::now() + options.window;
  int bursts = 0;
  clock::time_point last_burst{};
  char buf[DISCOVERY_BUFFER];
  while (clock::now() < end) {
    // The first burst goes out at once, as last_burst holds no real time until then. Later ones
    // wait for the gap, which is tested again each time a reply wakes the loop.
    if (bursts < options.bursts && (bursts == 0 || clock::now() - last_burst >= options.burst_gap)) {
      send_burst(fd, *targets);
      ++bursts;
      last_burst = clock::now();
    }
    // Sleep until a reply comes, the next burst is due or the window ends: a quiet run wakes only to
    // send. Between bursts each wait lasts one receive time-out, which spaces the bursts as before.
    auto wake = end;
    if (bursts < options.bursts) {
      // With the defaults the wait is the larger of 200 and 250 ms, so a quiet run sends at about
      // 0, 250 and 500 ms. A reply arriving after 200 ms lets the next burst go out sooner.
      wake = std::min(wake, last_burst + std::max(options.burst_gap, options.receive_timeout));
    }
    const auto ready = wait_readable(fd, wake);
    PELMOR_TRY_VOID(ready);
    // Nothing came in time: the top of the loop decides between another burst and the end of the
    // window.
    if (!*ready) continue;
    const auto datagram = take_datagram(fd, buf);
    PELMOR_TRY_VOID(datagram);
    if (!*datagram) continue;
    const Datagram& d = **datagram;
    // A sender off the subnets of the interface the reply came in on is forged or routed from afar.
    if (!d.arrived_on || !on_subnet_of(subnets, *d.arrived_on, d.from.sin_addr)) continue;
    if (auto robot = accept_discovery_reply(d.bytes, d.from.sin_addr)) keep_robot(found, std::move(*robot));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return last_octet_key(a.ipAddress) < last_octet_key(b.ipAddress);
  });
  return found;
}

Result<records::NetworkInfo> discover_lan_network() {
  auto local = detect_private_lan_ipv4();
  // With no private address there is no run at all, and the text goes back as the error.
  if (!local) return std::unexpected(std::string(NO_PRIVATE_LAN_ADDRESS));
  records::NetworkInfo info;
  info.localIp = ipv4_text(*local);
  info.subnet = records::subnet_of(info.localIp);
  Result<std::vector<records::DiscoveredRobot>> hosts;
  try {
    hosts = run_lan_discovery(*local);
  } catch (const std::exception& e) {
    // An exception from the run becomes an ordinary error, so callers have a single failure path
    // to handle.
    return std::unexpected(fmt::format("Robot discovery task failed: {}", e.what()));
  }
  PELMOR_TRY_VOID(hosts);
  info.hosts = std::move(*hosts);
  // No reply is a success with an empty host list; the message explains it next to the local
  // address and subnet, which stay filled in.
  if (info.hosts.empty()) info.message = std::string(NO_ROBOTS_REPLIED);
  return info;
}

}  // namespace pelmor
