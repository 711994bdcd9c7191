#include "services/runs/exit_watch.hpp"

#include "command/app_context.hpp"
#include "services/process/exit_watcher.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/run_log.hpp"

namespace pelmor::runs {

void watch_run_exit(AppContext& app, const RunRules& rules, ExitWatch w, std::stop_token stop) {
  const WatchTiming t = registry_watch_timing();
  auto stopped = [&] { return w.stop_flag && w.stop_flag->load(); };
  if (!pause_for(stop, std::chrono::seconds(t.initial_delay_s))) return;
  for (;;) {
    if (!pause_for(stop, std::chrono::milliseconds(t.poll_interval_ms))) return;
    if (stopped()) return;
    if (!is_process_running(w.pid)) break;
  }
  Json payload = Json::object();
  payload["exit_code"] = nullptr;
  payload["message"] = rules.exit.message;
  payload["nickname"] = w.nickname;
  Json out = exit_payload(std::move(payload), get_process_exit_status(w.pid));
  if (stopped()) return;
  emit_quietly(app, rules.exit.event, out);
  if (stopped()) return;
  detail::on_registry_process_exit(*w.registry, w.nickname, w.pid, w.command_log_id, w.db);
}

}  // namespace pelmor::runs
