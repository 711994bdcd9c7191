/*
 * Keeps the state of one setup operation behind a lock and passes its step events on. An operation
 * calls begin, which refuses while another is running, reports its steps through a sink, and ends
 * with finish, which stores the outcome. The desktop sink records an event and then emits it; the
 * extras sink only emits. Readers take a copy with snapshot, so they hold no lock while they use
 * it.
 */
#include "modules/setup/services/progress.hpp"

#include <chrono>
#include <expected>
#include <mutex>

#include "base/secret_mask.hpp"
#include "command/event_sink.hpp"

namespace pelmor::setup {

namespace {

std::optional<std::uint8_t> desktop_percent(const SetupProgress&, const SetupProgressEvent& event) {
  return desktop_step_percent(event.step, event.status);
}

}  // namespace

ProgressRecord::Rules desktop_progress_rules() {
  return {
      .busy_error = "A desktop runtime operation is already running.",
      .unavailable_error = "Desktop runtime progress state is unavailable",
      .only_while_running = true,
      .percent = desktop_percent,
  };
}

// An exception from fn stops here and does not reach the reporting step; later calls then return
// without running theirs. The mutex is not recursive, so fn must not call begin, record, finish or
// snapshot.
template <class F>
bool ProgressRecord::locked(F&& fn) {
  std::lock_guard lock(m_mutex);
  if (m_broken) return false;
  try {
    fn(m_value);
  } catch (...) {
    m_broken = true;
  }
  return true;
}

namespace {

// The record is answered as a value (desktop_setup_progress, kiosk_update_progress), which the
// boundary does not read: what a tool printed into it is masked as it is kept.
std::optional<std::string> masked(const std::optional<std::string>& text) {
  if (!text) return text;
  return masked_secrets(*text).value_or(*text);
}

}  // namespace

void ProgressRecord::apply(const SetupProgressEvent& event) {
  auto& p = m_value;
  // The caller holds the lock. Without this test a late event would overwrite the final step and
  // status that finish has set.
  if (m_rules.only_while_running && !p.running) return;
  if (event.status == "log") {
    if (!event.message) return;
    p.log.push_back(*masked(event.message));
    // Each log event adds one line, so dropping the oldest one is enough to stay at the limit.
    if (p.log.size() > PROGRESS_LOG_LIMIT) p.log.erase(p.log.begin());
    return;
  }
  // A repeated "started" for the current step keeps the first start time. The comparison needs the
  // old p.step, so it comes before the assignment below.
  if (event.status == "started" && (!p.step || *p.step != event.step)) p.stepStartedAt = now_ms();
  p.step = event.step;
  p.status = event.status;
  p.message = masked(event.message);
  if (auto pct = m_rules.percent(p, event)) p.percent = *pct;
}

Result<void> ProgressRecord::begin(std::string_view action) {
  Result<void> out;
  const bool usable = locked([&](SetupProgress& p) {
    if (p.running) {
      out = std::unexpected(std::string(m_rules.busy_error));
      return;
    }
    const auto now = now_ms();
    // Starting from a fresh value clears the log, error and percent of the previous run.
    SetupProgress fresh;
    fresh.running = true;
    fresh.action = std::string(action);
    fresh.startedAt = now;
    fresh.stepStartedAt = now;
    p = std::move(fresh);
  });
  if (!usable) return std::unexpected(std::string(m_rules.unavailable_error));
  return out;
}

void ProgressRecord::record(const SetupProgressEvent& event) {
  locked([&](SetupProgress&) { apply(event); });
}

void ProgressRecord::finish(const Result<void>& outcome) {
  locked([&](SetupProgress& p) {
    p.running = false;
    if (outcome) {
      p.percent = 100;
      p.step = "complete";
      p.status = "success";
      p.error.reset();
    } else {
      // The step and percent stay where they were, so a reader can see how far the failed run got.
      p.status = "error";
      p.error = masked(outcome.error());
      p.message = p.error;
    }
  });
}

SetupProgress ProgressRecord::snapshot() {
  SetupProgress copy;
  locked([&](SetupProgress& p) { copy = p; });
  return copy;
}

void emit_progress_event(EventSink& events, const events::Event<events::SetupStepEvent>& name,
                         const SetupProgressEvent& event) {
  try {
    events.send(name, event);
  } catch (...) {
    // a failed emission is dropped; the step goes on
  }
}

void emit_setup_progress(const ProgressSink& sink, std::string_view step, std::string_view status,
                         std::optional<std::string> message) {
  if (!sink) return;
  sink(SetupProgressEvent{std::string(step), std::string(status), std::move(message)});
}

// The sink holds references: the record and the EventSink must outlive it.
ProgressSink setup_progress_sink(ProgressRecord& desktop, EventSink& events) {
  return [&desktop, &events](const SetupProgressEvent& e) {
    // Recorded first, so a snapshot taken in answer to the emitted event already includes it.
    desktop.record(e);
    emit_progress_event(events, events::SETUP_PROGRESS, e);
  };
}

ProgressSink desktop_extras_progress_sink(EventSink& events) {
  return
      [&events](const SetupProgressEvent& e) { emit_progress_event(events, events::SETUP_DESKTOP_EXTRAS_PROGRESS, e); };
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
    // For example, "deps" gives 52 on "started" and 90 on "success"; "protobuf" on "started" finds
    // -1 and so gives no value, as does a status other than these two.
    int v = status == "started" ? row.started : status == "success" ? row.success : -1;
    if (v < 0) return std::nullopt;
    return static_cast<std::uint8_t>(v);
  }
  return std::nullopt;
}

void record_setup_log_line(ProgressRecord& record, std::string line) {
  // apply picks log lines out by the status "log"; the step given here is not stored.
  record.record(SetupProgressEvent{"log", "log", std::move(line)});
}

}  // namespace pelmor::setup
