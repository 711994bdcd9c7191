// The child table: one record per child we started, fed by that child's reaper; liveness by pid.
#include "platform/child_table.hpp"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/thread_group.hpp"
#include "platform/proc_table.hpp"

namespace pelmor {

namespace {

class ChildTable {
 public:
  void put(std::shared_ptr<ChildRecord> rec) {
    std::lock_guard lock(m_mutex);
    m_records[rec->pid()] = std::move(rec);
  }
  std::shared_ptr<ChildRecord> find(std::uint32_t pid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_records.find(pid);
    return it == m_records.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<ChildRecord>> m_records;
};

// Process-wide by nature: children belong to the process, whichever application handle started
// them. Never destroyed: reapers and watchers may still run while the program exits.
ChildTable& child_table() {
  static ChildTable* table = new ChildTable();
  return *table;
}

// Starts between their clone and their record, and how many records were made, for the reaper of
// adopted children. Never destroyed, as the table.
struct Recording {
  std::atomic<int> starts{0};
  std::mutex mutex;
  std::condition_variable_any cv;
  std::uint64_t recorded = 0;
};
Recording& recording() {
  static auto* r = new Recording();
  return *r;
}

void note_child_recorded() {
  Recording& r = recording();
  {
    std::lock_guard lock(r.mutex);
    ++r.recorded;
  }
  r.cv.notify_all();
}

// The reapers' owner, joined when the program exits: a reaper then stops waiting and reports
// nothing, and its child ends by its parent-death signal once the spawning thread ends.
ThreadGroup& reapers() {
  // Process-wide with the children they reap.
  static ThreadGroup group;
  return group;
}

}  // namespace

std::shared_ptr<ChildRecord> find_child_record(std::uint32_t pid) { return child_table().find(pid); }

StartInFlight::StartInFlight() { recording().starts.fetch_add(1); }
StartInFlight::~StartInFlight() { recording().starts.fetch_sub(1); }

bool start_in_flight() { return recording().starts.load() > 0; }

std::uint64_t children_recorded() {
  Recording& r = recording();
  std::lock_guard lock(r.mutex);
  return r.recorded;
}

void wait_for_child_recorded(std::uint64_t seen, std::chrono::milliseconds limit, const std::stop_token& stop) {
  Recording& r = recording();
  std::unique_lock lock(r.mutex);
  r.cv.wait_for(lock, stop, limit, [&] { return r.recorded != seen; });
}

Result<std::shared_ptr<ChildRecord>> record_child(pid_t pid) {
  const auto info = read_proc_stat(static_cast<std::uint32_t>(pid));
  auto record = std::make_shared<ChildRecord>(static_cast<std::uint32_t>(pid), info ? info->start_time : 0);
  child_table().put(record);
  note_child_recorded();
  std::string reaper_error;
  try {
    if (!reapers().start([record](const std::stop_token& stop) {
          if (auto status = reap_child_until_stopped(record->pid(), stop)) record->set_status(*status);
        })) {
      reaper_error = "the program is exiting";
    }
  } catch (const std::system_error& e) {
    reaper_error = e.what();
  }
  if (reaper_error.empty()) return record;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  record->set_status(reap_child(record->pid()));
  return std::unexpected(fmt::format("Failed to start the child's reaper: {}", reaper_error));
}

bool is_process_running(std::uint32_t pid) {
  if (pid == 0) return false;
  if (auto rec = find_child_record(pid)) {
    if (rec->status()) return false;
    // Ended but not yet reaped: a zombie is not running.
    auto info = read_proc_stat(pid);
    if (info) return !info->is_zombie();
    return proc_available() ? false : true;
  }
  if (proc_available()) {
    auto info = read_proc_stat(pid);
    return info && !info->is_zombie();
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace pelmor
