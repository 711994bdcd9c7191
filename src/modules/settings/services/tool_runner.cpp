#include "modules/settings/services/tool_runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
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

namespace {

// Set once for good: the program is closing.
std::atomic<bool> g_closing{false};

// Asks the tool to end, then ends whatever of its tree is left once the grace has passed.
void end_tool(const ChildProcess& child, std::chrono::milliseconds grace = TOOL_END_GRACE) {
  ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
  if (!child.wait_for(grace)) (void)kill_process_tree(child.pid());
  child.wait();
}

}  // namespace

void end_tools_for_exit() { g_closing.store(true); }

Result<CommandOutput> run_tool(const ToolRun& run) {
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(run.program)) return std::unexpected(std::string("nul byte found in provided data"));
  for (const auto& a : run.args)
    if (has_nul(a)) return std::unexpected(std::string("nul byte found in provided data"));
  if (!found_on_path(run.program)) return std::unexpected(std::string("program not found"));
  const std::string helper = run.helper.empty() ? run.program : run.helper;
  if (g_closing.load()) return std::unexpected(tool_closing_text(helper));

  SpawnOptions opts;
  opts.program = run.program;
  opts.args = run.args;
  opts.cwd = run.cwd;
  opts.stdin_mode = run.input ? Stdio::Pipe : Stdio::Null;
  // What the tool starts (sudo's script, nmcli's agent) ends with it, and with the program.
  opts.guard_tree = true;
  auto child = spawn_process(opts);
  PELMOR_TRY_VOID(child);

  if (run.input) {
    UniqueFd in = child->take_stdin();
    // Secrets are short; a pipe holds them whole, so the write cannot wait on our own reads.
    // A tool that closes its input early fails the write; its exit status tells the rest.
    if (in) (void)write_all(in.get(), *run.input);
  }
  UniqueFd out = child->take_stdout(), err = child->take_stderr();
  CommandOutput result;
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  int open_count = 2;
  char buf[8192];
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  // Short waits, so a Cancel is heard within a moment.
  constexpr int SLICE_MS = 100;
  // A close, a Cancel or the limit ends the tool's tree; the text says which.
  auto cut_short = [&]() -> std::optional<std::string> {
    if (g_closing.load()) {
      end_tool(*child, TOOL_QUIT_GRACE);
      return tool_closing_text(helper);
    }
    if (run.cancel.stop_requested()) {
      end_tool(*child);
      return tool_cancelled_text(helper);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      end_tool(*child);
      return tool_timeout_text(helper, run.limit);
    }
    return std::nullopt;
  };
  while (open_count > 0) {
    if (auto cut = cut_short()) return std::unexpected(std::move(*cut));
    const int ready = retry_on_eintr([&] { return ::poll(fds, 2, SLICE_MS); });
    if (ready < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = retry_on_eintr([&] { return ::read(fds[k].fd, buf, sizeof buf); });
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  // Both streams closed: the tool has ended or is about to; a tool that closed them and lives on is
  // held to the same limit.
  std::optional<ExitStatus> status;
  while (!(status = child->wait_for(std::chrono::milliseconds(SLICE_MS)))) {
    if (auto cut = cut_short()) return std::unexpected(std::move(*cut));
  }
  result.status = *status;
  return result;
}

}  // namespace pelmor::settings
