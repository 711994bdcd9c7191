#pragma once
// The Windows tool command lines and their output readers (tasklist, taskkill, wmic, ipconfig),
// as pure functions. The Linux build answers the same questions from /proc and signals (process.hpp);
// these stay for a Windows build and are tested on sample outputs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pelmor::windows_tools {

// The tool runner's creation flag: no console window.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ToolCommand&) const = default;
};

// tasklist /FI "PID eq <pid>"
ToolCommand tasklist_command(std::uint32_t pid);
// True exactly when the decimal pid occurs anywhere in the output (plain substring search).
bool tasklist_output_shows_pid(std::string_view output, std::uint32_t pid);

// taskkill /PID <pid> /T /F
ToolCommand taskkill_command(std::uint32_t pid);
// Error (the whole output) when the output holds "ERROR:" anywhere; success otherwise.
Result<void> taskkill_result(std::string_view output);

// wmic process where ProcessId=<pid> get ExitStatus /format:value
ToolCommand wmic_exit_status_command(std::uint32_t pid);
// The first "ExitStatus=<signed 32-bit>" line (at column 0, value trimmed); nullopt when none.
std::optional<std::int32_t> parse_wmic_exit_status(std::string_view output);

// ipconfig (no arguments)
ToolCommand ipconfig_command();

// Splits at LF; one CR before the LF is dropped; a last piece without LF is a line, an empty piece
// after the final LF is not.
std::vector<std::string_view> split_tool_lines(std::string_view output);

// stdout then stderr, each decoded lossily on its own.
std::string tool_output(std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace pelmor::windows_tools
