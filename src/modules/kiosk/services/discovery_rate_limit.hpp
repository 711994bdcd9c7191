#pragma once
// Which discovery requests the kiosk answers. Fixed one-second windows; a request passes its source's
// own limits first, and only then takes a reply from the cap all sources share, so sources that are
// refused use none of it:
// - a source sending more requests than any desktop does (a scan is three bursts) is held back alone
//   until it has stopped flooding for a while. Anyone on the LAN can forge that source, and replies
//   to it go to the forged address, so it is slowed, not silenced: its ports are told apart, and a
//   port that asks again within a scan's span without flooding itself gets a reply a second, out of
//   a budget of the source's own. Most of that budget is kept for ports whose requests look like a
//   scan (each burst two copies, bursts a scan's gap apart), so forged ports asking again in turn
//   cannot spend it;
// - a source has a small quota of replies of its own, and all of them share a cap. The last part of
//   the cap is kept for the later bursts of a scan, so many forged sources, each inside its quota,
//   cannot use up what a desktop's scan needs.
// A desktop sends each burst to two broadcast addresses at once: requests of a source or a port that
// close together count as one. The tables hold only sources and ports seen lately and never grow past
// their bounds; the ports heard once go first.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "modules/kiosk/services/discovery_responder.hpp"

namespace pelmor::kiosk {

class DiscoveryRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DiscoveryRateLimit(const DiscoveryResponderOptions& o);

  // True when the request from `source` (an IPv4 address, host order) and `port` is answered.
  bool allow(std::uint32_t source, std::uint16_t port, Clock::time_point now);

  static constexpr std::size_t MAX_SOURCES = 4096;
  static constexpr std::size_t MAX_PORTS = 4096;

 private:
  struct Source {
    Clock::time_point window{};
    int requests = 0, replies = 0;
    bool last_was_copy = false;
    std::optional<Clock::time_point> last_request, held_until;
  };

  // One port of a held source.
  struct Port {
    Clock::time_point window{};
    int requests = 0;
    bool replied = false;
    bool flooded = false;  // for as long as the port is remembered
    bool last_was_copy = false;
    std::optional<Clock::time_point> last_request;
    // Its bursts: how many, when the last began, whether it came as two copies, and whether all so
    // far came as a scan's do.
    int bursts = 0;
    Clock::time_point burst{};
    bool paired = false, scan_shaped = true;
    bool heard_again = false;  // on the list of ports heard more than once
    std::list<std::uint64_t>::iterator place;
  };

  enum class Verdict { refused, answered, answered_as_scan };

  std::pair<Verdict, Port*> allow_held(const Source& s, std::uint32_t source, std::uint16_t port,
                                       Clock::time_point now);
  Port& port_slot(std::uint64_t key);
  void forget_quiet(Clock::time_point now);

  int m_per_source, m_total, m_flood, m_held_replies, m_held_unshaped, m_scan_reserve;
  std::chrono::seconds m_hold;
  Clock::time_point m_window{};
  std::map<std::uint32_t, Source> m_sources;
  int m_all = 0;
  std::unordered_map<std::uint64_t, Port> m_ports;
  std::list<std::uint64_t> m_heard_once, m_heard_again;  // oldest first
};

}  // namespace pelmor::kiosk
