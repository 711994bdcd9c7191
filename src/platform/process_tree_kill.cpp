// The tree kill: a process, its group and every descendant found in /proc, frozen and then ended.
//
// A tree is frozen only when a run guard is in it, and the guard itself never is: should this
// program die between the freeze and the kill, the guard sees its pipe close and ends the frozen
// members. A tree without a guard has no such killer, so it is killed round by round instead of
// frozen (what a death midway leaves then runs on, as it would had the kill never begun).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "platform/child_table.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"

namespace pelmor {

namespace {

bool is_our_ancestor(std::uint32_t pid, const std::unordered_map<std::uint32_t, ProcStat>& procs) {
  std::uint32_t cur = static_cast<std::uint32_t>(::getppid());
  for (int guard = 0; cur > 1 && guard < 4096; ++guard) {
    if (cur == pid) return true;
    auto it = procs.find(cur);
    if (it == procs.end()) break;
    cur = it->second.ppid;
  }
  return false;
}

// The guard program's real path, read once ("" without one).
const std::string& guard_path() {
  static const std::string path = [] {
    const auto program = run_guard_program();
    if (!program) return std::string();
    std::error_code ec;
    auto real = std::filesystem::canonical(*program, ec);
    return ec ? std::string() : real.string();
  }();
  return path;
}

bool is_run_guard(std::uint32_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return false;
  if (!guard_path().empty() && exe.native() == guard_path()) return true;
  // A guard started before its program was replaced (an update) runs a deleted file.
  return exe.filename().native().starts_with(RUN_GUARD_NAME) && exe.native().ends_with(" (deleted)");
}

// Where a tree's walk starts and what it follows.
struct TreeRoot {
  std::uint32_t pid;
  std::uint32_t self;
  bool root_alive;  // the root itself is a member
  bool use_group;   // its process group's members are too
};

// The living members of the tree in `snap` not among `members` yet: transitive descendants by
// parent link, plus the group.
std::vector<std::uint32_t> new_members(const std::unordered_map<std::uint32_t, ProcStat>& snap, const TreeRoot& root,
                                       const std::map<std::uint32_t, std::uint64_t>& members) {
  std::set<std::uint32_t> in_tree;
  if (root.root_alive) in_tree.insert(root.pid);
  for (const auto& [p, _] : members) in_tree.insert(p);
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [p, st] : snap) {
      if (p == root.self || in_tree.count(p)) continue;
      if (in_tree.count(st.ppid) || (root.use_group && st.pgrp == root.pid)) {
        in_tree.insert(p);
        grew = true;
      }
    }
  }
  std::vector<std::uint32_t> found;
  for (auto p : in_tree) {
    if (p == root.self || members.count(p)) continue;
    auto it = snap.find(p);
    if (it == snap.end() || it->second.is_zombie()) continue;
    found.push_back(p);
  }
  return found;
}

}  // namespace

Result<void> kill_process_tree(std::uint32_t pid) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto own_group = static_cast<std::uint32_t>(::getpgrp());
  if (pid <= 1 || pid == self || pid == own_group) {
    return std::unexpected(fmt::format("ERROR: The process \"{}\" may not be terminated.", pid));
  }
  auto procs = snapshot_processes();
  if (is_our_ancestor(pid, procs)) {
    return std::unexpected(fmt::format("ERROR: The process \"{}\" may not be terminated.", pid));
  }

  const auto rec = find_child_record(pid);
  const bool ours_ended = rec && rec->status().has_value();
  bool root_alive = false;
  bool use_group = false;
  if (auto it = procs.find(pid); it != procs.end()) {
    const bool reused = ours_ended || (rec && rec->start_time() != 0 && it->second.start_time != rec->start_time());
    if (!reused) {
      root_alive = true;
      use_group = it->second.pgrp == pid;
    }
    // A reused number: the old group cannot have members left (the number would not be free).
  } else {
    // No process has the number: members of its group, if any, are what is left of the tree.
    use_group = true;
  }

  std::map<std::uint32_t, std::uint64_t> members;
  std::vector<std::string> failures;

  // Members found, by pid, with the start time seen when they were first found; the guards among
  // them are left running until the end.
  std::set<std::uint32_t> guards;
  bool freeze = false;
  for (int round = 0; round < 64; ++round) {
    auto fresh = new_members(procs, {pid, self, root_alive, use_group}, members);
    if (fresh.empty() && round > 0) break;
    for (auto p : fresh) {
      if (is_run_guard(p)) {
        guards.insert(p);
        freeze = true;
      }
    }
    for (auto p : fresh) {
      if (guards.contains(p)) {
        members[p] = procs.count(p) ? procs.at(p).start_time : 0;
        continue;
      }
      if (::kill(static_cast<pid_t>(p), freeze ? SIGSTOP : SIGKILL) != 0 && errno == EPERM) {
        failures.push_back(
            fmt::format("ERROR: The process with PID {} (child process of PID {}) could not be terminated.\nReason: {}",
                        p, procs.count(p) ? procs.at(p).ppid : 0, os_error_text(EPERM)));
      }
      members[p] = procs.count(p) ? procs.at(p).start_time : 0;
    }
    // Unfrozen, the group's members that have not shown up yet are killed as they come.
    if (use_group && !freeze) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    procs = snapshot_processes();
  }

  if (members.empty()) {
    // Zombies only (or nothing): nothing left to end.
    if (use_group) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    return std::unexpected(fmt::format("ERROR: The process \"{}\" not found.", pid));
  }

  // The guards go last: until the rest is killed they are its killer should we die.
  std::string report;
  auto kill_member = [&](std::uint32_t p, std::uint64_t start) {
    auto now = read_proc_stat(p);
    if (!now || (start != 0 && now->start_time != start)) return;  // gone, or the number reused
    if (::kill(static_cast<pid_t>(p), SIGKILL) == 0 || errno == ESRCH) {
      report += fmt::format("SUCCESS: The process with PID {} (child process of PID {}) has been terminated.\n", p,
                            now->ppid);
    }
  };
  for (const auto& [p, start] : members)
    if (!guards.contains(p)) kill_member(p, start);
  if (use_group) ::kill(-static_cast<pid_t>(pid), SIGKILL);
  for (const auto& [p, start] : members)
    if (guards.contains(p)) kill_member(p, start);
  if (!failures.empty()) {
    for (const auto& f : failures) report += f + "\n";
    return std::unexpected(report);
  }
  return {};
}

}  // namespace pelmor
