#include "modules/kiosk/services/discovery_responder.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/text.hpp"
#include "modules/kiosk/services/kiosk_host_service.hpp"
#include "services/runs/child_io.hpp"

namespace pelmor::kiosk {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr std::size_t BUFFER = 1024;

// Fixed one-second windows. Each source has a small quota of its own and all of them share a cap, so
// a few flooding sources cannot use up the replies of the others. Only sources answered in the current
// window are held, so the table never outgrows the shared cap.
class RateLimit {
 public:
  RateLimit(int per_source, int total) : m_per_source(per_source), m_total(total) {}
  bool allow(const asio::ip::address& source) {
    const auto now = Clock::now();
    if (now - m_window >= std::chrono::seconds(1)) {
      m_window = now;
      m_counts.clear();
      m_all = 0;
    }
    if (m_all >= m_total) return false;
    int& n = m_counts[source];
    if (n >= m_per_source) return false;
    ++n;
    ++m_all;
    return true;
  }

 private:
  int m_per_source, m_total;
  Clock::time_point m_window{};
  std::map<asio::ip::address, int> m_counts;
  int m_all = 0;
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
      : socket(std::move(s)),
        backoff(io),
        base(base_dir),
        hosts(std::move(h)),
        slot(std::move(b)),
        limit(o.per_source_per_second, o.total_per_second) {}

  void receive() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [this](std::error_code ec, std::size_t n) { received(ec, n); });
  }

  void received(std::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket.is_open()) return;
    if (ec) {
      // Transient (ICMP refusals, no buffers, an interface going down): report, pause, go on.
      log_diagnostic("Kiosk discovery responder socket error: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      backoff.async_wait([this](std::error_code e) {
        if (e != asio::error::operation_aborted) receive();
      });
      return;
    }
    // A datagram that filled the whole buffer was longer than a request may be.
    const bool oversized = n > BUFFER;
    if (!oversized && answerable(sender) && is_discovery_request(std::string_view(buffer.data(), n)) &&
        limit.allow(sender.address())) {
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
    receive();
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
  std::array<char, BUFFER + 1> buffer{};
  udp::endpoint sender;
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
