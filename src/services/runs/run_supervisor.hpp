#pragma once
// The run supervisor: the registries of every supervised kind and the one way to end them all.
// A shared state; features add their kinds' registries with supervise() when they register.
//
// Shutdown: call stop_all() after the dispatcher has stopped taking calls and before the
// AppContext's ThreadGroup shuts down. It ends every registered run through its kind's own stop
// (graceful request and watchdog where the kind has them), waits until every stopped run's
// process group is gone, at most `limit` (default: the longest stop window of the supervised kinds
// plus 2 s); then every stop watchdog is cut short (it forces its run and reports it as forced),
// and whatever is still left after 2 s more is killed here. Starts that have not spawned yet are
// refused from then on; starts that have spawned are waited for and their runs stopped too.
// Any thread; idempotent (a second call finds nothing left to stop).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "services/runs/run_description.hpp"
#include "services/runs/run_ends.hpp"
#include "services/runs/run_registry.hpp"

namespace pelmor::runs {

class RunSupervisor {
 public:
  static constexpr const char* STATE_NAME = "RunSupervisor";

  // `rules` outlives the supervisor (a description with static storage).
  void supervise(const RunRules& rules, std::shared_ptr<RunRegistry> registry);

  // Returns how many runs it stopped.
  std::size_t stop_all(AppContext& app, std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Whether any run is registered (or has spawned and is being registered).
  bool any_live() const;
  // The runs a shutdown still waits for: what each is called while it finishes ("the recording"),
  // and when the wait for them ends. Empty before stop_all and once they are gone.
  struct Finishing {
    std::vector<std::string> names;
    std::chrono::steady_clock::time_point until;
  };
  Finishing finishing() const;
  // A second close: every run still finishing is ended at once (its watchdog forces it, stop_all
  // ends its tree) and stop_all returns without waiting out the windows. Before stop_all too.
  void end_now();

  // The one answer to "is a run live on this robot": the first supervised run on `nickname` that is
  // registered, or started and not yet answered, or stopped and still finishing its graceful stop
  // (a kind's live run before its finishing one). Nicknames compare as file names (leading at-signs
  // and surrounding spaces aside).
  struct LiveRun {
    const RunRules* rules = nullptr;
    bool finishing = false;  // only finishing a graceful stop
  };
  struct LiveQuery {
    const RunRules* except = nullptr;  // a kind left out (the asking start's own)
    bool driving_only = false;         // only the kinds that drive a robot (RunRules::robot)
    // A pending start counts only when it came before this order (the asking start's own hold).
    std::uint64_t before = std::numeric_limits<std::uint64_t>::max();
  };
  std::optional<LiveRun> live_on(std::string_view nickname, const LiveQuery& query) const;
  std::optional<LiveRun> live_on(std::string_view nickname) const { return live_on(nickname, LiveQuery{}); }

  // The refusal of a start of `rules`' kind on `nickname` while a run of another kind that drives
  // a robot is live there (live_on). `before`: the order of the asking start's own hold, so of two
  // starts at once the first goes on.
  std::optional<std::string> robot_in_use(const RunRules& rules, std::string_view nickname,
                                          std::uint64_t before = std::numeric_limits<std::uint64_t>::max()) const;

  bool closing() const;
  // The last end of every kind on every nickname (run_ends.hpp).
  RunEnds& ends() { return m_ends; }
  // Set once a shutdown's limit has run out: every stop watchdog forces its run at once.
  std::stop_token cut_token() const { return m_cut.get_token(); }

  // Held by a start from its spawn until its run is registered; empty (false) once stop_all began.
  class Admission {
   public:
    explicit operator bool() const { return m_lock.owns_lock(); }

   private:
    friend class RunSupervisor;
    std::shared_lock<std::shared_mutex> m_lock;
  };
  Admission admit();

 private:
  struct Supervised {
    const RunRules* rules;
    std::shared_ptr<RunRegistry> registry;
  };
  mutable std::mutex m_mutex;
  RunEnds m_ends;
  std::vector<Supervised> m_kinds;
  std::shared_mutex m_gate;
  bool m_closing = false;  // written under m_gate and m_mutex
  std::stop_source m_cut;
  std::atomic<bool> m_now{false};
  struct Stopped {
    const RunRules* rules;
    std::shared_ptr<ChildProcess> child;
  };
  std::vector<Stopped> m_stopped;  // under m_mutex
  std::chrono::steady_clock::time_point m_until{};
};

// "Finishing the recording and the rollout before closing… 12 s" (the seconds left of the wait,
// rounded up); empty when nothing is finishing.
std::string finishing_text(const RunSupervisor::Finishing& f, std::chrono::steady_clock::time_point now);

}  // namespace pelmor::runs
