#pragma once
// Owner of long-lived background threads (monitors, watchers, readers). Every thread of a group
// shares the group's stop token; shutdown() asks them all to stop, refuses new ones and joins them,
// so nothing outlives its owner. A finished thread is joined when the next one starts (or on
// live_count()), so the list holds only live ones.
//
// Any thread may start work. A body must not shut down or destroy its own group: it would wait for
// itself (shutdown() from a group thread skips that thread; the owner's later shutdown joins it).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <sys/eventfd.h>

#include "base/diagnostic.hpp"
#include "base/sys_call.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

class ThreadGroup {
 public:
  using Body = std::function<void(std::stop_token)>;

  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { shutdown(); }

  // Runs `body(stop_token)` on a thread of its own. False (and nothing runs) once stop was
  // requested. Throws std::system_error, as std::thread does, when no thread can be created.
  bool start(Body body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Entry> finished;
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return false;
      finished = take_finished_locked();
      std::thread thread([done, token = m_stop.get_token(), body = std::move(body)]() mutable {
        run_body(body, std::move(token));
        done->store(true, std::memory_order_release);
      });
      m_threads.push_back(Entry{std::move(thread), std::move(done)});
    }
    join_all(finished);
    return true;
  }

  // Requests stop on every thread and refuses new ones; returns at once.
  void request_stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_stop.request_stop();
  }

  // request_stop(), then waits for every thread. Idempotent.
  void shutdown() {
    request_stop();
    std::list<Entry> threads;
    {
      std::lock_guard lock(m_mutex);
      threads.swap(m_threads);
    }
    std::list<Entry> own;
    for (auto it = threads.begin(); it != threads.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() == std::this_thread::get_id()) own.splice(own.end(), threads, it);
      it = next;
    }
    join_all(threads);
    if (!own.empty()) {
      // Called from one of our own threads: it is joined by the owner's next shutdown.
      std::lock_guard lock(m_mutex);
      m_threads.splice(m_threads.end(), own);
    }
  }

  bool stopping() const {
    std::lock_guard lock(m_mutex);
    return m_stopping;
  }

  std::stop_token stop_token() const { return m_stop.get_token(); }

  // Threads started and not yet finished.
  std::size_t live_count() {
    std::list<Entry> finished;
    std::size_t live;
    {
      std::lock_guard lock(m_mutex);
      finished = take_finished_locked();
      live = m_threads.size();
    }
    join_all(finished);
    return live;
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static void run_body(const Body& body, std::stop_token token) {
    try {
      body(std::move(token));
    } catch (const std::exception& e) {
      log_diagnostic("Background thread failed: {}", e.what());
    } catch (...) {
      log_diagnostic("Background thread failed");
    }
    // `body` and what it holds are released here, before the thread counts as finished.
  }

  std::list<Entry> take_finished_locked() {
    std::list<Entry> out;
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) out.splice(out.end(), m_threads, it);
      it = next;
    }
    return out;
  }

  static void join_all(std::list<Entry>& threads) {
    for (auto& e : threads) {
      if (e.thread.joinable()) e.thread.join();
    }
  }

  mutable std::mutex m_mutex;
  bool m_stopping = false;
  std::stop_source m_stop;
  std::list<Entry> m_threads;
};

// Sleeps `duration` or until stop is requested; false when stop was requested.
template <class Rep, class Period>
bool sleep_for(const std::stop_token& token, std::chrono::duration<Rep, Period> duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

// A descriptor that turns readable once stop is requested on the token: polled beside one that may
// block for ever (a child's pipe), it lets a stop end the wait.
class StopWake {
 public:
  explicit StopWake(std::stop_token token)
      : m_token(token),
        m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        m_callback(std::move(token), Signal{m_fd.get()}) {}
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  // Waits until `fd` is readable, hung up or in error (true), or stop is requested (false).
  bool wait_readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {m_fd.get(), POLLIN, 0}};
    for (;;) {
      if (m_token.stop_requested()) return false;
      // Without an eventfd (descriptors used up) the stop is checked a few times a second.
      const int r = retry_on_eintr([&] { return ::poll(p, 2, m_fd ? -1 : 200); });
      if (m_token.stop_requested()) return false;
      if (r < 0 || p[0].revents != 0) return true;  // a poll error is left for the read to report
    }
  }

 private:
  struct Signal {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      if (fd >= 0) (void)!::write(fd, &one, sizeof one);
    }
  };
  std::stop_token m_token;
  UniqueFd m_fd;                          // closed after the callback below is gone
  std::stop_callback<Signal> m_callback;  // may run on the thread that requests the stop
};

}  // namespace pelmor
