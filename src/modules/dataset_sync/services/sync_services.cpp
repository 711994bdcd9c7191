/*
 * Holds the settings and the lock-guarded records that delivery runs share: the ids being
 * uploaded, and how long to hold back after failed registrations. Each record has its own mutex,
 * and callbacks given to the claims run while that mutex is held.
 */
#include "modules/dataset_sync/services/sync_services.hpp"

#include <algorithm>

#include "base/env.hpp"
#include "base/text.hpp"

namespace pelmor::dataset_sync {

SyncSettings SyncSettings::from_environment() {
  SyncSettings s;
  if (auto domain = env_text("PELMOR_DATASET_SYNC_TRUSTED_DOMAIN")) {
    std::string d = trim_unicode(*domain);
    if (!d.empty()) s.trusted_domain = d;
  }
  if (auto ca = env_text("PELMOR_DATASET_SYNC_CA_FILE")) {
    std::string c = trim_unicode(*ca);
    if (!c.empty()) s.ca_file = c;
  }
  return s;
}

Result<bool> LiveClaims::claim(const std::string& id, const std::function<Result<std::uint64_t>()>& claim) {
  std::lock_guard lock(m_mutex);
  // On an error or zero changed rows the id is not recorded. The callback must not call back into
  // this object, because the mutex is not recursive.
  auto changed = PELMOR_TRY(claim());
  if (changed == 0) return false;
  m_ids.insert(id);
  return true;
}

void LiveClaims::release(const std::string& id) {
  std::lock_guard lock(m_mutex);
  m_ids.erase(id);
}

Result<std::uint64_t> LiveClaims::recover(
    const std::function<Result<std::uint64_t>(const std::vector<std::string>&)>& recover) {
  std::lock_guard lock(m_mutex);
  return recover(std::vector<std::string>(m_ids.begin(), m_ids.end()));
}

std::optional<std::string> ServiceReach::holding_back(const UtcTime& now) const {
  std::lock_guard lock(m_mutex);
  if (m_failures == 0 || now >= m_until) return std::nullopt;
  return m_cause;
}

void ServiceReach::failed(const UtcTime& now, std::string cause) {
  std::lock_guard lock(m_mutex);
  m_failures = std::min(m_failures + 1, 5);
  m_until = now;
  // One failure waits 30 s, three wait 30 << 2 = 120 s, and five or more wait 480 s.
  m_until.seconds += std::int64_t{30} << (m_failures - 1);
  m_cause = std::move(cause);
}

void ServiceReach::reached() {
  std::lock_guard lock(m_mutex);
  m_failures = 0;
  m_cause.clear();
}

std::size_t LiveClaims::size() const {
  std::lock_guard lock(m_mutex);
  return m_ids.size();
}

}  // namespace pelmor::dataset_sync
