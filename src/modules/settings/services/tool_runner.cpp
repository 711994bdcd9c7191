#include "modules/settings/services/tool_runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

Result<CommandOutput> run_tool(const ToolRun& run) {
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(run.program)) return std::unexpected(std::string("nul byte found in provided data"));
  for (const auto& a : run.args)
    if (has_nul(a)) return std::unexpected(std::string("nul byte found in provided data"));
  if (!found_on_path(run.program)) return std::unexpected(std::string("program not found"));

  SpawnOptions opts;
  opts.program = run.program;
  opts.args = run.args;
  opts.cwd = run.cwd;
  opts.stdin_mode = run.input ? Stdio::Pipe : Stdio::Null;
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
  while (open_count > 0) {
    if (retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0) break;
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
  result.status = child->wait();
  return result;
}

}  // namespace pelmor::settings
