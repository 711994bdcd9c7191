#pragma once
// Runs one platform tool of the settings (netsh, nmcli, sudo, ipconfig) to its end: program by name,
// arguments one by one, never a shell; standard output and standard error captured apart. A secret
// the tool reads from standard input is written there and never appears on the command line.
// Every run has a time limit and may be cancelled: a tool that hangs (sudo waiting on something, an
// nmcli scan that never ends) is ended with everything it started, and the error says which helper
// did not answer in how long.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor::settings {

using namespace std::chrono_literals;

// The limits fit for each job: a query answers at once, a scan or a join waits on the radio, a
// connection script brings a network down and up again.
inline constexpr std::chrono::milliseconds WIFI_QUERY_LIMIT = 15s;
inline constexpr std::chrono::milliseconds WIFI_SCAN_LIMIT = 30s;
inline constexpr std::chrono::milliseconds WIFI_JOIN_LIMIT = 60s;
inline constexpr std::chrono::milliseconds CONNECTION_SCRIPT_LIMIT = 90s;
inline constexpr std::chrono::milliseconds PASSWORD_TOOL_LIMIT = 30s;
inline constexpr std::chrono::milliseconds BATTERY_READER_LIMIT = 10s;
// How long an ended tool is given to pass the end on (sudo hands SIGTERM to the script it runs as
// root, which we may not signal ourselves) before its tree is killed.
inline constexpr std::chrono::milliseconds TOOL_END_GRACE = 2s;
// When the program is closing the grace is HELPER_QUIT_GRACE (platform/process.hpp), as for every helper.

struct ToolRun {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> input;  // written to standard input, then closed; none: empty input
  std::chrono::milliseconds limit = WIFI_QUERY_LIMIT;
  // The helper as the page names it ("The Wi-Fi tool (nmcli)"); empty: the program's name.
  std::string helper{};
  std::stop_token cancel{};  // a stop request ends the tool as the limit does
};

// "30 seconds", "1 second", "1.5 seconds", "2 minutes".
std::string limit_text(std::chrono::milliseconds limit);
// "<helper> did not answer within <limit> and was stopped."
std::string tool_timeout_text(const std::string& helper, std::chrono::milliseconds limit);
// "<helper> was stopped by Cancel."
std::string tool_cancelled_text(const std::string& helper);

// "<helper> was stopped because the application is closing."
std::string tool_closing_text(const std::string& helper);

// The error is the platform's text of a failed start ("program not found", "nul byte found in
// provided data", "<message> (os error N)"), or one of the three texts above. It runs through the
// platform's helper runner (run_command), so the program's close ends it as every helper.
Result<CommandOutput> run_tool(const ToolRun& run);

}  // namespace pelmor::settings
