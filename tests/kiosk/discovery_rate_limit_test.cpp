// The kiosk's discovery budgets on a clock the test moves: a held source's own budget, the part kept
// for ports that look like a scan, the sources and ports it remembers, and the shared cap.
#include "modules/kiosk/services/discovery_rate_limit.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace pelmor::kiosk {
namespace {

using namespace std::chrono_literals;
using Clock = DiscoveryRateLimit::Clock;

constexpr std::uint32_t DESKTOP = 0x0A380002;  // 10.56.0.2
constexpr std::uint16_t SCAN_PORT = 50000;

// A desktop's scan from SCAN_PORT, its bursts `copies` copies 250 ms apart, starting at `start`
// while `forge(t)` sends what comes until t; true when any of its requests was answered.
template <class Forge>
bool scan_answered(DiscoveryRateLimit& limit, Clock::time_point start, Forge&& forge, int copies = 2,
                   std::uint32_t desktop = DESKTOP) {
  bool answered = false;
  for (int burst = 0; burst < 3; ++burst) {
    const auto at = start + burst * 250ms;
    forge(at);
    for (int copy = 0; copy < copies; ++copy) answered = limit.allow(desktop, SCAN_PORT, at + copy * 50us) || answered;
  }
  return answered;
}

TEST(DiscoveryRateLimit, AHeldSourceKeepsMostOfItsBudgetForScans) {
  struct Case {
    const char* forger;
    int ports;                    // in turn, or new ones when 0
    Clock::duration every;        // between forged requests
    int unshaped_replies = 16;    // the options'
    int forged_answered_at_most;  // in a window, besides each port's one reply to what looks like its scan
  } cases[] = {
      // Answered once as the scan it looks like, a port asking on gets nothing more.
      {"40 ports in turn, each asking again every 200 ms", 40, 5ms, 16, 0},
      // Farther apart than a scan's bursts: never a scan, each port once a second out of the source's
      // own budget.
      {"10 ports in turn, each asking again every 500 ms", 10, 50ms, 4, 4},
      // Only scans answered: the ports remembered outlast a scan's gap.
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
    // A port asking again in turn looks like a scan for its first bursts, and is answered once; then
    // three windows of the rest, and the quota the source had before it was held.
    EXPECT_LE(forged_answered, c.ports + 3 * c.forged_answered_at_most + o.per_source_per_second);
  }
}

// A forger's requests, in the order they come.
struct Forged {
  Clock::duration at;
  std::uint32_t source;
  std::uint16_t port;
};
constexpr auto LENGTH = 3000ms;

// `n` of the /16's addresses (10.56.1.1 on), one after another.
std::uint32_t forged_source(long n) { return 0x0A380101 + static_cast<std::uint32_t>(n % 60000); }

// A new source and port for every `copies` requests, sent back to back.
std::vector<Forged> spray(int per_second, int copies = 1, Clock::duration length = LENGTH) {
  std::vector<Forged> out;
  const auto every = std::chrono::nanoseconds(1s) * copies / per_second;
  for (long n = 0; n * every < length; ++n)
    for (int copy = 0; copy < copies; ++copy)
      out.push_back({n * every + copy * 10us, forged_source(n), static_cast<std::uint16_t>(1024 + n % 30000)});
  return out;
}

// Scans from `source`, each from a new port: three bursts of `copies` copies 250 ms apart.
std::vector<Forged> forged_scans(int per_second, Clock::duration length = LENGTH, std::uint32_t source = DESKTOP,
                                 int copies = 2) {
  std::vector<Forged> out;
  const auto every = std::chrono::nanoseconds(1s) * 3 * copies / per_second;
  for (long n = 0; n * every < length; ++n)
    for (int burst = 0; burst < 3; ++burst)
      for (int copy = 0; copy < copies; ++copy)
        out.push_back({n * every + burst * 250ms + copy * 10us, source, static_cast<std::uint16_t>(1024 + n % 30000)});
  return out;
}

// Sources of the /16 drawn at random (a fixed seed), each with a port of its own, for every `copies`
// requests sent back to back: some come back within a scan's span by chance.
std::vector<Forged> random_spray(int per_second, int copies = 1) {
  std::vector<Forged> out;
  std::uint64_t draw = 42;
  const auto every = std::chrono::nanoseconds(1s) * copies / per_second;
  for (long n = 0; n * every < LENGTH; ++n) {
    draw = draw * 6364136223846793005u + 1442695040888963407u;
    const auto k = static_cast<long>((draw >> 33) % 60000);
    for (int copy = 0; copy < copies; ++copy)
      out.push_back({n * every + copy * 10us, forged_source(k), static_cast<std::uint16_t>(1024 + k % 30000)});
  }
  return out;
}

// How long a forger sending `per_second` requests, `per_entry` of them a new entry of a table holding
// `entries`, takes to fill it.
Clock::duration filling(std::size_t entries, int per_second, int per_entry) {
  return std::chrono::seconds(entries * per_entry / per_second + 1);
}
const auto SPRAY_FULL = filling(DiscoveryRateLimit::MAX_SOURCES, 10000, 2);
const auto SCANS_FULL = filling(DiscoveryRateLimit::MAX_PORTS, 1200, 6);

// `sources` forged sources, each asking from a port of its own five times a second, each request up
// to `jitter` early or late (some windows then hold six, and the source is held).
std::vector<Forged> at_flood_count(int sources, Clock::duration jitter = {}) {
  std::vector<Forged> out;
  unsigned spread = 1;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(jitter).count();
  for (int i = 0; i < sources; ++i)
    for (auto at = 200ms * i / sources + jitter; at < LENGTH; at += 200ms) {
      spread = spread * 1103515245u + 12345u;
      const auto off = span ? std::chrono::microseconds(static_cast<long>(spread >> 8) % (2 * span + 1) - span) : 0us;
      out.push_back({at + off, forged_source(i), static_cast<std::uint16_t>(20000 + i)});
    }
  return out;
}

// The desktop's address from `ports` ports in turn, each asking again every 200 ms.
std::vector<Forged> rotating_ports(int ports) {
  std::vector<Forged> out;
  const auto every = std::chrono::nanoseconds(200ms) / ports;
  for (long n = 0; n * every < LENGTH; ++n)
    out.push_back({n * every, DESKTOP, static_cast<std::uint16_t>(1024 + n % ports)});
  return out;
}

// The desktop's address from a new port for every request (drawn at random, some again within a
// scan's span), from `from` on.
std::vector<Forged> new_ports(int per_second, bool drawn, Clock::duration from = {}) {
  std::vector<Forged> out;
  unsigned draw = 7;
  const auto every = std::chrono::nanoseconds(1s) / per_second;
  for (long n = 0; n * every < LENGTH; ++n) {
    draw = draw * 1103515245u + 12345u;
    const long port = drawn ? (draw >> 8) % 64000 : n % 64000;
    out.push_back({from + n * every, DESKTOP, static_cast<std::uint16_t>(1024 + port)});
  }
  return out;
}

TEST(DiscoveryRateLimit, ADesktopsScansAreAnsweredUnderMixedForgers) {
  struct Case {
    const char* forgers;
    std::vector<std::vector<Forged>> floods;
    int copies = 2;  // a burst's, the desktop's
    // When the desktop's first scan starts: sources that begin asking look like scans for their
    // first two bursts, and may take the reserve of the first second; a forger that has filled the
    // tables by then has only its newest entries left to push out.
    Clock::duration first_scan = 300ms;
  } cases[] = {
      {"a spray of new sources at 20,000/s", {spray(20000)}},
      {"a spray of new sources at 20,000/s, one copy a burst", {spray(20000)}, 1},
      {"a spray of sources drawn at random at 20,000/s", {random_spray(20000)}},
      {"a spray of sources drawn at random at 20,000/s, one copy a burst", {random_spray(20000)}, 1},
      {"a spray of sources drawn at random, two datagrams each, at 20,000/s", {random_spray(20000, 2)}},
      {"a spray of sources drawn at random, two datagrams each, at 20,000/s, one copy a burst",
       {random_spray(20000, 2)},
       1},
      // Every forged source is heard twice; a desktop heard once a burst still outlasts newer ones.
      {"a spray of new sources sending two each at 10,000/s, one copy a burst",
       {spray(10000, 2, SPRAY_FULL + LENGTH)},
       1,
       SPRAY_FULL + 370ms},
      {"a spray of new sources sending two each at 20,000/s, one copy a burst",
       {spray(20000, 2, SPRAY_FULL + LENGTH)},
       1,
       SPRAY_FULL + 370ms},
      {"a spray of new sources sending two each at 20,000/s",
       {spray(20000, 2, SPRAY_FULL + LENGTH)},
       2,
       SPRAY_FULL + 370ms},
      {"scans forged from the desktop's address at 1,200/s", {forged_scans(1200)}},
      {"scans forged from the desktop's address at 1,200/s, one copy a burst", {forged_scans(1200)}, 1},
      // A forged scan's ports are heard six times; once they fill the table, a desktop's port heard
      // once a burst still outlasts newer ones.
      {"scans forged from the desktop's address at 1,200/s after they filled the ports, one copy a burst",
       {forged_scans(1200, SCANS_FULL + LENGTH)},
       1,
       SCANS_FULL + 370ms},
      {"scans forged from the desktop's address at 1,200/s after they filled the ports",
       {forged_scans(1200, SCANS_FULL + LENGTH)},
       2,
       SCANS_FULL + 370ms},
      {"scans forged at 1,200/s filled the ports, then random ports at 1,000/s, one copy a burst",
       {forged_scans(1200, SCANS_FULL), new_ports(1000, true, SCANS_FULL)},
       1,
       SCANS_FULL + 370ms},
      {"the desktop's address from a new port per request at 20,000/s", {new_ports(20000, false)}},
      {"the desktop's address from a new port per request at 20,000/s, one copy a burst", {new_ports(20000, false)}, 1},
      {"600 sources at the flood count", {at_flood_count(600)}, 2, 1000ms},
      {"4,000 sources at the flood count, one copy a burst", {at_flood_count(4000)}, 1, 1000ms},
      {"4,000 sources at the flood count, 20 ms early or late", {at_flood_count(4000, 20ms)}, 2, 1000ms},
      {"200 ports of the desktop's address in turn, one copy a burst", {rotating_ports(200)}, 1},
      {"4,000 ports of the desktop's address in turn, one copy a burst", {rotating_ports(4000)}, 1, 1000ms},
      {"a spray, 600 sources at the flood count and 200 ports in turn",
       {spray(10000), at_flood_count(600), rotating_ports(200)},
       2,
       1000ms},
      {"scans forged at 600/s, a spray and 20 ports in turn, one copy a burst",
       {forged_scans(600), spray(5000), rotating_ports(20)},
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.forgers);
    std::vector<Forged> all;
    for (const auto& f : c.floods) all.insert(all.end(), f.begin(), f.end());
    std::stable_sort(all.begin(), all.end(), [](const Forged& a, const Forged& b) { return a.at < b.at; });
    DiscoveryRateLimit limit(DiscoveryResponderOptions{});
    const auto t0 = Clock::now();
    std::size_t next = 0;
    std::map<long, int> replies;  // by the forger's second
    const auto forge = [&](Clock::time_point until) {
      for (; next < all.size() && t0 + all[next].at < until; ++next)
        if (limit.allow(all[next].source, all[next].port, t0 + all[next].at))
          ++replies[std::chrono::duration_cast<std::chrono::seconds>(all[next].at).count()];
    };
    // Scans at different moments of the kiosk's window.
    EXPECT_TRUE(scan_answered(limit, t0 + c.first_scan, forge, c.copies));
    EXPECT_TRUE(scan_answered(limit, t0 + c.first_scan + 1300ms, forge, c.copies));
    forge(t0 + all.back().at + 1ms);
    for (const auto& [second, n] : replies) EXPECT_LE(n, DiscoveryResponderOptions{}.total_per_second) << second;
  }
}

// Past the cap a forger of scans crowds a desktop's out, but the replies stay within the cap.
TEST(DiscoveryRateLimit, ForgedScansBeyondTheCapGetNoMoreThanIt) {
  DiscoveryRateLimit limit(DiscoveryResponderOptions{});
  const auto t0 = Clock::now();
  int answered = 0;
  for (const auto& f : forged_scans(20000))
    if (f.at >= 1s && f.at < 2s)
      answered += limit.allow(f.source, f.port, t0 + f.at) ? 1 : 0;
    else
      limit.allow(f.source, f.port, t0 + f.at);
  EXPECT_LE(answered, DiscoveryResponderOptions{}.total_per_second);
  EXPECT_GT(answered, DiscoveryResponderOptions{}.total_per_second / 2);
}

// The most of `times` (sorted) within any second, its ends included.
int most_in_a_second(const std::vector<Clock::time_point>& times) {
  int most = 0;
  for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] > 1s) ++first;
    most = std::max(most, static_cast<int>(last - first + 1));
  }
  return most;
}

// The cap and its parts hold over the replies sent in any second, not in the windows the requests are
// judged in: a responder held up now and then (its queue filling meanwhile) sends the late replies of
// one second beside those of the next, and fixed windows would let twice the cap through a second that
// straddles two. Requests that are no scan's later burst (a spray's) get only what the scans' reserve
// leaves.
TEST(DiscoveryRateLimit, TheCapHoldsInAnySecondOfSending) {
  const DiscoveryResponderOptions o;
  const struct {
    const char* forged;
    std::vector<Forged> requests;
    bool held_up;  // the responder stops for 700 ms every 1.5 s, then catches up at 20 us a request
    int most;
  } cases[] = {
      {"scans forged from the desktop's address at 20,000/s", forged_scans(20000, 6s), false, o.total_per_second},
      {"scans forged at 20,000/s, the responder held up", forged_scans(20000, 6s), true, o.total_per_second},
      {"scans forged at 5,000/s, the responder held up", forged_scans(5000, 6s), true, o.total_per_second},
      {"a spray of new sources at 20,000/s", spray(20000, 1, 6s), false,
       o.total_per_second - o.scan_reserve_per_second},
      {"a spray of new sources at 20,000/s, the responder held up", spray(20000, 1, 6s), true,
       o.total_per_second - o.scan_reserve_per_second},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.forged);
    std::stable_sort(c.requests.begin(), c.requests.end(),
                     [](const Forged& a, const Forged& b) { return a.at < b.at; });
    DiscoveryRateLimit limit(o);
    const auto t0 = Clock::now();
    auto sending = t0;
    std::vector<Clock::time_point> sent;
    for (const auto& f : c.requests) {
      const auto received = t0 + f.at;
      sending = std::max(sending + 20us, received);
      if (c.held_up && f.at % 1500ms < 700ms) sending = std::max(sending, received - f.at % 1500ms + 700ms);
      if (limit.allow(f.source, f.port, received, sending)) sent.push_back(sending);
    }
    EXPECT_GT(static_cast<int>(sent.size()), c.most * 3);
    EXPECT_LE(most_in_a_second(sent), c.most);
  }
}

// Scans forged in one shape far past the cap: a desktop whose scans have the other shape is answered in
// each scan once its shape has been heard (its first may come when the window's cap is spent), while
// the replies stay within the cap. One of the same shape gets only its share, as above.
TEST(DiscoveryRateLimit, ScansForgedInOneShapeLeaveRepliesForTheOther) {
  struct Case {
    const char* forged;
    int forged_copies, desktop_copies;
  } cases[] = {
      {"two copies a burst at 20,000/s, the desktop sending one", 2, 1},
      {"one copy a burst at 20,000/s, the desktop sending two", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forged);
    auto all = forged_scans(20000, 9s, DESKTOP, c.forged_copies);
    std::stable_sort(all.begin(), all.end(), [](const Forged& a, const Forged& b) { return a.at < b.at; });
    DiscoveryRateLimit limit(DiscoveryResponderOptions{});
    const auto t0 = Clock::now();
    std::size_t next = 0;
    std::map<long, int> replies;  // by the forger's second
    const auto forge = [&](Clock::time_point until) {
      for (; next < all.size() && t0 + all[next].at < until; ++next)
        if (limit.allow(all[next].source, all[next].port, t0 + all[next].at))
          ++replies[std::chrono::duration_cast<std::chrono::seconds>(all[next].at).count()];
    };
    // Scans at different moments of the kiosk's window, 1.7 s and a little apart.
    (void)scan_answered(limit, t0 + 1s, forge, c.desktop_copies);
    for (int k = 1; k < 4; ++k)
      EXPECT_TRUE(scan_answered(limit, t0 + 1s + k * 1730ms, forge, c.desktop_copies)) << "scan " << k;
    forge(t0 + all.back().at + 1ms);
    for (const auto& [second, n] : replies) EXPECT_LE(n, DiscoveryResponderOptions{}.total_per_second) << second;
  }
}

}  // namespace
}  // namespace pelmor::kiosk
