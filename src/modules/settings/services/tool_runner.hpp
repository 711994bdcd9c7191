#pragma once
// Runs one platform tool of the settings (netsh, nmcli, sudo, ipconfig) to its end: program by name,
// arguments one by one, never a shell; standard output and standard error captured apart. A secret
// the tool reads from standard input is written there and never appears on the command line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor::settings {

struct ToolRun {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> input;  // written to standard input, then closed; none: empty input
};

// Waits with no time limit. The error is the platform's text of a failed start
// ("program not found", "nul byte found in provided data", "<message> (os error N)").
Result<CommandOutput> run_tool(const ToolRun& run);

}  // namespace pelmor::settings
