#include "command/app_context.hpp"

#include "base/directory.hpp"

namespace pelmor {

AppContext::AppContext(bool kiosk, std::shared_ptr<EventSink> events, std::size_t pool_threads)
    : m_kiosk(kiosk), m_events(events ? std::move(events) : std::make_shared<NullEventSink>()), m_pool(pool_threads) {}

AppContext::~AppContext() { shutdown(); }

std::optional<std::filesystem::path> AppContext::app_data_dir() const { return directory::app_data_dir(); }

void AppContext::shutdown() {
  if (m_shut_down.exchange(true)) return;
  // Queued pool work is dropped before anything wakes, so none of it starts late. Then the stop:
  // readers, watchers and monitors unblock, and a task still running cannot start new threads.
  // Then the pool, whose tasks may wait on those threads, then the threads themselves.
  m_pool.stop();
  m_threads.request_stop();
  m_pool.join();
  m_threads.shutdown();
}

}  // namespace pelmor
