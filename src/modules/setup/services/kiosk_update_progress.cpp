#include "modules/setup/services/kiosk_update_progress.hpp"

#include <mutex>

#include "command/event_sink.hpp"

namespace pelmor::setup {

namespace {

struct Record {
  std::mutex mutex;
  bool broken = false;  // an operation failed half-way under the lock; never cleared
  KioskUpdateProgress value;
};

Record& record() {
  static Record* r = new Record();
  return *r;
}

// Runs `fn` under the lock; false when the record is unusable. An exception marks it unusable.
template <class F>
bool locked(F&& fn) {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  if (r.broken) return false;
  try {
    fn(r.value);
  } catch (...) {
    r.broken = true;
  }
  return true;
}

void apply(KioskUpdateProgress& p, const SetupProgressEvent& event) {
  if (event.status == "log") {
    if (!event.message) return;
    p.log.push_back(*event.message);
    if (p.log.size() > PROGRESS_LOG_LIMIT) p.log.erase(p.log.begin());
    return;
  }
  if (event.status == "started" && (!p.step || *p.step != event.step)) p.step_started_at = now_ms();
  p.step = event.step;
  p.status = event.status;
  p.message = event.message;
  if (!p.action) return;
  if (auto pct = kiosk_step_percent(*p.action, event.step, event.status)) p.percent = *pct;
}

void send(EventSink& events, const SetupProgressEvent& event) {
  try {
    events.emit(KIOSK_PROGRESS_EVENT, to_json(event));
  } catch (...) {
    // a failed emit is dropped; the record already holds the event
  }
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

std::expected<void, std::string> begin_kiosk_update(std::string_view action) {
  std::expected<void, std::string> out;
  const bool usable = locked([&](KioskUpdateProgress& p) {
    if (p.running) {
      out = std::unexpected(std::string("A kiosk update is already running."));
      return;
    }
    const auto now = now_ms();
    KioskUpdateProgress fresh;
    fresh.running = true;
    fresh.action = std::string(action);
    fresh.started_at = now;
    fresh.step_started_at = now;
    p = std::move(fresh);
  });
  if (!usable) return std::unexpected(std::string("Kiosk update progress state is unavailable"));
  return out;
}

void record_kiosk_update_progress(const SetupProgressEvent& event) {
  locked([&](KioskUpdateProgress& p) { apply(p, event); });
}

void finish_kiosk_update(const std::expected<void, std::string>& outcome) {
  locked([&](KioskUpdateProgress& p) {
    p.running = false;
    if (outcome) {
      p.percent = 100;
      p.step = "complete";
      p.status = "success";
      p.error.reset();
    } else {
      p.status = "error";
      p.error = outcome.error();
      p.message = outcome.error();
    }
  });
}

KioskUpdateProgress kiosk_update_progress_snapshot() {
  KioskUpdateProgress copy;
  locked([&](KioskUpdateProgress& p) { copy = p; });
  return copy;
}

ProgressSink kiosk_progress_sink(EventSink& events) {
  return [&events](const SetupProgressEvent& e) {
    record_kiosk_update_progress(e);
    send(events, e);
  };
}

void emit_kiosk_update_step(const ProgressSink& sink, std::string_view step, std::string_view status,
                            std::optional<std::string> message) {
  if (!sink) return;
  sink(SetupProgressEvent{std::string(step), std::string(status), std::move(message)});
}

void emit_kiosk_update_log(EventSink& events, std::string line) {
  const SetupProgressEvent e{"log", "log", std::move(line)};
  record_kiosk_update_progress(e);
  send(events, e);
}

void reset_kiosk_update_progress_for_testing() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  r.broken = false;
  r.value = KioskUpdateProgress{};
}

void break_kiosk_update_progress_for_testing() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  r.broken = true;
}

}  // namespace pelmor::setup
