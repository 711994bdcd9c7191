#include "modules/kiosk/services/discovery_responder.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "modules/kiosk/services/kiosk_host_service.hpp"
#include "services/runs/child_io.hpp"

namespace pelmor::kiosk {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
constexpr std::size_t BUFFER = 1024;

// Fixed-window counters: one second per window.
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
    int& n = m_counts[source.to_string()];
    if (n >= m_per_source || m_all >= m_total) return false;
    ++n;
    ++m_all;
    return true;
  }

 private:
  int m_per_source, m_total;
  Clock::time_point m_window{};
  std::map<std::string, int> m_counts;
  int m_all = 0;
};

struct Responder {
  Responder(asio::io_context& io, udp::socket s, std::shared_ptr<KioskHostProcess> h,
            std::shared_ptr<LatestBatteryReading> b, const DiscoveryResponderOptions& o)
      : socket(std::move(s)),
        backoff(io),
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
      std::fprintf(stderr, "Kiosk discovery responder socket error: %s\n", ec.message().c_str());
      backoff.expires_after(std::chrono::milliseconds(100));
      backoff.async_wait([this](std::error_code e) {
        if (e != asio::error::operation_aborted) receive();
      });
      return;
    }
    // A datagram that filled the whole buffer was longer than a request may be.
    const bool oversized = n > BUFFER;
    if (!oversized && sender.port() != 0 && is_discovery_request(std::string_view(buffer.data(), n)) &&
        limit.allow(sender.address())) {
      const bool running = any_kiosk_host_running(*hosts);
      std::optional<BatteryData> battery;
      {
        std::lock_guard lock(slot->mutex);
        battery = slot->reading;
      }
      const std::string reply = build_discovery_reply(running, battery);
      std::error_code send_ec;
      socket.send_to(asio::buffer(reply), sender, 0, send_ec);
    }
    receive();
  }

  udp::socket socket;
  asio::steady_timer backoff;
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
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(address, options.port), ec);
  if (ec) return std::unexpected(fmt::format("Failed to bind kiosk discovery responder socket: {}", ec.message()));
  if (!slot) slot = std::make_shared<LatestBatteryReading>();

  if (options.poll_battery) {
    (void)app.threads().start([slot](const std::stop_token& st) { battery_poll_loop(*slot, st); });
  }
  auto responder = std::make_shared<Responder>(*io, std::move(socket), std::move(hosts), slot, options);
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
