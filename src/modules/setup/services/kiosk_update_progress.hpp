#pragma once
// The rules of the record of the running or last kiosk update (a member of the application's setup
// state), and the ways the update reports into it: step events through a progress sink, output lines
// through emit_kiosk_update_log. Each records first, then sends "kiosk:setup-progress" outside the lock.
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

inline constexpr const auto& KIOSK_PROGRESS_EVENT = events::KIOSK_SETUP_PROGRESS;

// "A kiosk update is already running." / "Kiosk update progress state is unavailable"; events are
// recorded after the update's end too; the kiosk percent table under the record's action.
ProgressRecord::Rules kiosk_progress_rules();

// Records, then emits the event (a failed emit is ignored).
ProgressSink kiosk_progress_sink(ProgressRecord& record, EventSink& events);
void emit_kiosk_update_step(const ProgressSink& sink, std::string_view step, std::string_view status,
                            std::optional<std::string> message = std::nullopt);
void emit_kiosk_update_log(ProgressRecord& record, EventSink& events, std::string line);

// The percent of a step event under an action; nullopt leaves the percent unchanged.
std::optional<std::uint8_t> kiosk_step_percent(std::string_view action, std::string_view step, std::string_view status);

}  // namespace pelmor::setup
