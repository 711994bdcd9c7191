#include "modules/setup/services/kiosk_update_progress.hpp"

#include "command/event_sink.hpp"

namespace pelmor::setup {

namespace {

std::optional<std::uint8_t> kiosk_percent(const KioskUpdateProgress& p, const SetupProgressEvent& event) {
  if (!p.action) return std::nullopt;
  return kiosk_step_percent(*p.action, event.step, event.status);
}

ProgressRecord& record() {
  // Never destroyed: threads may still report while the process exits.
  static auto* r = new ProgressRecord({
      .busy_error = "A kiosk update is already running.",
      .unavailable_error = "Kiosk update progress state is unavailable",
      .only_while_running = false,
      .percent = kiosk_percent,
  });
  return *r;
}

}  // namespace

std::optional<std::uint8_t> kiosk_step_percent(std::string_view action, std::string_view step,
                                               std::string_view status) {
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
    const int v = status == "started" ? row.started : status == "success" ? row.success : -1;
    if (v < 0) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }
  return std::nullopt;
}

std::expected<void, std::string> begin_kiosk_update(std::string_view action) { return record().begin(action); }

void record_kiosk_update_progress(const SetupProgressEvent& event) { record().record(event); }

void finish_kiosk_update(const std::expected<void, std::string>& outcome) { record().finish(outcome); }

KioskUpdateProgress kiosk_update_progress_snapshot() { return record().snapshot(); }

ProgressSink kiosk_progress_sink(EventSink& events) {
  return [&events](const SetupProgressEvent& e) {
    record_kiosk_update_progress(e);
    emit_progress_event(events, KIOSK_PROGRESS_EVENT, e);
  };
}

void emit_kiosk_update_step(const ProgressSink& sink, std::string_view step, std::string_view status,
                            std::optional<std::string> message) {
  emit_setup_progress(sink, step, status, std::move(message));
}

void emit_kiosk_update_log(EventSink& events, std::string line) {
  const SetupProgressEvent e{"log", "log", std::move(line)};
  record_kiosk_update_progress(e);
  emit_progress_event(events, KIOSK_PROGRESS_EVENT, e);
}

void reset_kiosk_update_progress_for_testing() { record().reset_for_testing(); }

void break_kiosk_update_progress_for_testing() { record().break_for_testing(); }

}  // namespace pelmor::setup
