#pragma once
// Reading the process table from /proc.
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace pelmor {

struct ProcStat {
  std::uint32_t pid = 0;
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint32_t pgrp = 0;
  std::uint32_t session = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot (field 22)

  bool is_zombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Parses one /proc/<pid>/stat text; the command name may hold blanks and parentheses.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
std::optional<ProcStat> read_proc_stat(std::uint32_t pid);
// Every process visible in /proc.
std::unordered_map<std::uint32_t, ProcStat> snapshot_processes();
// True when /proc is mounted (it has our own entry).
bool proc_available();

}  // namespace pelmor
