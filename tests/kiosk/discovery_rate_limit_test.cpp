// The kiosk's discovery budgets on a clock the test moves: a held source's own budget, the part kept
// for ports that look like a scan, and the ports it remembers.
#include "modules/kiosk/services/discovery_rate_limit.hpp"

#include <gtest/gtest.h>

namespace pelmor::kiosk {
namespace {

using namespace std::chrono_literals;
using Clock = DiscoveryRateLimit::Clock;

constexpr std::uint32_t DESKTOP = 0x0A380002;  // 10.56.0.2
constexpr std::uint16_t SCAN_PORT = 50000;

// A desktop's scan from SCAN_PORT, its bursts two copies 250 ms apart, starting at `start` while
// `forge(t)` sends what comes until t; true when any of its requests was answered.
template <class Forge>
bool scan_answered(DiscoveryRateLimit& limit, Clock::time_point start, Forge&& forge) {
  bool answered = false;
  for (int burst = 0; burst < 3; ++burst) {
    const auto at = start + burst * 250ms;
    forge(at);
    answered = limit.allow(DESKTOP, SCAN_PORT, at) || answered;
    answered = limit.allow(DESKTOP, SCAN_PORT, at + 50us) || answered;
  }
  return answered;
}

TEST(DiscoveryRateLimit, AHeldSourceKeepsMostOfItsBudgetForScans) {
  struct Case {
    const char* forger;
    int ports;                    // in turn, or new ones when 0
    Clock::duration every;        // between forged requests
    int unshaped_replies = 16;    // the options'
    int forged_answered_at_most;  // in a window
  } cases[] = {
      {"40 ports in turn, each asking again every 200 ms", 40, 5ms, 16, 16},
      // Only scans answered: the scan's port, heard twice, outlasts thousands of ports heard once.
      {"a new port every 50 us", 0, 50us, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forger);
    DiscoveryResponderOptions o;
    o.held_unshaped_replies_per_second = c.unshaped_replies;
    DiscoveryRateLimit limit(o);
    const auto t0 = Clock::now();
    auto t = t0;
    int n = 0, forged_answered = 0;
    const auto forge = [&](Clock::time_point until) {
      for (; t < until; t += c.every, ++n) {
        const auto port = static_cast<std::uint16_t>(c.ports ? 20000 + n % c.ports : 1024 + n % 60000);
        forged_answered += limit.allow(DESKTOP, port, t) ? 1 : 0;
      }
    };
    // Two seconds of forging, a scan started in each at a different moment of the kiosk's window.
    EXPECT_TRUE(scan_answered(limit, t0 + 100ms, forge));
    EXPECT_TRUE(scan_answered(limit, t0 + 1700ms, forge));
    forge(t0 + 2s + 100ms);
    // Three windows, and the quota the source had before it was held.
    EXPECT_LE(forged_answered, 3 * c.forged_answered_at_most + o.per_source_per_second);
  }
}

}  // namespace
}  // namespace pelmor::kiosk
