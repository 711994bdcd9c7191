#include "services/runs/run_journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "platform/adopted_children.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "records/record.hpp"
#include "services/runs/command_log_lifecycle.hpp"

namespace pelmor::runs {

namespace fs = std::filesystem;

namespace {

constexpr const char* FOLDER = "run-journal";

struct Instance {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::string boot_id;
  static constexpr std::string_view RECORD_NAME = "Instance";
  static constexpr auto fields() {
    return std::tuple{records::defaulted("pid", &Instance::pid),
                      records::defaulted("start_time", &Instance::start_time),
                      records::defaulted("boot_id", &Instance::boot_id)};
  }
};

// One instance's file: who owns it and the runs it started that have not ended.
struct JournalFile {
  Instance owner;
  std::vector<JournalRun> runs;
  static constexpr std::string_view RECORD_NAME = "JournalFile";
  static constexpr auto fields() {
    return std::tuple{records::defaulted("owner", &JournalFile::owner), records::defaulted("runs", &JournalFile::runs)};
  }
};

std::string read_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

const Instance& this_instance() {
  static const Instance self = [] {
    Instance i;
    i.pid = static_cast<std::uint32_t>(::getpid());
    if (auto st = read_proc_stat(i.pid)) i.start_time = st->start_time;
    i.boot_id = read_boot_id();
    return i;
  }();
  return self;
}

std::string file_name(const Instance& i) { return fmt::format("{}-{}.json", i.pid, i.start_time); }

// Process-wide by nature: it mirrors this process's own file (named by pid and start time), which
// every application handle of the process writes. Never destroyed: reapers report run ends while
// the program exits.
struct Journal {
  std::mutex mutex;
  std::vector<JournalRun> runs;
  // Runs whose leader has ended while their command-log record is still to be completed, and the
  // records of runs still going that are completed already: a run leaves once both are so.
  std::set<std::string> ended;
  std::set<std::string> completed;
  // Runs whose remains could not be ended: they stay for the next start to end.
  std::set<std::string> kept;
};
Journal& journal() {
  static auto* j = new Journal();
  return *j;
}

// Writes this instance's file from the list (the caller holds the journal's mutex).
void save_locked(const std::vector<JournalRun>& runs) {
  auto folder = run_journal_folder();
  if (!folder) return;
  const fs::path path = *folder / file_name(this_instance());
  if (runs.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  if (auto ec = create_dir_all(*folder)) {
    log_diagnostic("Runs journal: cannot create {}: {}", folder->c_str(), ec.message());
    return;
  }
  if (auto ec = replace_file_durably(path, records::to_compact_text(JournalFile{this_instance(), runs})))
    log_diagnostic("Runs journal: cannot write {}: {}", path.c_str(), ec.message());
}

std::optional<std::string> read_environ_mark(std::uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string prefix = std::string(RUN_MARK_ENV) + "=";
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

// The live processes other than this program's own that `wanted(pid, stat)` picks.
template <class Wanted>
std::vector<std::uint32_t> others_alive_where(Wanted&& wanted) {
  const auto self = this_instance().pid;
  std::vector<std::uint32_t> out;
  for (const auto& [pid, st] : snapshot_processes())
    if (pid != self && !st.is_zombie() && wanted(pid, st)) out.push_back(pid);
  return out;
}

bool alive_with_start(std::uint32_t pid, std::uint64_t start_time) {
  auto st = read_proc_stat(pid);
  return st && !st->is_zombie() && st->start_time == start_time;
}

struct GoneFile {
  fs::path path;
  bool same_boot = false;
  std::vector<JournalRun> runs;
};

std::optional<GoneFile> read_gone_file(const fs::path& path) {
  GoneFile g;
  g.path = path;
  auto text = read_file(path);
  if (!text) return g;  // unreadable: nothing to end, only removed
  auto file = records::parse_text<JournalFile>(*text);
  if (!file) return g;
  const Instance& o = file->owner;
  const Instance& self = this_instance();
  g.same_boot = !o.boot_id.empty() && o.boot_id == self.boot_id;
  // Our own name is an image before a restart in place (same pid and start time): gone too.
  const bool is_self = o.pid == self.pid && o.start_time == self.start_time;
  if (g.same_boot && !is_self && alive_with_start(o.pid, o.start_time)) return std::nullopt;  // still running
  g.runs = std::move(file->runs);
  return g;
}

}  // namespace

std::string new_run_mark() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

std::optional<fs::path> run_journal_folder() {
  auto base = directory::app_data_dir();
  if (!base) return std::nullopt;
  return *base / FOLDER;
}

void journal_run_starting(JournalRun run) {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  j.runs.push_back(std::move(run));
  save_locked(j.runs);
}

namespace {
template <class F>
void update_run(const std::string& mark, F change) {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  for (auto& r : j.runs) {
    if (r.mark != mark) continue;
    change(r);
    save_locked(j.runs);
    return;
  }
}
}  // namespace

void journal_run_spawned(const std::string& mark, std::uint32_t pid) {
  const auto st = read_proc_stat(pid);
  journal_run_spawned(mark, pid, st ? st->start_time : 0);
}

void journal_run_spawned(const std::string& mark, std::uint32_t pid, std::uint64_t start_time) {
  update_run(mark, [&](JournalRun& r) {
    r.pid = pid;
    r.start_time = start_time;
  });
}

void journal_run_ended(const std::string& mark) {
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  if (j.kept.contains(mark)) return;
  auto it = std::find_if(j.runs.begin(), j.runs.end(), [&](const JournalRun& r) { return r.mark == mark; });
  if (it == j.runs.end()) return;
  // A record completed only after the run's finishing step (a recording's, a rollout's) keeps the run
  // here until then: a death in between leaves it to the next start to complete.
  if (!it->command_log_id.empty() && !j.completed.contains(it->command_log_id)) {
    j.ended.insert(mark);
    return;
  }
  j.completed.erase(it->command_log_id);
  j.runs.erase(it);
  save_locked(j.runs);
}

void journal_command_log_completed(const std::string& command_log_id) {
  if (command_log_id.empty()) return;
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  auto it = std::find_if(j.runs.begin(), j.runs.end(),
                         [&](const JournalRun& r) { return r.command_log_id == command_log_id; });
  if (it == j.runs.end()) return;
  if (!j.ended.contains(it->mark)) {
    j.completed.insert(command_log_id);
    return;
  }
  j.ended.erase(it->mark);
  j.runs.erase(it);
  save_locked(j.runs);
}

std::size_t end_run_remains(const std::string& mark, std::uint32_t group, std::chrono::milliseconds wait) {
  if (group == static_cast<std::uint32_t>(::getpgrp()) || group == static_cast<std::uint32_t>(::getsid(0))) group = 0;
  const auto until = std::chrono::steady_clock::now() + wait;
  std::vector<std::uint32_t> left;
  for (;;) {
    // Read again each round: a member may have started another before it was killed, and the
    // children of a member killed come to us. The guard led the run's session as well as its group;
    // what left both and the mark too came to us when the guard died (no run of ours lives in our
    // session, and a live guard keeps its run's orphans).
    left = others_alive_where([&](std::uint32_t pid, const ProcStat& st) {
      return (group > 1 && (st.pgrp == group || st.session == group)) ||
             (!mark.empty() && read_environ_mark(pid) == mark) || is_adopted_orphan(st);
    });
    // Those killed are taken here, so none lingers as a zombie of ours.
    reap_adopted_orphans();
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    for (std::uint32_t pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!left.empty() && !mark.empty()) {
    log_diagnostic("Runs journal: {} process(es) of a run outlived its end (pid {}); kept for the next start",
                   left.size(), left.front());
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    j.kept.insert(mark);
  }
  return left.size();
}

LeftRunsReport end_runs_left_by_gone_instances(const std::shared_ptr<DatabaseManager>& db,
                                               std::chrono::milliseconds wait) {
  LeftRunsReport report;
  auto folder = run_journal_folder();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return report;

  std::vector<GoneFile> gone;
  for (const auto& entry : fs::directory_iterator(*folder, ec)) {
    const fs::path& p = entry.path();
    const std::string name = p.filename().string();
    if (const auto at = name.rfind(".tmp-"); at != std::string::npos) {
      // A writer killed mid-write; a live writer's file is left to it.
      const unsigned long writer = std::strtoul(name.c_str() + at + 5, nullptr, 10);
      if (writer == 0 || !is_process_running(static_cast<std::uint32_t>(writer))) fs::remove(p, ec);
      continue;
    }
    if (p.extension() != ".json") continue;
    if (auto g = read_gone_file(p)) gone.push_back(std::move(*g));
  }
  if (gone.empty()) return report;

  // The processes to end: every one carrying a gone run's mark, and each leader still alive with
  // its recorded start time.
  std::set<std::string> marks;
  std::set<std::uint32_t> targets;
  for (const auto& g : gone) {
    report.runs += g.runs.size();
    report.left.insert(report.left.end(), g.runs.begin(), g.runs.end());
    if (!g.same_boot) continue;  // nothing survives a reboot
    for (const auto& r : g.runs) {
      if (!r.mark.empty()) marks.insert(r.mark);
      if (r.pid > 1 && alive_with_start(r.pid, r.start_time)) targets.insert(r.pid);
    }
  }
  if (!marks.empty()) {
    for (std::uint32_t pid : others_alive_where([&](std::uint32_t pid, const ProcStat&) {
           const auto m = read_environ_mark(pid);
           return m && marks.contains(*m);
         }))
      targets.insert(pid);
  }
  targets.erase(this_instance().pid);
  for (std::uint32_t pid : targets) {
    // The whole tree and group; a lone process is killed directly as well, and woken should it have
    // been left stopped.
    (void)kill_process_tree(pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGCONT);
  }
  report.processes = targets.size();
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    report.still_alive = static_cast<std::size_t>(
        std::count_if(targets.begin(), targets.end(), [](std::uint32_t pid) { return is_process_running(pid); }));
    if (report.still_alive == 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  for (const auto& g : gone) {
    for (const auto& r : g.runs) {
      if (db && !r.command_log_id.empty()) {
        // The id is journalled before the record is written, and the run may have completed it.
        if (auto ok = complete_running_command_log(*db, r.command_log_id, failed_command_log_outcome(LEFT_RUN_TEXT));
            !ok)
          log_diagnostic("Failed to update command log: {}", ok.error());
      }
      log_diagnostic("Ended a {} run of \"{}\" left by an earlier start (pid {})", r.kind, r.nickname, r.pid);
    }
    // Without the database (another program holds it) the journal stays, so the rows are ended
    // once it opens.
    if (db) fs::remove(g.path, ec);
  }
  return report;
}

}  // namespace pelmor::runs
