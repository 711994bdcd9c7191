#pragma once
// Watches a process by polling its pid: for processes this program did not start. Our own runs are
// reported from their child's exit status the moment they end (services/runs/exit_watch).
//
// Watches a child until it ends on its own or its stop flag is set. One thread per child, owned by
// the application context's thread group (the application shutting down ends it silently):
// it sleeps the initial delay, then every poll interval: stop flag set -> ends silently; still
// running -> polls again; gone -> sets "exit_code" in the payload (an object; its keys come out in
// sorted order), emits the event and runs the on-exit action. The flag is checked again right before
// the emit and before the action, so a stop that races the report is not reported as a death.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "command/app_context.hpp"
#include "platform/process.hpp"
#include "services/process/command_log_lifecycle.hpp"
#include "services/process/stop_flag.hpp"

namespace pelmor {

// The watcher runs on a thread of app.threads(), so the app outlives it.
void spawn_process_exit_watcher(std::uint32_t pid, AppContext& app, StopFlag stop_flag, std::string event, Json payload,
                                std::uint64_t initial_delay_s, std::uint64_t poll_interval_ms,
                                std::function<void()> on_exit = {});

// The payload as emitted: keys sorted, "exit_code" set to the code, or null when the child has none
// (still running, not ours, or killed by a signal). A non-object payload is returned unchanged.
Json exit_payload(Json payload, std::optional<std::int32_t> exit_code);

struct WatchTiming {
  std::uint64_t initial_delay_s;
  std::uint64_t poll_interval_ms;
};
// 15 s / 5000 ms. PELMOR_EXIT_WATCH_DELAY_S and PELMOR_EXIT_WATCH_POLL_MS
// (whole numbers) override them, for tests that cannot wait 20 s.
WatchTiming registry_watch_timing();

namespace detail {
// True when the registry entry belongs to the watched child (entries that expose the child's pid
// as pid(), pid, child.pid() or child->pid() are compared; others are taken as the same run).
template <class E>
bool entry_is_watched_child(const E& e, std::uint32_t pid) {
  if constexpr (requires { e.pid(); }) {
    return static_cast<std::uint32_t>(e.pid()) == pid;
  } else if constexpr (requires { e.pid; }) {
    return static_cast<std::uint32_t>(e.pid) == pid;
  } else if constexpr (requires { e.child.pid(); }) {
    return static_cast<std::uint32_t>(e.child.pid()) == pid;
  } else if constexpr (requires { e.child->pid(); }) {
    return !e.child || static_cast<std::uint32_t>(e.child->pid()) == pid;
  } else {
    return true;
  }
}

// The on-exit action of hosts and remote runs: remove the nickname's entry (only when it is the
// watched child's), then complete the record, or print the missing-context line.
template <class Registry>
void on_registry_process_exit(Registry& registry, const std::string& nickname, std::uint32_t pid,
                              const std::optional<std::string>& command_log_id,
                              const std::shared_ptr<DatabaseManager>& db) {
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(nickname);
    if (it != registry.entries.end() && (!it->second || entry_is_watched_child(*it->second, pid))) {
      registry.entries.erase(it);
    }
  }
  complete_process_command_log(pid, db, command_log_id);
}
}  // namespace detail

// Kiosk host: registry KioskHostProcess. Remote runs: one of the five remote registries.
template <class Registry>
void watch_kiosk_host_exit(std::uint32_t pid, AppContext& app, std::shared_ptr<Registry> registry, StopFlag stop_flag,
                           std::string nickname, std::string event, Json payload,
                           std::optional<std::string> command_log_id, std::shared_ptr<DatabaseManager> db) {
  const WatchTiming t = registry_watch_timing();
  spawn_process_exit_watcher(
      pid, app, std::move(stop_flag), std::move(event), std::move(payload), t.initial_delay_s, t.poll_interval_ms,
      [registry, nickname = std::move(nickname), pid, id = std::move(command_log_id), db = std::move(db)] {
        detail::on_registry_process_exit(*registry, nickname, pid, id, db);
      });
}

template <class Registry>
void watch_remote_process_exit(std::uint32_t pid, AppContext& app, std::shared_ptr<Registry> registry,
                               StopFlag stop_flag, std::string nickname, std::string event, Json payload,
                               std::optional<std::string> command_log_id, std::shared_ptr<DatabaseManager> db) {
  watch_kiosk_host_exit(pid, app, std::move(registry), std::move(stop_flag), std::move(nickname), std::move(event),
                        std::move(payload), std::move(command_log_id), std::move(db));
}

}  // namespace pelmor
