#include "services/runs/run_supervisor.hpp"

#include <algorithm>
#include <thread>

#include "command/app_context.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/stop_routines.hpp"

namespace pelmor::runs {

namespace {
constexpr std::chrono::milliseconds STOP_MARGIN{2000};
constexpr std::chrono::milliseconds GONE_POLL{50};
}  // namespace

void RunSupervisor::supervise(const RunRules& rules, std::shared_ptr<RunRegistry> registry) {
  std::lock_guard lock(m_mutex);
  m_kinds.push_back({&rules, std::move(registry)});
}

bool RunSupervisor::closing() const {
  std::lock_guard lock(m_mutex);
  return m_closing;
}

RunSupervisor::Admission RunSupervisor::admit() {
  Admission a;
  std::shared_lock lock(m_gate);
  if (closing()) return a;
  a.m_lock = std::move(lock);
  return a;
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
  std::vector<std::shared_ptr<ChildProcess>> stopped;
  std::chrono::milliseconds longest{0};
  for (const auto& k : kinds) {
    for (const auto& nickname : k.registry->nicknames()) {
      std::shared_ptr<ChildProcess> child;
      {
        std::lock_guard lock(k.registry->mutex);
        auto it = k.registry->entries.find(nickname);
        if (it == k.registry->entries.end() || !it->second) continue;
        child = it->second->child;
      }
      (void)stop_run(app, *k.rules, *k.registry, db, nickname);
      stopped.push_back(std::move(child));
      longest = std::max(longest, window_of(k.rules->stop.window));
    }
  }
  auto any_left = [&] {
    return std::any_of(stopped.begin(), stopped.end(), [](const auto& c) { return c && run_group_alive(*c); });
  };
  auto wait_until = [&](std::chrono::steady_clock::time_point deadline) {
    while (any_left() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(GONE_POLL);
  };
  wait_until(std::chrono::steady_clock::now() + limit.value_or(longest + STOP_MARGIN));
  m_cut.request_stop();
  wait_until(std::chrono::steady_clock::now() + STOP_MARGIN);
  for (const auto& c : stopped) {
    if (c && run_group_alive(*c)) (void)end_run_tree(*c);
  }
  return stopped.size();
}

}  // namespace pelmor::runs
