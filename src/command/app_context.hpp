#pragma once
// The application handle: what a command handler may reach besides its arguments.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "base/directory.hpp"
#include "base/thread_group.hpp"
#include "command/event_sink.hpp"
#include "command/state_registry.hpp"

namespace pelmor {

// Registered by the set-up hook: true in kiosk mode.
struct AppMode {
  static constexpr const char* STATE_NAME = "AppMode";
  bool kiosk = false;
};

class AppContext {
 public:
  AppContext(bool kiosk, std::shared_ptr<EventSink> events, std::size_t pool_threads = 8);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  bool kiosk() const { return m_kiosk; }
  StateRegistry& states() { return m_states; }
  const StateRegistry& states() const { return m_states; }

  // Any thread. A listed event (command/events.hpp) with its payload type: the only way to send one;
  // its texts leave masked (EventSink).
  template <class Event, class V>
  void send(const Event& event, const V& payload) {
    m_events->send(event, payload);
  }
  void send_lines(const events::Route<std::string>& event, std::span<const std::string> lines) {
    m_events->send_lines(event, lines);
  }
  void send_lines(const events::Route<std::string>& event, std::string_view prefix,
                  std::span<const std::string> texts) {
    m_events->send_lines(event, prefix, texts);
  }
  void send_lines(const events::Route<std::string>& event, std::string_view prefix,
                  std::span<const std::string_view> texts) {
    m_events->send_lines(event, prefix, texts);
  }
  void send_lines(const events::Route<std::string>& event, std::string_view prefix,
                  std::span<const std::string_view> texts, EventSink::MaskedWhenRead read) {
    m_events->send_lines(event, prefix, texts, read);
  }
  EventSink& events() { return *m_events; }

  // The per-user application data folder ($XDG_DATA_HOME/<identifier>); nullopt when it cannot be named.
  std::optional<std::filesystem::path> app_data_dir() const;

  // This application's base folder, where the project root is looked for first: named by the set-up
  // hook and again by a completed runtime setup; none before. Passed to the path functions.
  directory::BaseDir& base_dir() { return m_base_dir; }
  const directory::BaseDir& base_dir() const { return m_base_dir; }

  // Runs work on the async runtime's pool (command tasks, monitors, background steps). Work posted
  // after shutdown began is dropped without running.
  template <class F>
  void spawn(F&& work) {
    asio::post(m_pool, std::forward<F>(work));
  }
  asio::thread_pool& pool() { return m_pool; }

  // Long-lived background threads (monitors, watchers, readers); joined at shutdown. A thread may
  // hold this context: shutdown() joins them all before anything of the context goes.
  ThreadGroup& threads() { return m_threads; }

  // Ends background work, in this order: pool work not yet started dropped, stop asked of every
  // thread (new ones refused), running pool work waited for, then every thread joined. The states are
  // left in place (they go with the context). Once; later calls do nothing. Not from a pool task
  // or a thread of the context. The destructor calls it.
  void shutdown();

 private:
  bool m_kiosk;
  std::atomic<bool> m_shut_down{false};
  std::shared_ptr<EventSink> m_events;
  directory::BaseDir m_base_dir;
  // Destroyed bottom to top, after shutdown(): threads and pool go before the states they use.
  StateRegistry m_states;
  asio::thread_pool m_pool;
  ThreadGroup m_threads;
};

}  // namespace pelmor
