#include "modules/settings/services/tool_runner.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"

namespace pelmor::settings {

namespace {

// True when `name` (a bare name) is found as an executable on the program's PATH.
bool found_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return true;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    dir += '/';
    dir += name;
    if (::access(dir.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) { return duration_words(limit); }

std::string tool_timeout_text(const std::string& helper, std::chrono::milliseconds limit) {
  return fmt::format("{} did not answer within {} and was stopped.", helper, limit_text(limit));
}

std::string tool_cancelled_text(const std::string& helper) { return fmt::format("{} was stopped by Cancel.", helper); }

std::string tool_closing_text(const std::string& helper) {
  return fmt::format("{} was stopped because the application is closing.", helper);
}

Result<CommandOutput> run_tool(const ToolRun& run) {
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(run.program)) return std::unexpected(std::string("nul byte found in provided data"));
  for (const auto& a : run.args)
    if (has_nul(a)) return std::unexpected(std::string("nul byte found in provided data"));
  if (!found_on_path(run.program)) return std::unexpected(std::string("program not found"));
  const std::string helper = run.helper.empty() ? run.program : run.helper;

  SpawnOptions opts;
  opts.program = run.program;
  opts.args = run.args;
  opts.cwd = run.cwd;
  // What the tool starts (sudo's script, nmcli's agent) ends with it, and with the program.
  opts.guard_tree = true;
  auto out = run_command(
      opts, CommandRun{.timeout = run.limit, .cancel = run.cancel, .end_grace = TOOL_END_GRACE, .input = run.input});
  if (out) return out;
  // A close, a Cancel or the limit ended the tool's tree; the text says which.
  if (out.error() == COMMAND_CLOSING_ERROR) return std::unexpected(tool_closing_text(helper));
  if (out.error() == COMMAND_CANCELLED_ERROR) return std::unexpected(tool_cancelled_text(helper));
  if (out.error().starts_with("Timed out after")) return std::unexpected(tool_timeout_text(helper, run.limit));
  return out;
}

}  // namespace pelmor::settings
