/*
 * Follows a call from the command table through the dispatcher to its handler and back to a
 * responder. Synchronous commands share one lane that runs a single handler at a time, while
 * asynchronous ones run side by side on a pool. Two further entry points may run a synchronous
 * call on the caller's own thread, but only when the lane is free. Handlers held by atomic flags
 * make overlap or reordering visible in the recorded order and thread ids. The table is filled
 * before the dispatcher is built on it, and the tests wait for answers before reading those
 * records.
 */
#include "command/dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "command/count_arg.hpp"
#include "support/eventually.hpp"

namespace pelmor::test {
namespace {

using namespace std::chrono_literals;

// Collects answers and waits for them with a deadline.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, Answer>> got;
  // The responder keeps a pointer to this object, which must therefore outlive each call still
  // pending. Notifying under the lock keeps a waiter from returning, and destroying the condition
  // variable, before notify_all is done.
  Responder slot(int id) {
    return [this, id](Answer a) {
      std::lock_guard l(m);
      got.emplace_back(id, std::move(a));
      cv.notify_all();
    };
  }
  // Waits for a running total of n answers since construction, not n new ones. Answers that came
  // earlier count at once. The limit of 20 seconds is longer than the 10 seconds a held handler
  // waits, so a stuck handler gives up first.
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return got.size() >= n; });
  }
};

// An empty optional stands for a call that came with a bytes payload, which differs from an empty
// object.
Call call(std::string name, std::optional<Json> payload = Json::object()) {
  Call c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  return c;
}

TEST(CommandTable, NamesAreExactAndBounded) {
  // Names accepted here run from 8 characters (set_wifi) to 37 (the calibration command). The 7
  // characters of set_wif and the 38 letters a are refused, as are a repeated name, a missing
  // handler, capitals and hyphens.
  CommandTable t;
  auto h = [](Invocation&) -> Answer { return Json(nullptr); };
  ASSERT_TRUE(t.add({"get_app_mode", Runs::Sync, {}, h}));
  ASSERT_TRUE(t.add({"set_wifi", Runs::Async, {}, h}));
  ASSERT_TRUE(t.add({"desktop_get_teleop_calibration_status", Runs::Sync, {}, h}));
  EXPECT_FALSE(t.add({"get_app_mode", Runs::Sync, {}, h}));
  EXPECT_FALSE(t.add({"set_wif", Runs::Sync, {}, h}));
  EXPECT_FALSE(t.add({std::string(38, 'a'), Runs::Sync, {}, h}));
  EXPECT_FALSE(t.add({"no_handler", Runs::Sync, {}, nullptr}));
  EXPECT_FALSE(t.add({"Get_App_Mode", Runs::Sync, {}, h}));
  EXPECT_FALSE(t.add({"get-app-mode", Runs::Sync, {}, h}));
  // Lookup does not fold case, trim or match prefixes. A near miss must give null and not a
  // neighbouring command.
  for (const char* miss : {"Get_App_Mode", "getAppMode", "get_app_mode ", "set_wif", "get_app_mod"})
    EXPECT_EQ(t.find(miss), nullptr) << miss;
  EXPECT_NE(t.find("set_wifi"), nullptr);
  EXPECT_NE(t.find("desktop_get_teleop_calibration_status"), nullptr);
  // The name is repeated exactly as received, so its trailing space leaves two spaces before "not
  // found".
  EXPECT_EQ(Dispatcher::not_found_text("get_app_mode "), "Command get_app_mode  not found");
}

TEST(Dispatcher, SyncCallsRunOneAtATimeInOrderOffTheCallersThread) {
  AppContext app(false, nullptr, 4);
  CommandTable t;
  std::atomic<int> running{0}, max_running{0};
  std::mutex order_m;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::atomic<bool> all_queued{false};
  ASSERT_TRUE(t.add({"sync_step", Runs::Sync, {"n"}, [&](Invocation& inv) -> Answer {
                       const int now = ++running;
                       max_running = std::max(max_running.load(), now);
                       auto n = PELMOR_TRY(inv.arg<std::int64_t>("n"));
                       // The first call holds until every call is queued: a lane that ran two at
                       // once would start the next ones beside it now.
                       if (n == 0) (void)eventually([&] { return all_queued.load(); }, 10s);
                       {
                         std::lock_guard l(order_m);
                         order.push_back(static_cast<int>(n));
                         threads.insert(std::this_thread::get_id());
                       }
                       --running;
                       return Json(n);
                     }}));
  Dispatcher d(app, t);
  // This is declared after the dispatcher and so is destroyed before it, which means each queued
  // call has to be answered before the test ends.
  Answers answers;
  constexpr int N = 60;
  std::vector<std::jthread> senders;
  // Calls from one thread keep their order; a second thread's calls interleave but never overlap.
  for (int i = 0; i < N; ++i) ASSERT_TRUE(d.dispatch(call("sync_step", Json{{"n", i}}), answers.slot(i)));
  // Set only once the 60 calls are queued, so the first handler was holding the lane while the
  // other 59 piled up behind it.
  all_queued = true;
  ASSERT_TRUE(answers.wait_for(N));
  EXPECT_EQ(max_running.load(), 1);
  std::vector<int> want(N);
  for (int i = 0; i < N; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, want);
  // One thread id for the whole run, and not the caller's, shows that the lane has its own single
  // thread.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  for (int i = 0; i < N; ++i) EXPECT_EQ(answers.got[static_cast<std::size_t>(i)].first, i);
}

// A caller that waits anyway runs a synchronous call itself when nothing synchronous is queued or
// running; otherwise its call queues behind the earlier ones. Either way never two at once, each
// caller's calls in its order, and asynchronous commands still go to the pool.
TEST(Dispatcher, CallsRunHereOnlyWhenNoEarlierSyncCallIsPending) {
  AppContext app(false, nullptr, 4);
  CommandTable t;
  std::atomic<int> running{0}, max_running{0};
  std::mutex order_m;
  std::vector<std::pair<int, std::thread::id>> order;
  std::atomic<bool> release{false}, here_done{false};
  ASSERT_TRUE(t.add({"sync_step", Runs::Sync, {"n"}, [&](Invocation& inv) -> Answer {
                       const int now = ++running;
                       max_running = std::max(max_running.load(), now);
                       auto n = PELMOR_TRY(inv.arg<std::int64_t>("n"));
                       // A negative call holds the sync thread until the test lets it go.
                       if (n < 0) (void)eventually([&] { return release.load(); }, 10s);
                       // The other caller's first call holds the lane until this caller has made all
                       // of its calls: one run here beside it would overlap it.
                       if (n == 1000) (void)eventually([&] { return here_done.load(); }, 10s);
                       {
                         std::lock_guard l(order_m);
                         order.emplace_back(static_cast<int>(n), std::this_thread::get_id());
                       }
                       --running;
                       return Json(n);
                     }}));
  ASSERT_TRUE(t.add({"async_here", Runs::Async, {}, [](Invocation&) -> Answer {
                       // A thread id has no JSON form, so its hash is returned and compared with
                       // the hash of the calling thread.
                       return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
                     }}));
  Dispatcher d(app, t);
  const auto me = std::this_thread::get_id();
  {
    Answers answers;
    ASSERT_TRUE(d.dispatch_here(call("sync_step", Json{{"n", 1}}), answers.slot(1)));
    // Answered before the call returns, on this thread.
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].second.value(), Json(1));
    EXPECT_EQ(order.back(), std::make_pair(1, me));
    // Being called here does not pull an asynchronous command onto this thread; it still goes to
    // the pool and has to be waited for.
    ASSERT_TRUE(d.dispatch_here(call("async_here"), answers.slot(2)));
    ASSERT_TRUE(answers.wait_for(2));
    EXPECT_NE(answers.got[1].second.value(), Json(std::hash<std::thread::id>{}(me)));
    EXPECT_FALSE(d.dispatch_here(call("unknown_command"), answers.slot(3)));
  }
  order.clear();
  {
    // Earlier calls queued or running: the next one waits its turn on the sync thread.
    Answers answers;
    // Call -1 occupies the sync thread and -2 waits behind it, so call 3 finds the lane taken and
    // must queue even though its caller was willing to run it. The release comes only after the
    // three are placed, which fixes the expected order.
    ASSERT_TRUE(d.dispatch(call("sync_step", Json{{"n", -1}}), answers.slot(-1)));
    ASSERT_TRUE(d.dispatch(call("sync_step", Json{{"n", -2}}), answers.slot(-2)));
    ASSERT_TRUE(d.dispatch_here(call("sync_step", Json{{"n", 3}}), answers.slot(3)));
    release = true;
    ASSERT_TRUE(answers.wait_for(3));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].first, -1);
    EXPECT_EQ(order[1].first, -2);
    EXPECT_EQ(order[2].first, 3);
    EXPECT_NE(order[2].second, me);
  }
  order.clear();
  {
    // Two callers at once, one queueing and one running here where it can.
    constexpr int N = 40;
    Answers answers;
    std::jthread other([&] {
      for (int i = 0; i < N; ++i) (void)d.dispatch(call("sync_step", Json{{"n", 1000 + i}}), answers.slot(1000 + i));
    });
    // These calls must return even while call 1000 holds the lane, because that call waits for
    // here_done, which is set only after this loop. A dispatch_here that blocked for its turn
    // would stall until the handler's 10 second limit.
    for (int i = 0; i < N; ++i) ASSERT_TRUE(d.dispatch_here(call("sync_step", Json{{"n", i}}), answers.slot(i)));
    here_done = true;
    other.join();
    ASSERT_TRUE(answers.wait_for(2 * N));
    EXPECT_EQ(max_running.load(), 1);
    std::vector<int> mine, theirs;
    // The other caller's numbers run from 1000 to 1039 and this one's from 0 to 39, so the value
    // tells them apart. Each list must be sorted by itself; how the two interleave is left open.
    for (const auto& [n, _] : order) (n >= 1000 ? theirs : mine).push_back(n);
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(N));
    ASSERT_EQ(theirs.size(), static_cast<std::size_t>(N));
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    EXPECT_TRUE(std::is_sorted(theirs.begin(), theirs.end()));
  }
}

// A window's call runs a quick command on the calling thread when the sync lane is free, and behind
// the earlier calls when it is not; every other synchronous command keeps to the sync thread.
TEST(Dispatcher, OnlyQuickCommandsRunOnTheWindowsThread) {
  AppContext app(false, nullptr, 2);
  CommandTable t;
  std::mutex order_m;
  std::vector<std::pair<std::string, std::thread::id>> order;
  std::atomic<bool> release{false};
  // The returned handler outlives this call, so name and hold are captured by value. The flag,
  // mutex and list belong to the test and are shared by reference.
  const auto step = [&](std::string name, bool hold) {
    return [&, name, hold](Invocation&) -> Answer {
      if (hold) (void)eventually([&] { return release.load(); }, 10s);
      std::lock_guard l(order_m);
      order.emplace_back(name, std::this_thread::get_id());
      return Json(name);
    };
  };
  // Only this command sets the quick flag. The other two leave it alone and must go to the sync
  // thread even when the lane is free.
  CommandSpec quick{"quick_read", Runs::Sync, {}, step("quick_read", false)};
  quick.quick = true;
  ASSERT_TRUE(t.add(std::move(quick)));
  ASSERT_TRUE(t.add({"slow_read", Runs::Sync, {}, step("slow_read", false)}));
  ASSERT_TRUE(t.add({"held_read", Runs::Sync, {}, step("held_read", true)}));
  Dispatcher d(app, t);
  const auto me = std::this_thread::get_id();
  Answers answers;
  ASSERT_TRUE(d.dispatch_quick_here(call("quick_read"), answers.slot(1)));
  ASSERT_EQ(answers.got.size(), 1u);  // answered before the call returned
  ASSERT_TRUE(d.dispatch_quick_here(call("slow_read"), answers.slot(2)));
  ASSERT_TRUE(answers.wait_for(2));
  ASSERT_TRUE(d.dispatch_quick_here(call("held_read"), answers.slot(3)));
  // The held call keeps the lane busy until release is set below, so this quick command cannot run
  // on the calling thread and takes its place in the queue.
  ASSERT_TRUE(d.dispatch_quick_here(call("quick_read"), answers.slot(4)));
  release = true;
  ASSERT_TRUE(answers.wait_for(4));
  EXPECT_FALSE(d.dispatch_quick_here(call("unknown_command"), answers.slot(5)));
  // Four entries for five calls: the unknown command ran nothing.
  ASSERT_EQ(order.size(), 4u);
  const std::vector<std::string> names{order[0].first, order[1].first, order[2].first, order[3].first};
  EXPECT_EQ(names, (std::vector<std::string>{"quick_read", "slow_read", "held_read", "quick_read"}));
  EXPECT_EQ(order[0].second, me);
  EXPECT_NE(order[1].second, me);
  EXPECT_NE(order[2].second, me);
  EXPECT_NE(order[3].second, me);  // waited its turn behind the held call
}

TEST(Dispatcher, AsyncCallsRunSideBySide) {
  AppContext app(false, nullptr, 4);
  CommandTable t;
  std::atomic<int> arrived{0};
  // Each handler waits until both have arrived. Were they run one after the other, the first would
  // wait out its 10 seconds alone and answer false.
  ASSERT_TRUE(t.add({"async_wait", Runs::Async, {}, [&](Invocation&) -> Answer {
                       ++arrived;
                       return Json(eventually([&] { return arrived.load() >= 2; }, 10s));
                     }}));
  Dispatcher d(app, t);
  Answers answers;
  ASSERT_TRUE(d.dispatch(call("async_wait"), answers.slot(1)));
  ASSERT_TRUE(d.dispatch(call("async_wait"), answers.slot(2)));
  ASSERT_TRUE(answers.wait_for(2));
  for (auto& [id, a] : answers.got) EXPECT_EQ(a.value(), Json(true)) << id;
  EXPECT_FALSE(d.dispatch(call("unknown_command"), answers.slot(3)));
}

// An exception must not escape the lane or leave the caller without an answer. It becomes an error
// made of the command name and the exception's text.
TEST(Dispatcher, ThrowingHandlerStillAnswers) {
  AppContext app(false, nullptr, 1);
  CommandTable t;
  ASSERT_TRUE(t.add({"throws_now", Runs::Sync, {}, [](Invocation&) -> Answer { throw std::runtime_error("boom"); }}));
  Dispatcher d(app, t);
  Answers answers;
  ASSERT_TRUE(d.dispatch(call("throws_now"), answers.slot(1)));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got[0].second.error(), "throws_now failed: boom");
}

// No test registers this type with a context, so asking for it must fail.
struct SomeState {
  static constexpr const char* STATE_NAME = "SomeState";
};

TEST(Invocation, ArgumentAndStateTexts) {
  AppContext app(false, nullptr, 1);
  struct Case {
    std::optional<Json> payload;
    std::string want;
  };
  const std::string pre = "invalid args `nickname` for command `read_config`: ";
  // A required key counts as missing when the payload is an array or the key differs in case. A
  // null under the right key is present but of the wrong type, and a bytes payload gets a text of
  // its own.
  const std::vector<Case> cases = {
      {Json::object(), pre + "command read_config missing required key nickname"},
      {Json::array({"x"}), pre + "command read_config missing required key nickname"},
      {Json{{"Nickname", "x"}}, pre + "command read_config missing required key nickname"},
      {Json{{"nickname", 5}}, pre + "invalid type: integer `5`, expected a string"},
      {Json{{"nickname", nullptr}}, pre + "invalid type: null, expected a string"},
      {std::nullopt,
       pre + "command read_config expected a value for key nickname but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    Call cl = call("read_config", c.payload);
    Invocation inv(app, cl);
    auto r = inv.arg<std::string>("nickname");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // Keys the command does not ask for are ignored.
  Call ok = call("read_config", Json{{"nickname", "r1"}, {"extra", 1}});
  Invocation inv(app, ok);
  EXPECT_EQ(inv.arg<std::string>("nickname").value(), "r1");

  // Optional counts: absent and null are no value; wrong types still fail, and so does a bytes payload.
  const std::string mpre = "invalid args `maxLines` for command `get_log_tail_all`: ";
  // A negative integer is the right type with an unusable value, while a fraction or a string is
  // the wrong type, and the texts keep that difference.
  const std::vector<std::pair<std::optional<Json>, std::string>> counts = {
      {Json{{"maxLines", -1}}, mpre + "invalid value: integer `-1`, expected usize"},
      {Json{{"maxLines", 2.5}}, mpre + "invalid type: floating point `2.5`, expected usize"},
      {Json{{"maxLines", "10"}}, mpre + "invalid type: string \"10\", expected usize"},
      {std::nullopt,
       mpre + "command get_log_tail_all expected a value for key maxLines but the IPC call used a bytes payload"},
  };
  for (const auto& [payload, want] : counts) {
    Call cl = call("get_log_tail_all", payload);
    Invocation ci(app, cl);
    EXPECT_EQ(ci.opt_arg<CountArg>("maxLines").error(), want);
  }
  // The key max_lines is not maxLines, so it counts as absent and gives no value instead of an
  // error.
  for (const Json& p : {Json::object(), Json{{"maxLines", nullptr}}, Json{{"max_lines", 5}}}) {
    Call cl = call("get_log_tail_all", p);
    Invocation ci(app, cl);
    EXPECT_FALSE(ci.opt_arg<CountArg>("maxLines").value().has_value()) << p;
  }
  // This is 2^64 - 1, the largest count. It does not fit a signed 64-bit integer and a double
  // would round it, so it must stay unsigned all the way.
  Call big = call("get_log_tail_all", Json{{"maxLines", 18446744073709551615ULL}});
  Invocation bi(app, big);
  EXPECT_EQ(bi.opt_arg<CountArg>("maxLines").value()->value, UINT64_MAX);

  Call st = call("set_kiosk_manual_drive_keys");
  Invocation si(app, st);
  // The message names the field passed in, `state`, and the command; the type's STATE_NAME does
  // not appear in it.
  EXPECT_EQ(si.state<SomeState>("state").error(),
            "state not managed for field `state` on command `set_kiosk_manual_drive_keys`. You must call `.manage()` "
            "before using this command");
}

}  // namespace
}  // namespace pelmor::test
