#pragma once
// Inside the platform area only: the child table behind process.hpp, one record per child we started,
// fed by that child's reaper (child_table.cpp), and the reading of a child's end (process_exit.cpp).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/diagnostic.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor {

class ChildRecord {
 public:
  ChildRecord(std::uint32_t pid, std::uint64_t start_time) : m_pid(pid), m_start_time(start_time) {}

  std::uint32_t pid() const { return m_pid; }
  std::uint64_t start_time() const { return m_start_time; }

  std::optional<ExitStatus> status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
  }

  ExitStatus wait() const {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_status.has_value(); });
    return *m_status;
  }

  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, timeout, [&] { return m_status.has_value(); });
    return m_status;
  }

  void on_exit(std::function<void(const ExitStatus&)> fn) {
    std::unique_lock lock(m_mutex);
    if (!m_status) {
      m_callbacks.push_back(std::move(fn));
      return;
    }
    const ExitStatus s = *m_status;
    lock.unlock();
    run_callback(fn, s);
  }

  void set_status(ExitStatus s) {
    std::vector<std::function<void(const ExitStatus&)>> callbacks;
    {
      std::lock_guard lock(m_mutex);
      m_status = s;
      callbacks.swap(m_callbacks);
    }
    m_cv.notify_all();
    for (auto& fn : callbacks) run_callback(fn, s);
  }

 private:
  static void run_callback(const std::function<void(const ExitStatus&)>& fn, const ExitStatus& s) {
    try {
      if (fn) fn(s);
    } catch (const std::exception& e) {
      log_diagnostic("Child exit callback failed: {}", e.what());
    } catch (...) {
      log_diagnostic("Child exit callback failed");
    }
  }

  const std::uint32_t m_pid;
  const std::uint64_t m_start_time;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::optional<ExitStatus> m_status;
  std::vector<std::function<void(const ExitStatus&)>> m_callbacks;
};

// The record of a child this process started (whichever thread or handle started it), or null.
std::shared_ptr<ChildRecord> find_child_record(std::uint32_t pid);

// The child's record in the child table, fed by a reaper of its own. Without a reaper the child
// would stay a zombie and its status unknown: it is ended here and the error says why.
Result<std::shared_ptr<ChildRecord>> record_child(pid_t pid);

// Held by a start from before its clone until its child's record is in the table (or the child is
// reaped): meanwhile the reaper of adopted children takes nothing, as an ended child may be that one.
class StartInFlight {
 public:
  StartInFlight();
  ~StartInFlight();
  StartInFlight(const StartInFlight&) = delete;
  StartInFlight& operator=(const StartInFlight&) = delete;
};
// Whether a start holds a StartInFlight now.
bool start_in_flight();
// How many children were recorded so far; only grows.
std::uint64_t children_recorded();
// Waits until more than `seen` children were recorded, at most `limit`, or until `stop` is requested.
void wait_for_child_recorded(std::uint64_t seen, std::chrono::milliseconds limit, const std::stop_token& stop);

// Blocks until the one child ends; never waits for "any child".
ExitStatus reap_child(std::uint32_t pid);
// Waits for the one child's end like reap_child(), but gives up (nullopt) once `stop` is requested.
std::optional<ExitStatus> reap_child_until_stopped(std::uint32_t pid, const std::stop_token& stop);

}  // namespace pelmor
