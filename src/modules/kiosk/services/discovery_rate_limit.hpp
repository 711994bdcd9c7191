#pragma once
// Which discovery requests the kiosk answers. A request is judged by when the system took it in (a
// source's and a port's fixed one-second windows, a scan's bursts), and passes its source's own limits
// first; only then does it take a reply from the cap all sources share, so sources that are refused use
// none of it. The cap, and its parts below, hold over the replies sent in any second (a little more,
// for what the link and a loaded machine add), since a responder behind on its queue sends a second's
// worth of late replies on top of the next second's:
// - a source sending more requests than any desktop does (a scan is three bursts) is held back alone
//   until it has stopped flooding for a while. Anyone on the LAN can forge that source, and replies
//   to it go to the forged address, so it is slowed, not silenced: its ports are told apart, and a
//   port that asks again within a scan's span without flooding itself gets a reply. A port whose
//   requests look like a scan is answered once for that scan out of the shared cap (a forger must
//   out-send the cap to crowd a desktop out); the other ports, once a second each, out of a small
//   budget of the source's own, so forged ports asking again in turn cannot spend the cap;
// - a source has a small quota of replies of its own, and all of them share a cap. The last part of
//   the cap is kept for the later bursts of a scan not yet answered, so many forged sources, each
//   inside its quota, cannot use up what a desktop's scan needs; the last of that only for a scan's
//   third burst, its gaps even and its copies all there, which sources sprayed at random, coming
//   back by chance, seldom are.
// - a held source's scans of one shape leave a few replies of the cap for scans of the other shape
//   (one copy a burst, or two) heard lately: scans forged from a desktop's address in one shape do not
//   crowd out its own of the other. Scans of the same shape cannot be told apart: a desktop gets its
//   share of the cap among them.
// A scan's shape: up to three bursts a scan's gap apart, each of as many copies as the first (a
// desktop sends each burst to two broadcast addresses at once, or only to the directed one when it
// has no default route); requests of a source or a port that close together count as one. The
// tables hold only sources and ports seen lately and never grow past their bounds; past them the
// entry heard longest ago goes, whether heard once or often: a forger sending each new source or port
// twice, or filling a table with scans first, outlasts no desktop sending one copy a burst.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "modules/kiosk/services/discovery_responder.hpp"

namespace pelmor::kiosk {

class DiscoveryRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DiscoveryRateLimit(const DiscoveryResponderOptions& o);

  // True when the request from `source` (an IPv4 address, host order) and `port`, taken in by the
  // system at `received`, is answered by a reply sent at `sending` (not before any sent earlier).
  bool allow(std::uint32_t source, std::uint16_t port, Clock::time_point received, Clock::time_point sending);
  // A request answered at once.
  bool allow(std::uint32_t source, std::uint16_t port, Clock::time_point now) { return allow(source, port, now, now); }
  // The reply allowed last left at `at` (later than the `sending` it was allowed for): the cap counts
  // it from then.
  void sent(Clock::time_point at);

  // The span of sending over which the cap holds: a second, and what a loaded machine and the link may
  // squeeze of its replies' gaps on their way (a reply held up behind a later one's), so that a host
  // taking them in sees no more than the cap in any second either.
  static constexpr auto CAP_SPAN = std::chrono::milliseconds(1020);

  // A spray of new sources, or of a held source's new ports, at 20,000 a second still leaves each entry
  // most of a second, longer than a scan's gap, so a desktop's second burst finds its first.
  static constexpr std::size_t MAX_SOURCES = 16384;
  static constexpr std::size_t MAX_PORTS = 16384;

 private:
  // The requests of a source or of a port, as a scan's bursts.
  struct Shape {
    std::optional<Clock::time_point> last_request;
    bool last_was_copy = false;
    int bursts = 0, copies = 0, first_copies = 0;
    Clock::time_point burst{};
    Clock::duration first_gap{};
    bool even_gaps = false;  // the latest burst is a third, as far after the second as that after the first
    bool scan_shaped = true;
    bool answered = false;  // in this scan
    // Counts `now`'s request; true when it is the copy of the burst's first.
    bool note(Clock::time_point now);
    bool asked_lately(Clock::time_point now) const;
    // Its bursts so far are a scan's later ones, not yet answered.
    bool continues_scan() const;
    // Besides, the latest is a third burst with all its copies, its gaps even.
    bool ends_scan() const;
  };

  struct Source {
    Clock::time_point window{};
    int requests = 0, replies = 0, unshaped = 0;  // in this window
    Shape shape;
    std::optional<Clock::time_point> held_until;
  };

  // One port of a held source.
  struct Port {
    Clock::time_point window{};
    int requests = 0;
    bool replied = false;  // in this window, not as a scan
    bool flooded = false;  // for as long as the port is remembered
    Shape shape;
  };

  // Entries by key within a bound; past it the one heard longest ago goes.
  template <class Key, class Value>
  class Recent {
   public:
    explicit Recent(std::size_t bound) : m_bound(bound) {}
    Value& at(Key key);

   private:
    struct Entry {
      Value value;
      typename std::list<Key>::iterator place;
    };
    std::size_t m_bound;
    std::unordered_map<Key, Entry> m_entries;
    std::list<Key> m_heard;  // longest ago first
  };

  enum class Verdict { refused, answered, answered_as_scan };

  Verdict allow_held(Source& s, std::uint32_t source, std::uint16_t port, Clock::time_point now, Port*& answered);

  // The replies sent in the last CAP_SPAN up to `now`, and of them those to a held source's scans of
  // each shape.
  void forget_sent(Clock::time_point now);

  int m_per_source, m_total, m_flood, m_held_unshaped, m_scan_reserve, m_third_reserve, m_shape_kept;
  std::chrono::seconds m_hold;
  Clock::time_point m_window{};
  // A held source's scans by shape (one copy a burst, more): when last heard.
  std::array<std::optional<Clock::time_point>, 2> m_shape_heard{};
  struct Sent {
    Clock::time_point at;
    int shape;  // -1: none
  };
  std::deque<Sent> m_sent;  // oldest first, within CAP_SPAN
  std::array<int, 2> m_shape_sent{};
  Recent<std::uint32_t, Source> m_sources{MAX_SOURCES};
  Recent<std::uint64_t, Port> m_ports{MAX_PORTS};
};

}  // namespace pelmor::kiosk
