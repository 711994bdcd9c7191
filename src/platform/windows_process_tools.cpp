/*
 * Builds the argument lists for four Windows command-line tools and reads the text such tools
 * print; no process is started here. The command builders and the readers share no state: each
 * reader works on output text alone, so a tool's exit code plays no part in its answer.
 * tool_output joins the two streams into one text of that kind. parse_wmic_exit_status takes its
 * lines from split_tool_lines and keeps its trimming and number parsing private to this file.
 */
#include "platform/windows_process_tools.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace pelmor::windows_tools {

ToolCommand tasklist_command(std::uint32_t pid) { return {"tasklist", {"/FI", fmt::format("PID eq {}", pid)}}; }

bool tasklist_output_shows_pid(std::string_view output, std::uint32_t pid) {
  return output.find(fmt::format("{}", pid)) != std::string_view::npos;
}

ToolCommand taskkill_command(std::uint32_t pid) { return {"taskkill", {"/PID", fmt::format("{}", pid), "/T", "/F"}}; }

Result<void> taskkill_result(std::string_view output) {
  if (output.find("ERROR:") != std::string_view::npos) return std::unexpected(std::string(output));
  return {};
}

ToolCommand wmic_exit_status_command(std::uint32_t pid) {
  return {"wmic", {"process", "where", fmt::format("ProcessId={}", pid), "get", "ExitStatus", "/format:value"}};
}

ToolCommand ipconfig_command() { return {"ipconfig", {}}; }

// The lines are views into the caller's buffer, which must outlive them. For example "a\r\n\nb\r"
// gives "a", "" and "b\r".
std::vector<std::string_view> split_tool_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    auto lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    if (lf == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    output.remove_prefix(lf + 1);
  }
  return lines;
}

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stops before the 64-bit value can overflow, yet lets 2147483648 pass: with a minus sign it
    // is the valid minimum, and without one the check after the loop refuses it.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::int32_t> parse_wmic_exit_status(std::string_view output) {
  constexpr std::string_view KEY = "ExitStatus=";
  for (auto line : split_tool_lines(output)) {
    if (!line.starts_with(KEY)) continue;
    auto rest = trim(line.substr(KEY.size()));
    // An empty or unparsable value does not end the search; a later line with the key can still
    // answer.
    if (rest.empty()) continue;
    if (auto v = parse_i32(rest)) return v;
  }
  return std::nullopt;
}

// Decoding each stream before joining keeps a character cut off at the end of stdout from merging
// with the first bytes of stderr.
std::string tool_output(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  return lossy_utf8(stdout_bytes) + lossy_utf8(stderr_bytes);
}

}  // namespace pelmor::windows_tools
