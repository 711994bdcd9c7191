/*
 * Gives a kiosk update's events their percent and sends them to the record and the front end. The
 * rules hand the record a function that looks each event's step up in one table, under the action
 * the record holds. Step events pass through the sink and output lines through the log function,
 * and both are recorded before they are emitted, so a listener that reads the record on an event
 * finds it there.
 */
#include "modules/setup/services/kiosk_update_progress.hpp"

#include "command/event_sink.hpp"

namespace pelmor::setup {

namespace {

std::optional<std::uint8_t> kiosk_percent(const KioskUpdateProgress& p, const SetupProgressEvent& event) {
  if (!p.action) return std::nullopt;
  return kiosk_step_percent(*p.action, event.step, event.status);
}

}  // namespace

ProgressRecord::Rules kiosk_progress_rules() {
  return {
      .busy_error = "A kiosk update is already running.",
      .unavailable_error = "Kiosk update progress state is unavailable",
      .only_while_running = false,
      .percent = kiosk_percent,
  };
}

std::optional<std::uint8_t> kiosk_step_percent(std::string_view action, std::string_view step,
                                               std::string_view status) {
  // A step's success value lies below the next step's started value, so the percent only climbs
  // within an action: "app" goes 7, 10 for reset, then 12, 20 for submodules.
  struct Row {
    std::string_view action, step;
    int started, success;  // -1: unchanged
  };
  static constexpr Row TABLE[] = {
      {"app", "fetch", 1, 5},           {"app", "reset", 7, 10},    {"app", "submodules", 12, 20},
      {"app", "tag", 22, 30},           {"app", "setup", 35, 95},   {"app", "complete", -1, 100},
      {"modules", "submodules", 5, 25}, {"modules", "tag", 30, 45}, {"modules", "deps", 50, 95},
      {"modules", "complete", -1, 100},
  };
  for (const auto& row : TABLE) {
    if (row.action != action || row.step != step) continue;
    // Any other status, such as a failure, becomes -1 and leaves the percent where it was.
    const int v = status == "started" ? row.started : status == "success" ? row.success : -1;
    if (v < 0) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }
  return std::nullopt;
}

ProgressSink kiosk_progress_sink(ProgressRecord& record, EventSink& events) {
  // Holds both by reference, so the record and the event sink must outlive the returned sink.
  return [&record, &events](const SetupProgressEvent& e) {
    record.record(e);
    emit_progress_event(events, KIOSK_PROGRESS_EVENT, e);
  };
}

void emit_kiosk_update_step(const ProgressSink& sink, std::string_view step, std::string_view status,
                            std::optional<std::string> message) {
  emit_setup_progress(sink, step, status, std::move(message));
}

void emit_kiosk_update_log(ProgressRecord& record, EventSink& events, std::string line) {
  // The step "log" has no row in the percent table, so output lines never move the percent.
  const SetupProgressEvent e{"log", "log", std::move(line)};
  record.record(e);
  emit_progress_event(events, KIOSK_PROGRESS_EVENT, e);
}

}  // namespace pelmor::setup
