#include "modules/kiosk/services/discovery_rate_limit.hpp"

#include <algorithm>
#include <iterator>

namespace pelmor::kiosk {

namespace {

using namespace std::chrono_literals;

std::uint64_t port_key(std::uint32_t source, std::uint16_t port) { return (std::uint64_t{source} << 16) | port; }

constexpr auto SAME_BURST = 20ms;
// A scan's three bursts lie within half a second.
constexpr auto SCAN_SPAN = 600ms;
// A desktop's bursts come 200 to 250 ms apart; a loaded machine stretches that.
constexpr auto SCAN_GAP_MIN = 100ms, SCAN_GAP_MAX = 450ms;
constexpr int SCAN_BURSTS = 3;
// A desktop's gaps are its own timer's, so its third burst follows its second as its second did the
// first; a source asking again at random matches that far more rarely than it matches a gap.
constexpr auto EVEN_GAPS = 25ms;
// How long a shape of scans heard keeps its replies: longer than a desktop's pause between scans.
constexpr auto SHAPE_MEMORY = 10s;

}  // namespace

DiscoveryRateLimit::DiscoveryRateLimit(const DiscoveryResponderOptions& o)
    : m_per_source(o.per_source_per_second),
      m_total(o.total_per_second),
      m_flood(o.flood_requests_per_second),
      m_held_unshaped(o.held_unshaped_replies_per_second),
      m_scan_reserve(std::clamp(o.scan_reserve_per_second, 0, o.total_per_second)),
      m_third_reserve(std::clamp(o.scan_third_burst_reserve_per_second, 0, m_scan_reserve)),
      m_shape_kept(std::clamp(o.scan_shape_kept_per_second, 0, o.total_per_second)),
      m_hold(o.flood_hold_back) {}

template <class Key, class Value>
Value& DiscoveryRateLimit::Recent<Key, Value>::at(Key key) {
  if (auto it = m_entries.find(key); it != m_entries.end()) {
    m_heard.splice(m_heard.end(), m_heard, it->second.place);
    return it->second.value;
  }
  if (m_entries.size() >= m_bound) {
    m_entries.erase(m_heard.front());
    m_heard.pop_front();
  }
  m_heard.push_back(key);
  Entry& e = m_entries[key];
  e.place = std::prev(m_heard.end());
  return e.value;
}

void DiscoveryRateLimit::forget_sent(Clock::time_point now) {
  while (!m_sent.empty() && now - m_sent.front().at > CAP_SPAN) {
    if (m_sent.front().shape >= 0) --m_shape_sent[static_cast<std::size_t>(m_sent.front().shape)];
    m_sent.pop_front();
  }
}

void DiscoveryRateLimit::sent(Clock::time_point at) {
  if (!m_sent.empty()) m_sent.back().at = std::max(m_sent.back().at, at);
}

bool DiscoveryRateLimit::allow(std::uint32_t source, std::uint16_t port, Clock::time_point now,
                               Clock::time_point sending) {
  if (now - m_window >= 1s) m_window = now;
  Source& s = m_sources.at(source);
  if (s.window != m_window) {
    s.window = m_window;
    s.requests = 0;
    s.replies = 0;
    s.unshaped = 0;
  }
  const bool was_held = s.held_until && now < *s.held_until;
  // The copy of a burst's request to the other address is no further request; a third request
  // as close is one (a flood sent in bursts of its own is counted).
  if (!s.shape.note(now) && ++s.requests > m_flood) s.held_until = now + m_hold;
  if (!was_held && s.held_until && now < *s.held_until) {
    // Its ports are told apart from now on; the one it asks from carries what is known of the source
    // (one that has asked steadily from one port is no scan that has just begun).
    Port& p = m_ports.at(port_key(source, port));
    p = Port{};
    p.window = m_window;
    p.shape = s.shape;
    return false;
  }
  Port* port_answered = nullptr;
  bool as_scan = false, third_burst = false;
  if (was_held) {
    const Verdict verdict = allow_held(s, source, port, now, port_answered);
    if (verdict == Verdict::refused) return false;
    as_scan = verdict == Verdict::answered_as_scan;
    third_burst = as_scan && port_answered->shape.ends_scan();
  } else {
    if (s.replies >= m_per_source) return false;
    as_scan = s.shape.continues_scan();
    third_burst = s.shape.ends_scan();
  }
  // A held source's scans of one shape (copies a burst) leave a few replies for the other shape heard
  // lately: a forger sending scans of one shape cannot crowd out a desktop whose scans have the other.
  int shape = -1, kept = 0;
  if (port_answered && as_scan) {
    shape = port_answered->shape.first_copies > 1 ? 1 : 0;
    m_shape_heard[shape] = now;
    const int other = 1 - shape;
    if (m_shape_heard[other] && now - *m_shape_heard[other] < SHAPE_MEMORY)
      kept = std::max(0, m_shape_kept - m_shape_sent[static_cast<std::size_t>(other)]);
  }
  // The last of the cap only for third bursts: under a spray of sources drawn at random, many come
  // back once at a scan's gap, few twice at even ones.
  const int reserved = third_burst ? 0 : as_scan ? m_third_reserve : m_scan_reserve;
  forget_sent(sending);
  const int all = static_cast<int>(m_sent.size());
  if (all + kept >= m_total || all >= m_total - reserved) return false;
  m_sent.push_back({sending, shape});
  if (shape >= 0) ++m_shape_sent[static_cast<std::size_t>(shape)];
  if (!port_answered) {
    s.shape.answered = true;
  } else if (as_scan) {
    port_answered->shape.answered = true;
  } else {
    port_answered->replied = true;
    ++s.unshaped;
  }
  ++s.replies;
  return true;
}

// Its ports are told apart only while it is held. The caller may still refuse the reply for the
// shared cap, and counts it (on the source and the port) only once it is sent.
DiscoveryRateLimit::Verdict DiscoveryRateLimit::allow_held(Source& s, std::uint32_t source, std::uint16_t port,
                                                           Clock::time_point now, Port*& answered) {
  Port& p = m_ports.at(port_key(source, port));
  if (p.window != m_window) {
    p.window = m_window;
    p.requests = 0;
    p.replied = false;
  }
  const bool port_again = p.shape.asked_lately(now);
  if (!p.shape.note(now) && ++p.requests > m_flood) p.flooded = true;
  answered = &p;
  // A scan asks more than once from its port (each burst, three bursts): a port heard for the first
  // time is not answered yet, so a forger changing ports gets nothing; a scan is answered once.
  if (p.flooded || !port_again || p.shape.answered) return Verdict::refused;
  if (p.shape.continues_scan()) return Verdict::answered_as_scan;
  if (p.replied || s.unshaped >= m_held_unshaped) return Verdict::refused;
  return Verdict::answered;
}

bool DiscoveryRateLimit::Shape::note(Clock::time_point now) {
  const bool within_gap = last_request && now - *last_request <= SCAN_GAP_MAX;
  const bool copy = last_request && now - *last_request < SAME_BURST && !last_was_copy;
  last_was_copy = copy;
  if (copy) {
    ++copies;
  } else {
    // Quiet for longer than a scan's gap: the scan is over, the next starts afresh (also a port the
    // system gives again).
    if (!within_gap) {
      bursts = 0;
      scan_shaped = true;
      answered = false;
    }
    if (bursts > 0) {
      const auto gap = now - burst;
      if (bursts == 1) {
        first_copies = copies;
        first_gap = gap;
      }
      even_gaps = bursts == 2 && gap - first_gap <= EVEN_GAPS && first_gap - gap <= EVEN_GAPS;
      scan_shaped = scan_shaped && copies == first_copies && gap >= SCAN_GAP_MIN && gap <= SCAN_GAP_MAX;
    }
    ++bursts;
    burst = now;
    copies = 1;
  }
  last_request = now;
  return copy;
}

bool DiscoveryRateLimit::Shape::asked_lately(Clock::time_point now) const {
  return last_request && now - *last_request < SCAN_SPAN;
}

bool DiscoveryRateLimit::Shape::continues_scan() const {
  return scan_shaped && bursts >= 2 && bursts <= SCAN_BURSTS && !answered;
}

bool DiscoveryRateLimit::Shape::ends_scan() const {
  return continues_scan() && bursts == SCAN_BURSTS && even_gaps && copies == first_copies;
}

}  // namespace pelmor::kiosk
