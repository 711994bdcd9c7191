#pragma once
// The kiosk's answer to LAN discovery: a UDP service (0.0.0.0:42111 unless configured) that replies
// to each exact request datagram with the robot's type, ports, host state and latest battery reading.
// It runs on Asio in a thread of the application, together with the battery poll, until shutdown.
// Oversized datagrams and requests from off the receiving interface's subnet are dropped, replies are
// rate-limited per source before a shared cap (part of it kept for scans under way), a flooding
// source is slowed alone (never silenced: anyone can forge it), a reply never waits (one that would
// is dropped), and no receive error ends it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "modules/kiosk/services/battery_service.hpp"
#include "modules/kiosk/services/kiosk_runs.hpp"

namespace pelmor::kiosk {

inline constexpr std::string_view DISCOVERY_REQUEST = "ZZLBPSSU_ZMIPKURG_O6";

// What these defaults hold against forgers on the LAN (measured in network namespaces, ten scans a
// pattern; scripts/measure-discovery-forgers.sh): a desktop, sending two copies a burst or one, is
// answered in 10 of 10 scans up to 20,000 forged datagrams a second under a spray of new sources and
// ports or of sources drawn at random (one datagram or two a source), thousands of sources at the flood
// count, and its own address from new ports (9-10 from rotating ports), also once forged scans have
// filled the tables. Scans forged from its own address take a reply each out of the cap: a desktop whose
// scans have another shape (copies a burst) keeps a few replies of its own (9-10 of 10 up to 20,000 a
// second), one whose scans have theirs gets only its share, by luck of where its bursts fall (two copies:
// 4-9 of 10 at 5,000, 3-6 at 10,000, 2-4 at 20,000; one copy: 5-6, 3-4 and 2-4). Replies to forged
// addresses stay within the cap in every second, as a host on the link takes them in: 512 of 151 bytes,
// 77 KB.
struct DiscoveryResponderOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 42111;
  // Replies per source address per second, and in all (in any second of sending). A desktop's scan
  // needs one reply; the shared cap is more than a whole /24's worth of quotas, so sources within their
  // quotas cannot use it up.
  int per_source_per_second = 2;
  int total_per_second = 512;
  // A source sending more requests than this in a second (a desktop's scan is three bursts) floods:
  // until it has not flooded for `flood_hold_back`, only its ports that ask again within a scan's
  // span without flooding themselves are answered: a port whose requests look like a scan once for
  // that scan, inside the shared cap; any other port once a second, at most
  // `held_unshaped_replies_per_second` of them in all.
  int flood_requests_per_second = 5;
  std::chrono::seconds flood_hold_back{30};
  int held_unshaped_replies_per_second = 16;
  // The part of the shared cap only a scan's later bursts may take (requests of a source, or of a
  // held source's port, that look like a scan not yet answered), and the last of it only a scan's
  // third burst, as far after the second as that after the first: a spray of sources drawn at random
  // brings many back once at a scan's gap, few twice at even ones.
  int scan_reserve_per_second = 96;
  int scan_third_burst_reserve_per_second = 64;
  // Of the shared cap, what a held source's scans of one shape (one copy a burst, or more) leave for
  // those of the other shape heard in the last seconds, until these have taken it: scans forged in
  // one shape cannot crowd out a desktop sending the other.
  int scan_shape_kept_per_second = 8;
  bool poll_battery = true;
};

// PELMOR_KIOSK_DISCOVERY_ADDRESS / PELMOR_KIOSK_DISCOVERY_PORT override the listening place.
DiscoveryResponderOptions discovery_options_from_environment();

// The compact reply, six keys in their fixed order.
std::string build_discovery_reply(bool host_running, const std::optional<BatteryData>& battery);
// True when the datagram, decoded lossily and trimmed of Unicode white space, is the request.
bool is_discovery_request(std::string_view datagram);

// Binds, then starts the battery poll and the responder in the application's threads. Errors:
// "Failed to bind kiosk discovery responder socket: {}", "Failed to configure kiosk discovery responder timeout: {}".
// `slot` (created when null) carries the latest battery reading to the replies.
Result<void> start_discovery_responder(AppContext& app, std::shared_ptr<KioskHostProcess> hosts,
                                       const DiscoveryResponderOptions& options = discovery_options_from_environment(),
                                       std::shared_ptr<LatestBatteryReading> slot = nullptr);

}  // namespace pelmor::kiosk
