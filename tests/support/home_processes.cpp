/*
 * Finds processes through /proc by an exact HOME entry in their environment and remembers them by
 * pid and start time. Each look first adds new matches to the remembered list, then checks that
 * whole list against /proc again. Killing and listing both build on the result of such a look. A
 * process that vanishes between two reads simply yields empty text and is passed over.
 */
#include "support/home_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace pelmor::test {

namespace fs = std::filesystem;

namespace {

// A /proc file read whole with plain read(): the process may vanish meanwhile.
std::string proc_file(long pid, const char* name) {
  const int fd = ::open(fmt::format("/proc/{}/{}", pid, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Its state and start time from /proc/<pid>/stat; none when it is gone.
std::optional<std::pair<char, std::uint64_t>> stat_of(long pid) {
  const std::string text = proc_file(pid, "stat");
  // The name in parentheses may itself hold spaces and ')', so only the last ')' ends it: in "42
  // (a) b) S 1" the fields resume at "S".
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  // After the name: state (field 3) ... start time (field 22).
  char state = '?';
  fields >> state;
  std::string skipped;
  // Skips the 18 fields 4 to 21, so the next read gives field 22.
  for (int i = 4; i < 22; ++i) fields >> skipped;
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return std::pair{state, start};
}

bool carries(long pid, const std::string& entry) {
  const std::string environ = proc_file(pid, "environ");
  for (std::size_t at = 0; at < environ.size();) {
    const std::size_t end = std::min(environ.find('\0', at), environ.size());
    // The whole entry must match: HOME=/tmp/a does not find a process with HOME=/tmp/ab.
    if (environ.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::vector<HomeProcess> HomeProcesses::look() {
  const std::string entry = "HOME=" + m_home.string();
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    // The test program may carry the same home; leaving it out keeps kill_all() from ending it.
    if (pid == ::getpid() || !carries(pid, entry)) continue;
    const auto stat = stat_of(pid);
    if (!stat) continue;
    const bool known = std::any_of(m_known.begin(), m_known.end(),
                                   [&](const auto& p) { return p.pid == pid && p.start_time == stat->second; });
    if (known) continue;
    std::string command = proc_file(pid, "cmdline");
    // The arguments in cmdline are separated by NUL bytes.
    std::replace(command.begin(), command.end(), '\0', ' ');
    m_known.push_back({pid, stat->second, stat->first, command});
  }
  std::vector<HomeProcess> there;
  for (auto& p : m_known) {
    const auto stat = stat_of(p.pid);
    // A different start time means the pid now belongs to another process, which must be neither
    // reported nor killed.
    if (!stat || stat->second != p.start_time) continue;
    p.state = stat->first;
    there.push_back(p);
  }
  return there;
}

void HomeProcesses::kill_all() {
  for (const auto& p : look()) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
}

std::string HomeProcesses::listed(const std::vector<HomeProcess>& processes) {
  std::string out;
  for (const auto& p : processes) out += fmt::format("\n  {} {} {}", p.pid, p.state, p.command);
  return out;
}

}  // namespace pelmor::test
