#pragma once
// The kiosk's system information (LAN address, temperature text, battery), the system password and
// the marker file that records a changed SSH password.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "modules/settings/services/tool_runner.hpp"
#include "records/robot_files.hpp"
#include "records/status_views.hpp"
#include "services/hand_offs/battery_program.hpp"

namespace pelmor::settings {

namespace fs = std::filesystem;

// ipconfig's output: one candidate per "IPv4 Address" line (text after the first colon up to the
// next, trimmed), in order.
std::vector<std::string> ipconfig_candidates(std::string_view stdout_text);
// a.b.c.d in 10/8, 172.16/12 or 192.168/16 (parts 0..255, ASCII digits, one optional leading "+").
bool is_private_ipv4(std::string_view candidate);
// The first private candidate, else the first, else "Disconnected".
std::string choose_ip_address(const std::vector<std::string>& candidates);
// This host's IPv4 addresses of its interfaces other than loopback, in interface order.
std::vector<std::string> local_ipv4_candidates();

// The last battery result of one application (a shared state of the settings feature), and the
// reader under way, which outlives a caller that stopped waiting for it.
struct SystemBatteryCache {
  static constexpr const char* STATE_NAME = "SystemBatteryCache";
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::pair<std::chrono::steady_clock::time_point, Result<records::BatteryData>>> last;
  bool reading = false;
  std::future<void> reader;
  std::chrono::milliseconds reader_limit = BATTERY_READER_LIMIT;  // then the reader's tree is ended
  SystemBatteryCache() = default;
  SystemBatteryCache(const SystemBatteryCache&) = delete;
  SystemBatteryCache& operator=(const SystemBatteryCache&) = delete;
  // The reader has its own limit: waiting for it here is bounded.
  ~SystemBatteryCache() {
    if (reader.valid()) reader.wait();
  }
};

// How long the system information waits for the battery program before it answers without it.
inline constexpr std::chrono::milliseconds SYSTEM_INFO_BATTERY_WAIT{1'500};

// The battery program of the runtime, at most every 5 s (a newer result is answered from the
// cache), with a 10 s limit. A reader still running after `wait` is left to finish into the cache,
// and the answer is the previous result, or "Battery reader has not answered yet". With `program`
// (the application's one battery program) a run under way for another reader is shared. Any thread.
Result<records::BatteryData> read_battery_data(const directory::BaseDir& base, SystemBatteryCache& cache,
                                               std::chrono::milliseconds wait,
                                               const std::shared_ptr<hand_offs::BatteryProgram>& program = nullptr);

// The battery waited for at most SYSTEM_INFO_BATTERY_WAIT: a hanging reader holds neither the
// address nor the other commands that run one at a time with this one.
records::SystemInfo collect_system_info(const directory::BaseDir& base, SystemBatteryCache& cache,
                                        const std::shared_ptr<hand_offs::BatteryProgram>& program = nullptr);

// Checks the password, then sets it for this machine's user through `sudo -n chpasswd`, the pair
// written on its standard input. The username argument of the command is not used.
Result<std::string> set_system_password(std::string_view username, std::string_view password,
                                        std::chrono::milliseconds limit = PASSWORD_TOOL_LIMIT);

fs::path ssh_password_marker_path();
bool read_ssh_password_changed_marker();
Result<void> write_ssh_password_changed_marker(bool changed);

}  // namespace pelmor::settings
