#pragma once
// Progress of setup work: the process-wide desktop runtime progress record (one lock, any thread)
// and the sinks through which every setup step reports its events.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "modules/setup/models/setup_records.hpp"

namespace pelmor {
class EventSink;
}

namespace pelmor::setup {

// Takes one event; never fails. Called on the thread of the operation that reports.
using ProgressSink = std::function<void(const SetupProgressEvent&)>;

void emit_setup_progress(const ProgressSink& sink, std::string_view step, std::string_view status,
                         std::optional<std::string> message = std::nullopt);

// Records into the desktop record, then emits "setup:progress".
ProgressSink setup_progress_sink(EventSink& events);
// Emits "setup:desktop-extras-progress" only.
ProgressSink desktop_extras_progress_sink(EventSink& events);

inline constexpr std::size_t PROGRESS_LOG_LIMIT = 2000;

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t now_ms();

// "Desktop runtime progress state is unavailable" / "A desktop runtime operation is already running."
std::expected<void, std::string> begin_desktop_runtime_operation(std::string_view action);
void record_desktop_runtime_progress(const SetupProgressEvent& event);
void record_setup_log_line(std::string line);
void finish_desktop_runtime_operation(const std::expected<void, std::string>& result);
SetupProgress snapshot_desktop_runtime_progress();

// The desktop percent table; nullopt leaves the percent unchanged.
std::optional<std::uint8_t> desktop_step_percent(std::string_view step, std::string_view status);

// Tests only: the record back to its initial value (lock not broken), or marked broken.
void reset_desktop_runtime_progress_for_testing();
void break_desktop_runtime_progress_for_testing();

}  // namespace pelmor::setup
