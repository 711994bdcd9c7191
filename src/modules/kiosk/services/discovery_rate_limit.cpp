#include "modules/kiosk/services/discovery_rate_limit.hpp"

#include <algorithm>
#include <iterator>

namespace pelmor::kiosk {

namespace {

using namespace std::chrono_literals;

constexpr auto SAME_BURST = 20ms;
// A scan's three bursts lie within half a second.
constexpr auto SCAN_SPAN = 600ms;
// A desktop's bursts come 200 to 250 ms apart; a loaded machine stretches that.
constexpr auto SCAN_GAP_MIN = 100ms, SCAN_GAP_MAX = 450ms;
constexpr int SCAN_BURSTS = 3;

}  // namespace

DiscoveryRateLimit::DiscoveryRateLimit(const DiscoveryResponderOptions& o)
    : m_per_source(o.per_source_per_second),
      m_total(o.total_per_second),
      m_flood(o.flood_requests_per_second),
      m_held_replies(o.held_replies_per_second),
      m_held_unshaped(std::clamp(o.held_unshaped_replies_per_second, 0, o.held_replies_per_second)),
      m_scan_reserve(std::clamp(o.scan_reserve_per_second, 0, o.total_per_second)),
      m_hold(o.flood_hold_back) {}

bool DiscoveryRateLimit::allow(std::uint32_t source, std::uint16_t port, Clock::time_point now) {
  if (now - m_window >= 1s) {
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
  bool continues_scan = s.last_request && now - *s.last_request < SCAN_SPAN;
  s.last_request = now;
  if (!repeat && ++s.requests > m_flood) s.held_until = now + m_hold;
  Port* answered_port = nullptr;
  if (s.held_until && now < *s.held_until) {
    const auto [verdict, p] = allow_held(s, source, port, now);
    if (verdict == Verdict::refused) return false;
    // A held source always asked moments before: only its scans may take the cap's reserve.
    continues_scan = verdict == Verdict::answered_as_scan;
    answered_port = p;
  } else if (s.replies >= m_per_source) {
    return false;
  }
  if (m_all >= m_total || (m_all >= m_total - m_scan_reserve && !continues_scan)) return false;
  if (answered_port) answered_port->replied = true;
  ++s.replies;
  ++m_all;
  return true;
}

// Its ports are told apart only while it is held. The caller may still refuse the reply for the
// shared cap, and counts it (on the source and the port) only once it is sent.
std::pair<DiscoveryRateLimit::Verdict, DiscoveryRateLimit::Port*> DiscoveryRateLimit::allow_held(
    const Source& s, std::uint32_t source, std::uint16_t port, Clock::time_point now) {
  Port& p = port_slot((std::uint64_t{source} << 16) | port);
  if (p.window != m_window) {
    p.window = m_window;
    p.requests = 0;
    p.replied = false;
  }
  const bool port_again = p.last_request && now - *p.last_request < SCAN_SPAN;
  const bool copy = p.last_request && now - *p.last_request < SAME_BURST && !p.last_was_copy;
  p.last_was_copy = copy;
  if (copy) {
    p.paired = true;
  } else {
    // A port quiet for longer than a scan lasts starts a scan afresh (a port the system gives again).
    if (!port_again) {
      p.bursts = 0;
      p.scan_shaped = true;
    }
    if (p.bursts > 0) {
      const auto gap = now - p.burst;
      p.scan_shaped = p.scan_shaped && p.paired && gap >= SCAN_GAP_MIN && gap <= SCAN_GAP_MAX;
    }
    ++p.bursts;
    p.burst = now;
    p.paired = false;
    if (++p.requests > m_flood) p.flooded = true;
  }
  p.last_request = now;
  // A scan asks more than once from its port (each burst twice, three bursts): a port heard for the
  // first time is not answered yet, so a forger changing ports gets nothing.
  if (p.flooded || p.replied || !port_again) return {Verdict::refused, &p};
  const bool as_scan = p.scan_shaped && p.bursts >= 2 && p.bursts <= SCAN_BURSTS;
  if (s.replies >= (as_scan ? m_held_replies : m_held_unshaped)) return {Verdict::refused, &p};
  return {as_scan ? Verdict::answered_as_scan : Verdict::answered, &p};
}

// The port's entry, made when new. Past the bound, the port heard once longest ago goes first (a
// forger changing ports sends only such), then the one quiet longest.
DiscoveryRateLimit::Port& DiscoveryRateLimit::port_slot(std::uint64_t key) {
  if (auto it = m_ports.find(key); it != m_ports.end()) {
    Port& p = it->second;
    m_heard_again.splice(m_heard_again.end(), p.heard_again ? m_heard_again : m_heard_once, p.place);
    p.heard_again = true;
    return p;
  }
  if (m_ports.size() >= MAX_PORTS) {
    auto& from = m_heard_once.empty() ? m_heard_again : m_heard_once;
    m_ports.erase(from.front());
    from.pop_front();
  }
  m_heard_once.push_back(key);
  Port& p = m_ports[key];
  p.place = std::prev(m_heard_once.end());
  return p;
}

// Drops the sources neither held back nor heard from in the last few seconds.
void DiscoveryRateLimit::forget_quiet(Clock::time_point now) {
  std::erase_if(m_sources, [&](const auto& entry) {
    const Source& s = entry.second;
    const bool held = s.held_until && now < *s.held_until;
    return !held && (!s.last_request || now - *s.last_request > 5s);
  });
}

}  // namespace pelmor::kiosk
