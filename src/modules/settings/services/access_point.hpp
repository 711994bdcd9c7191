#pragma once
// The robot's own access point: the stored network name and password, the switch between Wi-Fi
// client and access point through the robot-side connection scripts (run with sudo), and whether the
// access point is up (nmcli). The password never reaches a log line or an error text of ours.
#include <chrono>
#include <filesystem>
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

namespace fs = std::filesystem;

struct AccessPointCredentials {
  std::string ssid;
  std::string password;
  static constexpr std::string_view RECORD_NAME = "AccessPointCredentials";
  static constexpr auto fields() {
    return std::tuple{records::field("ssid", &AccessPointCredentials::ssid),
                      records::field("password", &AccessPointCredentials::password)};
  }
  bool operator==(const AccessPointCredentials&) const = default;
};

Result<void> validate_access_point_credentials(std::string_view ssid, std::string_view password);
Result<fs::path> access_point_credentials_path();
// The file is 0600 in a 0700 folder and replaced atomically.
Result<void> store_access_point_credentials(std::string_view ssid, std::string_view password);
Result<std::optional<AccessPointCredentials>> load_access_point_credentials();

// The robot-side folder of the connection scripts: a setting of the robot's image
// (CONNECTION_SCRIPT_DIR_VAR), else the folder under the kiosk project folder.
inline constexpr const char* CONNECTION_SCRIPT_DIR_VAR = "TANDRELL_CONNECTION_SCRIPT_DIR";
fs::path connection_script_dir();
// Where the scripts run: the set folder itself when the image sets one (an image without the kiosk
// project folder still runs them), else the kiosk project folder.
fs::path connection_script_work_dir();

struct ConnectionScript {
  std::string log_line;
  std::string script_file;
  std::vector<std::string> args;  // after the script path
  std::string status_failure;     // "... status: {}"
};

// Runs `sudo python <dir>/<script> <args>` in `work_dir`, `input` on its standard input (empty when
// none); the result document when the script reported "SUCCESS". A missing script folder or working
// folder is said before anything runs: "Connection script folder not found at: {}", "Working folder
// of the connection scripts not found at: {}".
// The script has `limit` to answer ("The network switch program (<file>) did not answer within …")
// and a stop request on `cancel` ends it.
struct ScriptRun {
  std::chrono::milliseconds limit = CONNECTION_SCRIPT_LIMIT;
  std::stop_token cancel{};
};
Result<Json> run_connection_script(const ConnectionScript& script, const fs::path& script_dir, const fs::path& work_dir,
                                   const std::optional<std::string>& input = {}, const ScriptRun& how = {});

// The commands' logic. The answer of set_access_point is the address or none. The scripts get
// "--ssid=<name>" as one argument; set_access_point adds "--password-stdin" and writes the password
// and a line feed to the script's standard input (a line break in either is refused).
Result<std::optional<std::string>> set_access_point(const std::string& ssid, const std::string& password,
                                                    const fs::path& script_dir, const fs::path& work_dir,
                                                    const ScriptRun& how = {});
Result<std::string> set_wifi(const std::string& ssid, const fs::path& script_dir, const fs::path& work_dir,
                             const ScriptRun& how = {});
Result<bool> is_access_point_active(std::chrono::milliseconds limit = WIFI_QUERY_LIMIT);

// The first line of `text` holding "ERROR:", trimmed.
std::optional<std::string> error_line(std::string_view text);

}  // namespace pelmor::settings
