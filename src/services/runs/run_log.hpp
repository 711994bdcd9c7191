#pragma once
// A run's two outlets: "[nickname] text" on the kind's log event, and the kind's run log file.
// Any thread; neither ever fails.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "command/app_context.hpp"
#include "services/runs/run_description.hpp"

namespace pelmor::runs {

// "[{nickname}] {message}" as a JSON string on the kind's log event; nothing written to a file.
void emit_run_log(AppContext& app, const RunRules& rules, std::string_view nickname, std::string_view message);
// One line tagged with the kind in its run log; dropped when the project root cannot be resolved.
void log_line(const AppContext& app, const RunRules& rules, std::string_view message);
// The kind's run log, or none when it cannot be resolved.
std::optional<std::filesystem::path> run_log_path(const AppContext& app, const RunRules& rules);
// Sends an event; a failed emission is dropped.
template <class Event, class V>
void emit_quietly(AppContext& app, const Event& event, const V& payload) {
  try {
    app.send(event, payload);
  } catch (...) {
    // A failed emission is dropped.
  }
}

}  // namespace pelmor::runs
