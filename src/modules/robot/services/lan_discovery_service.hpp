#pragma once
// Finding robots on the local network: the desktop's private IPv4 address, one UDP discovery run
// (the 20-byte request broadcast in up to three bursts, JSON replies read for 2.5 s), and the
// discover_lan_robots answer built from them. Blocking; any thread. Nothing outlives a call.
//
// Replies are hints from unauthenticated peers: they are size-bounded, strictly typed, and never
// more than data for the user to confirm.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "base/json.hpp"
#include "base/result.hpp"
#include "records/robot_files.hpp"
#include "records/status_views.hpp"

namespace pelmor {

inline constexpr std::string_view DISCOVERY_MAGIC = "ZZLBPSSU_ZMIPKURG_O6";
inline constexpr std::uint16_t DISCOVERY_PORT = 42111;
inline constexpr std::size_t DISCOVERY_BUFFER = 1024;
// A run lists at most this many robots: a LAN peer answering from many addresses cannot fill the list.
inline constexpr std::size_t MAX_DISCOVERED_ROBOTS = 64;

inline constexpr std::string_view NO_PRIVATE_LAN_ADDRESS =
    "Unable to detect a private LAN address on this desktop. Connect to the same network as the robot and try again.";
inline constexpr std::string_view NO_ROBOTS_REPLIED =
    "No robots replied to the Tandrell LAN discovery broadcast. Make sure the robot is powered on, on the same "
    "network, and running the discovery service.";

// The robot's reply.
struct TandrellDiscoveredRobot {
  std::string discovery_magic;
  std::string robot_type;
  std::optional<bool> host_running;
  std::optional<std::uint16_t> command_port;
  std::optional<std::uint16_t> observation_port;
  std::optional<records::BatteryData> battery_data;
  static constexpr std::string_view RECORD_NAME = "TandrellDiscoveredRobot";
  static constexpr auto fields() {
    using R = TandrellDiscoveredRobot;
    return std::tuple{
        records::field("discovery_magic", &R::discovery_magic),   records::field("robot_type", &R::robot_type),
        records::field("host_running", &R::host_running),         records::field("command_port", &R::command_port),
        records::field("observation_port", &R::observation_port), records::field("battery_data", &R::battery_data)};
  }
};

// A dotted quad (four fields 0..255, no leading zeros), trimmed first.
std::optional<in_addr> parse_ipv4(std::string_view text);
std::string ipv4_text(in_addr addr);
bool is_private_ipv4(in_addr addr);

// The first private dotted quad among the runs of digits and dots of `text`.
std::optional<in_addr> first_private_ipv4_in_text(std::string_view text);

// Route probe (connect a UDP socket toward two public addresses; nothing is sent), then the
// interface listing scanned as text. PELMOR_DISCOVERY_LOCAL_IPV4 (a private dotted quad) overrides
// the detection, for tests.
std::optional<in_addr> detect_private_lan_ipv4();
// The machine's IPv4 addresses, one per line (the fallback's listing).
std::string ipv4_address_listing();

// Turns one received datagram into a robot, or nothing (not a reply of ours).
std::optional<records::DiscoveredRobot> accept_discovery_reply(std::string_view datagram, in_addr sender);

// The broadcast address of the subnet of `address` under `mask` (address | ~mask); none for a /31
// or a /32, which have no broadcast address.
std::optional<in_addr> directed_broadcast(in_addr address, in_addr mask);

// One IPv4 address of an interface, as getifaddrs lists it; `flags` are its interface's IFF_ flags.
struct InterfaceAddress {
  in_addr address, mask;
  unsigned flags;
};
std::vector<InterfaceAddress> interface_addresses();

// Where requests go, each once, port 42111: 255.255.255.255, then the directed broadcast of every
// address on an interface that is up and neither loopback nor point-to-point, and of `local`'s own
// subnet wherever it is. An address no interface holds (an override) is taken for a /24.
std::vector<sockaddr_in> discovery_targets(in_addr local, const std::vector<InterfaceAddress>& interfaces);
// The same over this machine's interfaces.
std::vector<sockaddr_in> discovery_targets(in_addr local);

struct DiscoveryOptions {
  // Empty: discovery_targets(local), unless PELMOR_DISCOVERY_TARGETS lists loopback targets
  // ("127.0.0.1:40001,127.0.0.2:40002"; anything outside 127.0.0.0/8 is refused), which then replace
  // the broadcast targets: tests never broadcast.
  std::vector<sockaddr_in> targets;
  std::chrono::milliseconds window{2500};
  // The socket's receive time-out, and the wait after a burst while no reply comes; after the last
  // burst the run sleeps until a reply or the window's end.
  std::chrono::milliseconds receive_timeout{250};
  std::chrono::milliseconds burst_gap{200};
  int bursts = 3;
};

// The loopback targets of PELMOR_DISCOVERY_TARGETS, or nullopt when it is unset. An invalid or
// non-loopback entry is refused with the reason.
std::optional<Result<std::vector<sockaddr_in>>> injected_discovery_targets();

// One run: the robots that answered, one per sender address, ascending by last octet. A reply counts
// only when its sender is on a subnet of the interface it arrived on; at most MAX_DISCOVERED_ROBOTS.
// Errors: "Failed to bind discovery client socket: {}", "Failed to enable broadcast: {}",
// "Failed to set discovery timeout: {}", "Robot discovery receive error: {}".
Result<std::vector<records::DiscoveredRobot>> run_lan_discovery(in_addr local, DiscoveryOptions options = {});

// The command's work: the NetworkInfo record, or the error text.
Result<records::NetworkInfo> discover_lan_network();

}  // namespace pelmor
