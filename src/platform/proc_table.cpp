/*
 * Turns the stat text of a process under /proc into a ProcStat, for one pid or for the numeric
 * entries of the whole directory. read_proc_stat() loads the text and passes it to the parser, and
 * snapshot_processes() repeats that entry by entry. A snapshot is therefore not one instant:
 * processes may start or end while it is taken.
 */
#include "platform/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/sys_call.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

namespace {

// Succeeds only when the whole text is a number that fits T: "12a", an empty text and an
// overflowing value all fail.
template <class T>
bool to_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A read error mid-way keeps what was read, as /proc files may vanish with their process.
std::optional<std::string> read_small_file(const char* path) {
  const UniqueFd fd(retry_on_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    // End of file and a read error both end here; a text cut too short is then refused by the
    // parser.
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find('(');
  // The last parenthesis ends the name, since the name may hold some itself: in "12 (a) b) S 1"
  // the state is still S.
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!to_number(pid_text, st.pid)) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields from 3 on, split by blanks.
  int field = 3;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = rest.find(' ');
    std::string_view tok = rest.substr(0, end);
    switch (field) {
      case 3:
        if (tok.size() != 1) return std::nullopt;
        st.state = tok[0];
        break;
      case 4:
        if (!to_number(tok, st.ppid)) return std::nullopt;
        break;
      case 5:
        if (!to_number(tok, st.pgrp)) return std::nullopt;
        break;
      case 6:
        if (!to_number(tok, st.session)) return std::nullopt;
        break;
      case 22:
        if (!to_number(tok, st.start_time)) return std::nullopt;
        // The start time is the last field needed, so this is the one successful exit; fields 7 to
        // 21 are skipped unread.
        return st;
      default:
        break;
    }
    ++field;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // The text ended before field 22.
  return std::nullopt;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::unordered_map<std::uint32_t, ProcStat> snapshot_processes() {
  std::unordered_map<std::uint32_t, ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    std::uint32_t pid;
    // Skips entries that are not processes, such as "self" and "meminfo".
    if (!to_number(std::string_view(e->d_name), pid)) continue;
    // A process that ended since its entry was listed is left out.
    if (auto st = read_proc_stat(pid)) out.emplace(pid, *st);
  }
  ::closedir(dir);
  return out;
}

bool proc_available() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(::getpid()));
  // Our own entry must exist while we run, so its absence means /proc is not usable.
  return ::access(path, F_OK) == 0;
}

}  // namespace pelmor
