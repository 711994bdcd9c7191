#include "command/app_context.hpp"

#include "services/directory/directory.hpp"

namespace pelmor {

AppContext::AppContext(bool kiosk, std::shared_ptr<EventSink> events, std::size_t pool_threads)
    : m_kiosk(kiosk), m_events(events ? std::move(events) : std::make_shared<NullEventSink>()), m_pool(pool_threads) {}

AppContext::~AppContext() {
  m_threads.shutdown();
  join_pool();
}

std::optional<std::filesystem::path> AppContext::app_data_dir() const { return directory::app_data_dir(); }

void AppContext::join_pool() { m_pool.join(); }

}  // namespace pelmor
