#pragma once
// Battery readings through the runtime's battery program, with the application's cache (a shared
// state of the kiosk feature): a reading at most 5 s old is reused, a suspect 0 % reading borrows the last good state
// of charge, and a hung program is stood in for by the last reading. The poll loop keeps the latest reading in a slot
// that discovery replies copy, so a reply never waits for the program.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "records/robot_files.hpp"
#include "services/hand_offs/battery_program.hpp"

namespace pelmor::kiosk {

using records::BatteryData;

struct BatteryCache {
  static constexpr const char* STATE_NAME = "BatteryCache";
  std::mutex mutex;
  std::optional<BatteryData> reading;
  std::chrono::steady_clock::time_point stored_at{};
  // The application's one battery program (set at registration); without it the program runs alone.
  std::shared_ptr<hand_offs::BatteryProgram> program;
};

// How long the battery program may take; then its tree is ended and the last reading stands in.
inline constexpr std::chrono::milliseconds BATTERY_READER_LIMIT{10'000};

// Blocks for the program's run (at most `limit`) unless the cache answers.
Result<BatteryData> read_battery_data(const directory::BaseDir& base, BatteryCache& cache,
                                      std::chrono::milliseconds limit = BATTERY_READER_LIMIT);

void store_battery_reading(BatteryCache& cache, const BatteryData& reading);
std::optional<BatteryData> last_good_battery_reading(BatteryCache& cache);

struct LatestBatteryReading {
  std::mutex mutex;
  std::optional<BatteryData> reading;
};

// Reads, keeps a success in the slot, pauses `period`; until `stop` is set.
void battery_poll_loop(const directory::BaseDir& base, BatteryCache& cache, LatestBatteryReading& slot,
                       const std::stop_token& stop, std::chrono::milliseconds period = std::chrono::seconds(10));

// The reading's compact JSON (seven keys, "12.0" for twelve volts, null for a non-finite float).
std::string battery_json(const BatteryData& b);

}  // namespace pelmor::kiosk
