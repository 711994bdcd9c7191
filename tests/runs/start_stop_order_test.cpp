// Starts and stops of one nickname written back to back: a stop cancels the starts written before it,
// even when it runs only after later calls have arrived (it waited behind a slow synchronous call),
// and never a start written after it.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "platform/process_test_util.hpp"
#include "services/runs/run_registry.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

Call make_call(std::string name, Json payload = Json::object()) {
  Call c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  return c;
}

TEST(StartStopOrder, AStopCancelsOnlyTheStartsWrittenBeforeIt) {
  AppContext app(false, nullptr, 4);
  runs::RunRegistry registry;
  CommandTable t;
  std::atomic<bool> release_sync{false}, stops_done{false};
  std::mutex m;
  std::map<std::int64_t, bool> cancelled;   // start number -> cancelled
  std::map<std::int64_t, bool> stop_found;  // stop number -> found a pending start
  ASSERT_TRUE(t.add({"get_app_mode", Runs::Sync, {}, [&](Invocation&) -> Answer {
                       (void)wait_until([&] { return release_sync.load(); });
                       return Json(nullptr);
                     }}));
  ASSERT_TRUE(t.add({"start_remote_teleop",
                     Runs::Async,
                     {"n"},
                     [&](Invocation& inv) -> Answer {
                       auto n = PELMOR_TRY(inv.arg<std::int64_t>("n"));
                       const auto* hold = static_cast<const runs::RunRegistry::PendingHold*>(inv.call().accepted.get());
                       if (!hold) return std::unexpected("no hold");
                       // Held pending until every stop has run, as a slow start would be.
                       (void)wait_until([&] { return stops_done.load(); });
                       std::lock_guard l(m);
                       cancelled[n] = hold->cancelled();
                       return Json(nullptr);
                     },
                     [&](Invocation&) -> std::shared_ptr<void> { return runs::accept_start(registry, "arm"); }}));
  ASSERT_TRUE(t.add({"stop_remote_teleop",
                     Runs::Sync,
                     {"n"},
                     [&](Invocation& inv) -> Answer {
                       auto n = PELMOR_TRY(inv.arg<std::int64_t>("n"));
                       const runs::AcceptedStop scope(inv);
                       std::lock_guard rl(registry.mutex);
                       const bool found = registry.cancel_pending_locked("arm");
                       std::lock_guard l(m);
                       stop_found[n] = found;
                       return Json(nullptr);
                     },
                     [&](Invocation&) -> std::shared_ptr<void> { return runs::accept_stop(registry); }}));
  Dispatcher d(app, t);
  std::atomic<int> answered{0};
  auto count = [&](Answer) { ++answered; };
  // The stops queue behind a slow synchronous call while every start has already arrived.
  ASSERT_TRUE(d.dispatch(make_call("get_app_mode"), count));
  ASSERT_TRUE(d.dispatch(make_call("start_remote_teleop", Json{{"n", 1}}), count));
  ASSERT_TRUE(d.dispatch(make_call("stop_remote_teleop", Json{{"n", 1}}), count));
  ASSERT_TRUE(d.dispatch(make_call("start_remote_teleop", Json{{"n", 2}}), count));
  ASSERT_TRUE(d.dispatch(make_call("start_remote_teleop", Json{{"n", 3}}), count));
  ASSERT_TRUE(d.dispatch(make_call("stop_remote_teleop", Json{{"n", 3}}), count));
  ASSERT_TRUE(d.dispatch(make_call("start_remote_teleop", Json{{"n", 4}}), count));
  release_sync = true;
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(m);
    return stop_found.size() == 2;
  }));
  stops_done = true;
  ASSERT_TRUE(wait_until([&] { return answered.load() == 7; }));
  const std::map<std::int64_t, bool> want_cancelled{{1, true}, {2, true}, {3, true}, {4, false}};
  EXPECT_EQ(cancelled, want_cancelled);
  // The second stop still found the starts written between the two stops.
  const std::map<std::int64_t, bool> want_found{{1, true}, {3, true}};
  EXPECT_EQ(stop_found, want_found);

  // A stop of the program's own (no arrival: shutdown, a replacement) cancels every pending start.
  runs::RunRegistry::PendingHold late(registry, "arm");
  {
    std::lock_guard rl(registry.mutex);
    EXPECT_TRUE(registry.cancel_pending_locked("arm"));
  }
  EXPECT_TRUE(late.cancelled());
}

}  // namespace
}  // namespace pelmor
