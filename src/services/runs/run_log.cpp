/*
 * Sends a run's messages to the log event or log file its kind names, and reads a kind's stop
 * window, which an environment variable may override.
 */
#include "services/runs/run_log.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "command/app_context.hpp"

namespace pelmor::runs {

void emit_run_log(AppContext& app, const RunRules& rules, std::string_view nickname, std::string_view message) {
  // Covers the formatting too, which can throw before emit_quietly is entered.
  try {
    emit_quietly(app, rules.log_event, fmt::format("[{}] {}", nickname, message));
  } catch (...) {
  }
}

void log_line(const AppContext& app, const RunRules& rules, std::string_view message) {
  append_session_log(app.base_dir(), rules.kind, message);
}

std::optional<std::filesystem::path> run_log_path(const AppContext& app, const RunRules& rules) {
  auto p = session_log_path(app.base_dir(), rules.kind);
  if (!p) return std::nullopt;
  return *p;
}

std::chrono::milliseconds window_of(const Window& w) {
  if (!w.env) return w.fallback;
  const char* v = std::getenv(w.env);
  if (!v || !*v) return w.fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  // The whole text must be a non-negative number: "1500" gives 1500 ms, while "1500ms" or "-1"
  // gives the fallback.
  if (!end || *end || n < 0) return w.fallback;
  return std::chrono::milliseconds(n);
}

}  // namespace pelmor::runs
