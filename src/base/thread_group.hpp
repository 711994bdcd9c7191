#pragma once
// Owner of long-lived background threads (monitors, watchers, readers). Each thread gets a stop
// token; shutdown() asks every thread to stop and joins them all, so nothing outlives its owner.
// Finished threads are reaped when the next one starts, so the list holds only live ones.
// Any thread may start work; a body must not call shutdown() of its own group.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace pelmor {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { shutdown(); }

  // Runs `body(stop_token)` on a thread of its own. False (and nothing runs) once shutdown began.
  bool start(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return false;
    reap_finished_locked();
    auto slot = std::make_shared<Slot>();
    auto& entry = m_threads.emplace_back();
    entry.slot = slot;
    entry.thread = std::jthread([slot, body = std::move(body)](std::stop_token st) mutable {
      body(st);
      std::lock_guard done_lock(slot->mutex);
      slot->done = true;
    });
    return true;
  }

  // Asks every thread to stop and waits for all of them. Idempotent.
  void shutdown() {
    std::list<Entry> threads;
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      threads.swap(m_threads);
    }
    for (auto& e : threads) e.thread.request_stop();
    for (auto& e : threads) {
      if (e.thread.joinable()) e.thread.join();
    }
  }

  bool stopping() const {
    std::lock_guard lock(m_mutex);
    return m_stopping;
  }

  std::size_t live_count() {
    std::lock_guard lock(m_mutex);
    reap_finished_locked();
    return m_threads.size();
  }

 private:
  struct Slot {
    std::mutex mutex;
    bool done = false;
  };
  struct Entry {
    std::shared_ptr<Slot> slot;
    std::jthread thread;
  };

  void reap_finished_locked() {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      bool done;
      {
        std::lock_guard l(it->slot->mutex);
        done = it->slot->done;
      }
      if (done) {
        it->thread.join();  // already past its body: returns at once
        it = m_threads.erase(it);
      } else {
        ++it;
      }
    }
  }

  mutable std::mutex m_mutex;
  bool m_stopping = false;
  std::list<Entry> m_threads;
};

}  // namespace pelmor
