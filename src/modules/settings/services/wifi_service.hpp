#pragma once
// Wi-Fi of the computer that runs the program: list networks, show the current one, join, leave.
// Two forms behind one interface: netsh (Windows; its command lines and output readers are pure
// functions here) and nmcli (NetworkManager; the form used on Linux). The passphrase never reaches a
// log line or an error text, and never an nmcli command line: nmcli reads it on standard input.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "modules/settings/services/tool_runner.hpp"
#include "records/record.hpp"

namespace pelmor::settings {

struct WifiNetwork {
  std::string ssid;
  std::int32_t signal_strength = 0;
  std::string security;
  static constexpr std::string_view RECORD_NAME = "WifiNetwork";
  static constexpr auto fields() {
    return std::tuple{records::field("ssid", &WifiNetwork::ssid),
                      records::field("signal_strength", &WifiNetwork::signal_strength),
                      records::field("security", &WifiNetwork::security)};
  }
  bool operator==(const WifiNetwork&) const = default;
};
Json encode(const WifiNetwork& n);  // {"ssid","signal_strength","security"}

// The interface the commands use; every call runs the tool afresh.
class WifiTool {
 public:
  virtual ~WifiTool() = default;
  virtual Result<std::vector<WifiNetwork>> scan() = 0;  // not yet normalised
  virtual Result<std::optional<WifiNetwork>> current() = 0;
  // A stop request on `cancel` ends the join's tool.
  virtual Result<std::string> connect(const std::string& ssid, const std::string& password,
                                      const std::optional<std::string>& security, std::stop_token cancel) = 0;
  Result<std::string> connect(const std::string& ssid, const std::string& password,
                              const std::optional<std::string>& security) {
    return connect(ssid, password, security, {});
  }
  virtual Result<std::string> disconnect() = 0;
};

// How long each nmcli call may take (tool_runner.hpp has the defaults).
struct WifiLimits {
  std::chrono::milliseconds query = WIFI_QUERY_LIMIT;
  std::chrono::milliseconds scan = WIFI_SCAN_LIMIT;
  std::chrono::milliseconds join = WIFI_JOIN_LIMIT;
};

std::unique_ptr<WifiTool> make_netsh_wifi();
std::unique_ptr<WifiTool> make_nmcli_wifi(const WifiLimits& limits = {});
// The form for this host: nmcli here.
std::unique_ptr<WifiTool> make_platform_wifi();

// Cleans, de-duplicates (strongest wins) and sorts a scan.
std::vector<WifiNetwork> normalize_wifi_networks(std::vector<WifiNetwork> networks);

// "Connecting to WiFi: {} with password: [REDACTED] and security: {}".
std::string wifi_connect_log_line(std::string_view ssid, const std::optional<std::string>& security);

// ---------------------------------------------------------------- netsh pieces (pure)
namespace netsh {

std::vector<std::string> scan_args();        // wlan show networks mode=Bssid
std::vector<std::string> interfaces_args();  // wlan show interfaces
std::vector<std::string> add_profile_args(const std::string& profile_path);
std::vector<std::string> connect_args(const std::string& ssid);
std::vector<std::string> disconnect_args();
// The command line the Windows process start takes (Microsoft C runtime quoting rules).
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// Lines split at LF (a CR before it dropped), each trimmed of Unicode white space.
std::vector<std::string> output_lines(std::string_view text);
// The value after the first colon of a line that begins with `key`; nullopt: no key line or no colon.
std::optional<std::optional<std::string>> key_value(std::string_view line, std::string_view key);
// The signal text rule; nullopt when the value has no percent sign.
std::optional<std::int32_t> signal_of(std::string_view value);

std::vector<WifiNetwork> parse_networks(std::string_view stdout_text);  // sorted by signal
std::optional<WifiNetwork> parse_interfaces(std::string_view stdout_text);
std::string xml_escape(std::string_view text);
std::string wlan_profile_xml(std::string_view ssid, std::string_view passphrase);

}  // namespace netsh

// ---------------------------------------------------------------- nmcli pieces (pure)
namespace nmcli {

// What connect answers instead of running nmcli, and when nmcli says the network wanted other secrets.
inline constexpr std::string_view SSID_DASH_REFUSED = "Connection failed: a network name may not start with \"-\"";
inline constexpr std::string_view SSID_EMPTY_REFUSED = "Connection failed: a network name may not be empty or blank";
inline constexpr std::string_view SSID_LINE_BREAK_REFUSED =
    "Connection failed: a network name may not contain a line break";
inline constexpr std::string_view SSID_CONTROL_REFUSED =
    "Connection failed: a network name may not contain control characters";
inline constexpr std::string_view PASSWORD_LINE_BREAK_REFUSED =
    "Connection failed: the password may not contain a line break";
inline constexpr std::string_view PASSWORD_REFUSED = "Connection failed: the network refused the password";

// Why a network name may not reach nmcli's command line: empty or blank, a line break, or a control
// character (C0, DEL, C1, bidirectional controls); nullopt when it may. Spaces and any letters may.
std::optional<std::string_view> ssid_refusal(std::string_view ssid);
std::vector<std::string> scan_args();     // -t -f SSID,SIGNAL,SECURITY device wifi list
std::vector<std::string> current_args();  // -t -f ACTIVE,SSID,SIGNAL device wifi list
std::vector<std::string> connect_args(const std::string& ssid, bool with_password);
std::vector<std::string> devices_args();  // -t -f DEVICE,TYPE device
std::vector<std::string> disconnect_args(const std::string& device);
// One terse line's fields (":" separates, "\:" and "\\" are escapes).
std::vector<std::string> split_terse(std::string_view line);
std::vector<WifiNetwork> parse_scan(std::string_view stdout_text);  // sorted by signal
std::optional<WifiNetwork> parse_current(std::string_view stdout_text);
std::optional<std::string> wifi_device(std::string_view stdout_text);

}  // namespace nmcli

}  // namespace pelmor::settings
