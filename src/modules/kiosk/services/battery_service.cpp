/*
 * Turns runs of the battery program into readings the kiosk can show. A read goes from the cache
 * to the program to the parsed output, and a plausible result is stored back for the next caller.
 * The cache mutex is taken only for each short copy in or out, not across the program's run, so
 * other threads can still use the cache during a slow run. The poll loop repeats such reads and
 * publishes successes in a slot that has its own mutex.
 */
#include "modules/kiosk/services/battery_service.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "records/record.hpp"
#include "services/runs/child_io.hpp"

namespace pelmor::kiosk {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto FRESH_FOR = 5s;
constexpr auto LAST_GOOD_FOR = 120s;
constexpr double SUSPECT_VOLTAGE = 11.5;

// An empty `age` accepts a reading however old. Takes the mutex itself, so a caller must not
// already hold it.
std::optional<BatteryData> cached_within(BatteryCache& c, std::optional<Clock::duration> age) {
  std::lock_guard lock(c.mutex);
  if (!c.reading) return std::nullopt;
  if (age && Clock::now() - c.stored_at > *age) return std::nullopt;
  return c.reading;
}

BatteryData merged(const BatteryData& fresh, const BatteryData& last) {
  BatteryData m = fresh;
  // Zero or less counts as not reported: a fresh 0 with a last 4.2 gives 4.2, while a fresh 4.0
  // stays.
  if (fresh.remaining_capacity_ah <= 0 && last.remaining_capacity_ah > 0) {
    m.remaining_capacity_ah = last.remaining_capacity_ah;
  }
  if (fresh.max_capacity_ah <= 0 && last.max_capacity_ah > 0) m.max_capacity_ah = last.max_capacity_ah;
  m.state_of_charge = last.state_of_charge;
  return m;
}

}  // namespace

void store_battery_reading(BatteryCache& c, const BatteryData& reading) {
  std::lock_guard lock(c.mutex);
  c.reading = reading;
  c.stored_at = Clock::now();
}

std::optional<BatteryData> last_good_battery_reading(BatteryCache& cache) {
  auto r = cached_within(cache, LAST_GOOD_FOR);
  // A stored 0 % can be genuine (low voltage), but it is no charge to lend to a suspect reading.
  if (r && r->state_of_charge >= 1) return r;
  return std::nullopt;
}

Result<BatteryData> read_battery_data(const directory::BaseDir& base, BatteryCache& cache,
                                      std::chrono::milliseconds limit) {
  if (auto fresh = cached_within(cache, FRESH_FOR)) return *fresh;
  auto runtime = PELMOR_TRY(directory::get_lerobot_runtime_dir(base));
  auto scripts = PELMOR_TRY(directory::get_runtime_scripts_dir(base));
  SpawnOptions o;
  o.program = (scripts / "tandrell-battery").string();
  o.cwd = runtime;
  // What the reader starts ends with it, even when the program is killed.
  o.guard_tree = true;
  // Both streams are drained while the program runs, so a chatty program is not mistaken for a hung one.
  // Its whole tree is ended at the limit or a close (run_command kills the group and every descendant).
  auto ran = cache.program ? hand_offs::run_battery_program(*cache.program, o, limit) : run_command(o, limit);
  // Tested before the general failure, so that closing is not answered from the cache like a
  // timeout.
  if (!ran && ran.error() == COMMAND_CLOSING_ERROR) {
    return std::unexpected(
        std::string("The battery reader (tandrell-battery) was stopped because the application is closing."));
  }
  if (!ran) {
    // Matched by the error's wording: if that changes, a timeout no longer falls back to the
    // cache.
    if (ran.error().starts_with("Timed out after")) {
      if (auto any = cached_within(cache, std::nullopt)) return *any;
      return std::unexpected(fmt::format(
          "The battery reader (tandrell-battery) did not answer within {} and was stopped.", duration_words(limit)));
    }
    return std::unexpected(fmt::format("Failed to execute tandrell-battery: {}", ran.error()));
  }
  if (!ran->status.success()) {
    return std::unexpected(fmt::format("tandrell-battery failed: {}", lossy_utf8(ran->stderr_bytes)));
  }
  if (!is_valid_utf8(ran->stdout_bytes)) {
    return std::unexpected(std::string("Failed to read script output: stream did not contain valid UTF-8"));
  }
  auto reading = records::parse_text<BatteryData>(ran->stdout_bytes);
  if (!reading) return std::unexpected(fmt::format("Failed to parse battery data: {}", reading.error()));
  // 0 % at 12.0 V is suspect; 0 % at 11.5 V, or with a NaN voltage, is taken as it is.
  const bool suspect =
      reading->state_of_charge == 0 && std::isfinite(reading->voltage) && reading->voltage > SUSPECT_VOLTAGE;
  if (!suspect) {
    store_battery_reading(cache, *reading);
    return *reading;
  }
  // The merged reading is not stored: that would renew the borrowed charge's age at each poll, and
  // it would never pass the 120 s limit.
  if (auto last = last_good_battery_reading(cache)) return merged(*reading, *last);
  return *reading;
}

void battery_poll_loop(const directory::BaseDir& base, BatteryCache& cache, LatestBatteryReading& slot,
                       const std::stop_token& stop, std::chrono::milliseconds period) {
  while (!stop.stop_requested()) {
    // A failed read leaves the slot's earlier reading in place.
    if (auto r = read_battery_data(base, cache)) {
      std::lock_guard lock(slot.mutex);
      slot.reading = std::move(*r);
    }
    if (!runs::pause_for(stop, period)) return;
  }
}

std::string battery_json(const BatteryData& b) { return records::to_compact_text(b); }

}  // namespace pelmor::kiosk
