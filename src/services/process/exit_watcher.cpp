#include "services/process/exit_watcher.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/thread_group.hpp"

namespace pelmor {

namespace {

std::optional<std::uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::uint64_t out = 0;
  const char* end = v + std::char_traits<char>::length(v);
  auto [p, ec] = std::from_chars(v, end, out);
  if (ec != std::errc() || p != end) return std::nullopt;
  return out;
}

bool stopped(const StopFlag& flag) { return flag && flag->load(); }

}  // namespace

Json exit_payload(Json payload, std::optional<std::int32_t> exit_code) {
  if (!payload.is_object()) return payload;
  // The starters' object type keeps its keys sorted; so does the emitted payload.
  std::map<std::string, Json> sorted;
  for (auto it = payload.begin(); it != payload.end(); ++it) sorted[it.key()] = it.value();
  sorted["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

WatchTiming registry_watch_timing() {
  WatchTiming t{15, 5000};
  if (auto d = env_number("PELMOR_EXIT_WATCH_DELAY_S")) t.initial_delay_s = *d;
  if (auto p = env_number("PELMOR_EXIT_WATCH_POLL_MS")) t.poll_interval_ms = *p;
  return t;
}

void spawn_process_exit_watcher(std::uint32_t pid, AppContext& app, StopFlag stop_flag, std::string event, Json payload,
                                std::uint64_t initial_delay_s, std::uint64_t poll_interval_ms,
                                std::function<void()> on_exit) {
  auto body = [pid, &app, stop = std::move(stop_flag), event = std::move(event), payload = std::move(payload),
               initial_delay_s, poll_interval_ms, on_exit = std::move(on_exit)](const std::stop_token& st) mutable {
    try {
      // The application shutting down ends the watch silently, like a stop.
      if (!sleep_for(st, std::chrono::seconds(initial_delay_s))) return;
      for (;;) {
        if (!sleep_for(st, std::chrono::milliseconds(poll_interval_ms))) return;
        if (stopped(stop)) return;
        if (is_process_running(pid)) continue;
        break;
      }
      const auto code = get_process_exit_status(pid);
      Json out = exit_payload(std::move(payload), code);
      // A stop that came in after the poll has taken over: no report, no second completion.
      if (stopped(stop)) return;
      try {
        app.emit(event, out);
      } catch (...) {
      }
      if (stopped(stop)) return;
      if (on_exit) on_exit();
    } catch (const std::exception& e) {
      write_diagnostic_line(fmt::format("Process exit watcher failed: {}", e.what()));
    }
  };
  try {
    // Refused once the application shuts down: there is nothing left to report to.
    (void)app.threads().start(std::move(body));
  } catch (const std::system_error& e) {
    write_diagnostic_line(fmt::format("Failed to start process exit watcher: {}", e.what()));
  }
}

}  // namespace pelmor
