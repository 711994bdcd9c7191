#pragma once
// The one process-wide record of the running or last kiosk update (one lock, any thread), and the
// ways the update reports into it: step events through a progress sink, output lines through
// emit_kiosk_update_log. Each records first, then sends "kiosk:setup-progress" outside the lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "modules/setup/models/kiosk_update_records.hpp"
#include "modules/setup/services/progress.hpp"

namespace pelmor {
class EventSink;
}

namespace pelmor::setup {

inline constexpr std::string_view KIOSK_PROGRESS_EVENT = "kiosk:setup-progress";

// "Kiosk update progress state is unavailable" / "A kiosk update is already running."
std::expected<void, std::string> begin_kiosk_update(std::string_view action);
void record_kiosk_update_progress(const SetupProgressEvent& event);
void finish_kiosk_update(const std::expected<void, std::string>& outcome);
// A copy; the default value when the record is unusable.
KioskUpdateProgress kiosk_update_progress_snapshot();

// Records, then emits the event (a failed emit is ignored).
ProgressSink kiosk_progress_sink(EventSink& events);
void emit_kiosk_update_step(const ProgressSink& sink, std::string_view step, std::string_view status,
                            std::optional<std::string> message = std::nullopt);
void emit_kiosk_update_log(EventSink& events, std::string line);

// The percent of a step event under an action; nullopt leaves the percent unchanged.
std::optional<std::uint8_t> kiosk_step_percent(std::string_view action, std::string_view step, std::string_view status);

// Tests only: the record back to its initial value (usable), or marked unusable.
void reset_kiosk_update_progress_for_testing();
void break_kiosk_update_progress_for_testing();

}  // namespace pelmor::setup
