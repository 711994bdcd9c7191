/*
 * Keeps the registries of the supervised run kinds, answers from them whether a robot is taken,
 * and ends their runs at shutdown. Queries copy the kind list under m_mutex and release it before
 * locking a registry, so those two locks are never nested here. m_gate is taken before m_mutex:
 * starts share it while they spawn and register, and stop_all takes it alone to set m_closing.
 * After that stop_all asks the runs to stop, publishes them for finishing(), waits, cuts the
 * watchdogs short and kills what remains.
 */
#include "services/runs/run_supervisor.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "command/app_context.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/stop_routines.hpp"

namespace pelmor::runs {

namespace {
// Used twice in stop_all: added to the longest stop window, then again as the time the watchdogs
// get after the cut.
constexpr std::chrono::milliseconds STOP_MARGIN{2000};
constexpr std::chrono::milliseconds GONE_POLL{50};
}  // namespace

void RunSupervisor::supervise(const RunRules& rules, std::shared_ptr<RunRegistry> registry) {
  std::lock_guard lock(m_mutex);
  m_kinds.push_back({&rules, std::move(registry)});
}

namespace {

// Whether one of `registry`'s runs is live on `robot`, and then whether it is only finishing (the
// caller holds the registry's lock).
std::optional<bool> live_in_locked(const RunRegistry& registry, const std::string& robot, std::uint64_t before) {
  for (const auto& [key, entry] : registry.entries) {
    // Keys are exact nickname text, so both sides are compared as file names; two spellings of one
    // robot then match.
    if (directory::nickname_file_name(key) == robot) return false;
  }
  for (const auto& [key, start] : registry.pending) {
    // The strict comparison keeps a start from blocking itself. With orders 7 and 8, start 8 finds
    // 7 and is refused, while start 7 ignores both itself and 8.
    if (!start->cancelled && start->order < before && directory::nickname_file_name(key) == robot) return false;
  }
  // A stopped run still saving reads its stop request from a file another run would reset. As its
  // watchdog sees it: over once the run's guard has ended (it ends the tree first).
  for (const auto& [key, child] : registry.finishing) {
    if (child && directory::nickname_file_name(key) == robot && is_process_running(child->pid())) return true;
  }
  return std::nullopt;
}

}  // namespace

std::optional<RunSupervisor::LiveRun> RunSupervisor::live_on(std::string_view nickname, const LiveQuery& query) const {
  const std::string robot = directory::nickname_file_name(nickname);
  std::vector<Supervised> kinds;
  {
    std::lock_guard lock(m_mutex);
    kinds = m_kinds;
  }
  for (const auto& k : kinds) {
    // Kinds are told apart by the address of their rules, so a null `except` leaves none out. An
    // empty `running` text marks a kind that drives no robot.
    if (k.rules == query.except || (query.driving_only && k.rules->robot.running.empty())) continue;
    std::optional<bool> finishing;
    {
      std::lock_guard lock(k.registry->mutex);
      finishing = live_in_locked(*k.registry, robot, query.before);
    }
    if (finishing) return LiveRun{k.rules, *finishing};
  }
  return std::nullopt;
}

std::optional<std::string> RunSupervisor::robot_in_use(const RunRules& rules, std::string_view nickname,
                                                       std::uint64_t before) const {
  if (rules.robot.running.empty()) return std::nullopt;
  const auto live = live_on(nickname, {.except = &rules, .driving_only = true, .before = before});
  if (!live) return std::nullopt;
  const std::string robot = directory::nickname_file_name(nickname);
  if (live->finishing) {
    return fmt::format("{} is finishing on {}. Wait for it to end before starting {}.", live->rules->robot.running,
                       robot, rules.robot.starting);
  }
  return fmt::format("{} is running on {}. Stop it before starting {}.", live->rules->robot.running, robot,
                     rules.robot.starting);
}

bool RunSupervisor::closing() const {
  std::lock_guard lock(m_mutex);
  return m_closing;
}

RunSupervisor::Admission RunSupervisor::admit() {
  Admission a;
  // Taken before closing() is read: either this start holds the gate and stop_all waits for it, or
  // stop_all came first and the start sees m_closing. Checking first would let a run spawn
  // unnoticed in between.
  std::shared_lock lock(m_gate);
  if (closing()) return a;
  a.m_lock = std::move(lock);
  return a;
}

bool RunSupervisor::any_live() const {
  std::vector<Supervised> kinds;
  {
    std::lock_guard lock(m_mutex);
    kinds = m_kinds;
  }
  return std::any_of(kinds.begin(), kinds.end(), [](const Supervised& k) {
    std::lock_guard lock(k.registry->mutex);
    return !k.registry->entries.empty();
  });
}

RunSupervisor::Finishing RunSupervisor::finishing() const {
  std::vector<Stopped> stopped;
  Finishing out;
  {
    std::lock_guard lock(m_mutex);
    stopped = m_stopped;
    out.until = m_until;
  }
  for (const auto& s : stopped) {
    // Tests the process group, not just the leader, so a run counts until its last group member
    // has gone.
    if (!s.child || !run_group_alive(*s.child)) continue;
    std::string name(s.rules->stop.closing.empty() ? std::string_view("the run") : s.rules->stop.closing);
    // Two runs with the same closing text are named once.
    if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.push_back(std::move(name));
  }
  return out;
}

void RunSupervisor::end_now() {
  // Stays set, so a stop_all that begins later skips its first wait as well.
  m_now = true;
  m_cut.request_stop();
}

std::size_t RunSupervisor::stop_all(AppContext& app, std::optional<std::chrono::milliseconds> limit) {
  std::vector<Supervised> kinds;
  {
    // Waits for the starts between their spawn and their registration.
    std::unique_lock gate(m_gate);
    std::lock_guard lock(m_mutex);
    m_closing = true;
    kinds = m_kinds;
  }
  Db db = app.states().get<DatabaseManager>();
  std::vector<Stopped> stopped;
  std::chrono::milliseconds longest{0};
  // Every run is asked first and waited for after, so their stop windows run side by side.
  for (const auto& k : kinds) {
    for (const auto& nickname : k.registry->nicknames()) {
      std::shared_ptr<ChildProcess> child;
      {
        std::lock_guard lock(k.registry->mutex);
        auto it = k.registry->entries.find(nickname);
        // The nicknames were copied under an earlier lock, so a run may have left the registry
        // since.
        if (it == k.registry->entries.end() || !it->second) continue;
        // Held here so that the waits below can still check the run's group once its entry is
        // gone.
        child = it->second->child;
      }
      (void)stop_run(app, *k.rules, *k.registry, db, nickname);
      stopped.push_back({k.rules, std::move(child)});
      longest = std::max(longest, window_of(k.rules->stop.window));
    }
  }
  // Stop windows of 5 s and 20 s give 22 s, since they overlap. A given limit is used as it is,
  // without the margin.
  const auto until = std::chrono::steady_clock::now() + limit.value_or(longest + STOP_MARGIN);
  {
    std::lock_guard lock(m_mutex);
    // Appended, so a second call does not drop the runs an earlier one may still be waiting for.
    m_stopped.insert(m_stopped.end(), stopped.begin(), stopped.end());
    m_until = until;
  }
  auto any_left = [&] {
    return std::any_of(stopped.begin(), stopped.end(),
                       [](const auto& s) { return s.child && run_group_alive(*s.child); });
  };
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline, bool ends_now) {
    while (any_left() && std::chrono::steady_clock::now() < deadline && !(ends_now && m_now))
      std::this_thread::sleep_for(GONE_POLL);
  };
  wait_until(until, true);
  // Each watchdog forces its run and reports it as forced; a tree still there after that is ended here.
  m_cut.request_stop();
  // Ignores end_now, which would otherwise leave the watchdogs no time to force their runs and
  // report it.
  wait_until(std::chrono::steady_clock::now() + STOP_MARGIN, false);
  for (const auto& s : stopped) {
    if (s.child && run_group_alive(*s.child)) (void)end_run_tree(*s.child);
  }
  return stopped.size();
}

std::string finishing_text(const RunSupervisor::Finishing& f, std::chrono::steady_clock::time_point now) {
  if (f.names.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    // Three names read "a, b and c".
    if (i > 0) names += i + 1 == f.names.size() ? " and " : ", ";
    names += f.names[i];
  }
  // Clamped at zero, as the runs may outlast the deadline while they are being forced.
  const auto left = f.until > now ? f.until - now : std::chrono::steady_clock::duration::zero();
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return fmt::format("Finishing {} before closing\u2026 {} s", names, seconds);
}

}  // namespace pelmor::runs
