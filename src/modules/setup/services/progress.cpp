#include "modules/setup/services/progress.hpp"

#include <chrono>
#include <expected>
#include <mutex>

#include "command/event_sink.hpp"

namespace pelmor::setup {

namespace {

struct Record {
  std::mutex mutex;
  bool broken = false;  // set when an operation failed half-way under the lock; never cleared
  SetupProgress value;
};

Record& record() {
  static Record* r = new Record();
  return *r;
}

// Runs `fn` under the lock; an exception marks the record broken (its content may be half-changed).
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

void apply_event(SetupProgress& p, const SetupProgressEvent& event) {
  if (!p.running) return;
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
  if (auto pct = desktop_step_percent(event.step, event.status)) p.percent = *pct;
}

}  // namespace

void emit_setup_progress(const ProgressSink& sink, std::string_view step, std::string_view status,
                         std::optional<std::string> message) {
  if (!sink) return;
  sink(SetupProgressEvent{std::string(step), std::string(status), std::move(message)});
}

ProgressSink setup_progress_sink(EventSink& events) {
  return [&events](const SetupProgressEvent& e) {
    record_desktop_runtime_progress(e);
    try {
      events.emit("setup:progress", to_json(e));
    } catch (...) {
      // a failed emission is dropped; the step goes on
    }
  };
}

ProgressSink desktop_extras_progress_sink(EventSink& events) {
  return [&events](const SetupProgressEvent& e) {
    try {
      events.emit("setup:desktop-extras-progress", to_json(e));
    } catch (...) {
    }
  };
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::uint8_t> desktop_step_percent(std::string_view step, std::string_view status) {
  struct Row {
    std::string_view step;
    int started, success;  // -1: no change
  };
  static constexpr Row TABLE[] = {
      {"reset", 1, 5},  {"download", 7, 20},      {"extract", 22, 30},  {"uv", 32, 38},        {"venv", 40, 50},
      {"deps", 52, 90}, {"post-install", 91, 94}, {"protobuf", -1, 97}, {"complete", -1, 100},
  };
  for (const auto& row : TABLE) {
    if (row.step != step) continue;
    int v = status == "started" ? row.started : status == "success" ? row.success : -1;
    if (v < 0) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }
  return std::nullopt;
}

std::expected<void, std::string> begin_desktop_runtime_operation(std::string_view action) {
  std::expected<void, std::string> out;
  bool usable = locked([&](SetupProgress& p) {
    if (p.running) {
      out = std::unexpected(std::string("A desktop runtime operation is already running."));
      return;
    }
    const auto now = now_ms();
    SetupProgress fresh;
    fresh.running = true;
    fresh.action = std::string(action);
    fresh.started_at = now;
    fresh.step_started_at = now;
    p = std::move(fresh);
  });
  if (!usable) return std::unexpected(std::string("Desktop runtime progress state is unavailable"));
  return out;
}

void record_desktop_runtime_progress(const SetupProgressEvent& event) {
  locked([&](SetupProgress& p) { apply_event(p, event); });
}

void record_setup_log_line(std::string line) {
  record_desktop_runtime_progress(SetupProgressEvent{"log", "log", std::move(line)});
}

void finish_desktop_runtime_operation(const std::expected<void, std::string>& result) {
  locked([&](SetupProgress& p) {
    p.running = false;
    if (result) {
      p.percent = 100;
      p.step = "complete";
      p.status = "success";
      p.error.reset();
    } else {
      p.status = "error";
      p.error = result.error();
      p.message = result.error();
    }
  });
}

SetupProgress snapshot_desktop_runtime_progress() {
  SetupProgress copy;
  locked([&](SetupProgress& p) { copy = p; });
  return copy;
}

void reset_desktop_runtime_progress_for_testing() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  r.broken = false;
  r.value = SetupProgress{};
}

void break_desktop_runtime_progress_for_testing() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  r.broken = true;
}

}  // namespace pelmor::setup
