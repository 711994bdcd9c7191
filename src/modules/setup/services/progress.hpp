#pragma once
// Progress of setup work: the progress record (one lock, any thread) of the desktop runtime and of
// the kiosk update, and the sinks through which every setup step reports its events.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "command/events.hpp"
#include "modules/setup/models/setup_records.hpp"

namespace pelmor {
class EventSink;
}

template <>
struct pelmor::events::CarriesPayload<pelmor::events::SetupStepEvent, pelmor::setup::SetupProgressEvent>
    : std::true_type {};

namespace pelmor::setup {

// Takes one event; never fails. Called on the thread of the operation that reports.
using ProgressSink = std::function<void(const SetupProgressEvent&)>;

void emit_setup_progress(const ProgressSink& sink, std::string_view step, std::string_view status,
                         std::optional<std::string> message = std::nullopt);

class ProgressRecord;

// Records into the desktop record, then emits "setup:progress".
ProgressSink setup_progress_sink(ProgressRecord& desktop, EventSink& events);
// Emits "setup:desktop-extras-progress" only.
ProgressSink desktop_extras_progress_sink(EventSink& events);

inline constexpr std::size_t PROGRESS_LOG_LIMIT = SetupProgress::MAX_LOG_LINES;

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t now_ms();

// Emits one event; a failed emission is dropped (the caller has already recorded it).
void emit_progress_event(EventSink& events, const events::Event<events::SetupStepEvent>& name,
                         const SetupProgressEvent& event);

// A progress record behind one lock: the desktop runtime's and the kiosk update's, each a member of
// the application's setup state. An exception under the lock marks the record unusable (its content
// may be half-changed) for good.
class ProgressRecord {
 public:
  struct Rules {
    std::string_view busy_error;         // begin() while running
    std::string_view unavailable_error;  // begin() on an unusable record
    bool only_while_running = false;     // events after finish() are ignored
    // The percent a step event sets; nullopt leaves it unchanged.
    std::optional<std::uint8_t> (*percent)(const SetupProgress&, const SetupProgressEvent&) = nullptr;
  };

  explicit ProgressRecord(Rules rules) : m_rules(rules) {}

  Result<void> begin(std::string_view action);
  void record(const SetupProgressEvent& event);
  void finish(const Result<void>& outcome);
  // A copy; the default value when the record is unusable.
  SetupProgress snapshot();

 private:
  // Runs `fn` under the lock; false when the record is unusable.
  template <class F>
  bool locked(F&& fn);
  void apply(const SetupProgressEvent& event);

  Rules m_rules;
  std::mutex m_mutex;
  bool m_broken = false;
  SetupProgress m_value;
};

// The desktop runtime record's rules: "A desktop runtime operation is already running.",
// "Desktop runtime progress state is unavailable", events only while an operation runs, the desktop
// percent table.
ProgressRecord::Rules desktop_progress_rules();
// One output line into the record's log.
void record_setup_log_line(ProgressRecord& record, std::string line);

// The desktop percent table; nullopt leaves the percent unchanged.
std::optional<std::uint8_t> desktop_step_percent(std::string_view step, std::string_view status);

}  // namespace pelmor::setup
