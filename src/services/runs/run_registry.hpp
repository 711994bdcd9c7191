#pragma once
// The part of a run kind's registry the run layer works on: nickname (exact text) -> running child,
// behind one mutex, shared by the state table, the exit watches and the monitors. Each feature
// declares its kinds' registries (one shared-state type per kind) and hands them to the supervisor.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "command/command_table.hpp"
#include "command/registrar.hpp"
#include "platform/process.hpp"
#include "services/runs/stop_flag.hpp"

namespace pelmor::runs {

// One running child. Dropping it releases the handle (closes its stdin pipe) and never ends the child.
struct RemoteProcessEntry {
  std::shared_ptr<ChildProcess> child;
  StopFlag stop_flag;
  std::string command_log_id;
  // The run's own command under its run guard (0: the child itself), as its events name it.
  std::uint32_t command_pid = 0;
};

// A start that has not answered yet. A stop of its nickname that arrives after it sets `cancelled`
// (under the registry's mutex); the start then ends what it started and never registers a run.
struct PendingStart {
  bool cancelled = false;
  // Where the start came among the registry's starts and stops.
  std::uint64_t arrival = 0;
  // Where the start came among the starts of every registry: of two starts on one robot at once,
  // the earlier one goes on and the later one is refused, never both.
  std::uint64_t order = 0;
};

// The next order of a start of any registry.
inline std::atomic<std::uint64_t> g_next_start_order{1};

struct RunRegistry;

// Where a stop call came among its registry's starts and stops, taken when the call arrived.
struct StopArrival {
  const RunRegistry* registry = nullptr;
  std::uint64_t arrival = 0;
};

// The arrival a stop command took when accepted, made current on the thread that runs the stop: it
// cancels only the starts that came before it, never one written after it that is already pending
// because the stop waited in the queue of synchronous calls.
class AcceptedStop {
 public:
  // The stop command's invocation, whose call carries what accept_stop took (or nothing).
  explicit AcceptedStop(const Invocation& inv) : m_saved(s_current) {
    s_current = static_cast<const StopArrival*>(inv.call().accepted.get());
  }
  AcceptedStop(const AcceptedStop&) = delete;
  AcceptedStop& operator=(const AcceptedStop&) = delete;
  ~AcceptedStop() { s_current = m_saved; }
  // The current stop's arrival for this registry; without one (shutdown, a replacement) every
  // pending start is before the stop.
  static std::uint64_t arrival_for(const RunRegistry& registry) {
    if (s_current && s_current->registry == &registry) return s_current->arrival;
    return std::numeric_limits<std::uint64_t>::max();
  }

 private:
  static inline thread_local const StopArrival* s_current = nullptr;
  const StopArrival* m_saved;
};

// Nickname -> running child, behind one mutex; the run supervisor works on this part of every
// kind's registry.
struct RunRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RemoteProcessEntry>> entries;
  // The starts still pending, by nickname (under `mutex`).
  std::multimap<std::string, std::shared_ptr<PendingStart>> pending;
  // The next arrival number of a start or stop (under `mutex`).
  std::uint64_t next_arrival = 0;
  // Runs stopped gracefully and still finishing (saving), by nickname (under `mutex`); an entry whose
  // child has gone counts for nothing.
  std::map<std::string, std::shared_ptr<ChildProcess>> finishing;

  // Holds a start pending from its construction until it is dropped.
  class PendingHold {
   public:
    PendingHold(RunRegistry& registry, std::string nickname)
        : m_registry(registry), m_nickname(std::move(nickname)), m_start(std::make_shared<PendingStart>()) {
      std::lock_guard lock(m_registry.mutex);
      m_start->arrival = m_registry.next_arrival++;
      // Taken under the lock: a start with a later order finds this one in `pending` already.
      m_start->order = g_next_start_order.fetch_add(1);
      m_registry.pending.emplace(m_nickname, m_start);
    }
    PendingHold(const PendingHold&) = delete;
    PendingHold& operator=(const PendingHold&) = delete;
    ~PendingHold() {
      std::lock_guard lock(m_registry.mutex);
      auto [first, last] = m_registry.pending.equal_range(m_nickname);
      for (auto it = first; it != last; ++it) {
        if (it->second == m_start) {
          m_registry.pending.erase(it);
          break;
        }
      }
    }
    std::uint64_t order() const { return m_start->order; }
    bool holds(const RunRegistry& registry, const std::string& nickname) const {
      return &registry == &m_registry && nickname == m_nickname;
    }
    // The caller holds the registry's mutex.
    bool cancelled_locked() const { return m_start->cancelled; }
    bool cancelled() const {
      std::lock_guard lock(m_registry.mutex);
      return m_start->cancelled;
    }

   private:
    RunRegistry& m_registry;
    std::string m_nickname;
    std::shared_ptr<PendingStart> m_start;
  };

  // Whether a run of the nickname other than `run` is registered, starting or finishing: such a run
  // has reset the nickname's request file at its start, and what the file holds since is its own.
  bool has_other_run(const std::string& nickname, const ChildProcess* run) {
    std::lock_guard lock(mutex);
    if (auto it = entries.find(nickname); it != entries.end() && (!it->second || it->second->child.get() != run))
      return true;
    if (auto it = finishing.find(nickname);
        it != finishing.end() && it->second && it->second.get() != run && is_process_running(it->second->pid()))
      return true;
    auto [first, last] = pending.equal_range(nickname);
    for (auto it = first; it != last; ++it)
      if (it->second && !it->second->cancelled) return true;
    return false;
  }

  // Cancels the nickname's pending starts that came before the current stop (AcceptedStop); true
  // when there was one. The caller holds `mutex`.
  bool cancel_pending_locked(const std::string& nickname) {
    const std::uint64_t stop = AcceptedStop::arrival_for(*this);
    auto [first, last] = pending.equal_range(nickname);
    bool any = false;
    for (auto it = first; it != last; ++it) {
      if (it->second->arrival >= stop) continue;
      it->second->cancelled = true;
      any = true;
    }
    return any;
  }

  // Starts of one nickname run one at a time, so two overlapping starts cannot leave a child
  // without an entry. Taken before `mutex`, never while holding it.
  std::shared_ptr<std::mutex> start_lock(const std::string& nickname) {
    std::lock_guard lock(mutex);
    auto& l = m_start_locks[nickname];
    if (!l) l = std::make_shared<std::mutex>();
    return l;
  }

  std::vector<std::string> nicknames() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& [k, v] : entries) out.push_back(k);
    return out;
  }

 private:
  std::map<std::string, std::shared_ptr<std::mutex>> m_start_locks;
};

// The hold a start command took when it was accepted, in the order the calls arrived, made current
// on the thread that runs the start: the start uses it instead of a hold of its own, taken later
// (after a stop written just behind it may have run already).
class AcceptedStart {
 public:
  explicit AcceptedStart(const RunRegistry::PendingHold* hold) : m_saved(s_current) { s_current = hold; }
  AcceptedStart(const AcceptedStart&) = delete;
  AcceptedStart& operator=(const AcceptedStart&) = delete;
  ~AcceptedStart() { s_current = m_saved; }
  static const RunRegistry::PendingHold* current() { return s_current; }

 private:
  static inline thread_local const RunRegistry::PendingHold* s_current = nullptr;
  const RunRegistry::PendingHold* m_saved;
};

// The start's hold: the one its call took when accepted, when that is current here for this registry
// and nickname, else `own`, taken now.
inline const RunRegistry::PendingHold& pending_start(RunRegistry& registry, const std::string& nickname,
                                                     std::optional<RunRegistry::PendingHold>& own) {
  const RunRegistry::PendingHold* accepted = AcceptedStart::current();
  if (accepted && accepted->holds(registry, nickname)) return *accepted;
  return own.emplace(registry, nickname);
}

// For a start command's `on_accept`: the hold of its nickname's start, taken as the call arrives.
inline std::shared_ptr<void> accept_start(RunRegistry& registry, const std::string& nickname) {
  return std::make_shared<RunRegistry::PendingHold>(registry, nickname);
}

// What a start's call decoded and took as it arrived: its "config", decoded once, and the hold of
// its robot's start (none when the config did not decode or the registry is missing).
template <class Config>
struct AcceptedConfig {
  Result<Config> config;
  std::shared_ptr<void> hold;
};

// A start command whose "config" names its robot (`robot`: the registry's key for it), pending from
// the moment its call arrives, so a stop written right behind it, which may run before the start's
// task does, cancels it. `start(inv, registry, config)` runs with the accepted hold current.
template <class Registry, class Config, class Start>
void add_config_start(Registrar& r, const char* name, std::string (*robot)(const Config&), Start start) {
  r.command({name,
             Runs::Async,
             {"config"},
             [start](Invocation& inv) -> Result<Json> {
               // Decoded here only when the accept step did not run to its end.
               auto* accepted = static_cast<AcceptedConfig<Config>*>(inv.call().accepted.get());
               auto config = PELMOR_TRY(accepted ? std::move(accepted->config) : inv.arg<Config>("config"));
               auto registry = PELMOR_TRY(inv.state<Registry>("state"));
               const AcceptedStart scope(
                   static_cast<const RunRegistry::PendingHold*>(accepted ? accepted->hold.get() : nullptr));
               return start(inv, std::move(registry), std::move(config));
             },
             [robot](Invocation& inv) -> std::shared_ptr<void> {
               auto accepted =
                   std::make_shared<AcceptedConfig<Config>>(AcceptedConfig<Config>{inv.arg<Config>("config"), nullptr});
               auto registry = inv.state<Registry>("state");
               if (accepted->config && registry) accepted->hold = accept_start(**registry, robot(*accepted->config));
               return accepted;
             }});
}

// A stop's arrival among the registry's starts, taken as its call arrives.
inline std::shared_ptr<void> accept_stop(RunRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return std::make_shared<StopArrival>(StopArrival{&registry, registry.next_arrival++});
}

// For a stop command's `on_accept`: the arrival of the stop of the registry in the call's "state".
template <class Registry>
std::shared_ptr<void> accept_stop(Invocation& inv) {
  auto registry = inv.state<Registry>("state");
  if (!registry) return nullptr;
  return accept_stop(**registry);
}

}  // namespace pelmor::runs
