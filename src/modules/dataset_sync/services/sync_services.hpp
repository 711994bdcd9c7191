#pragma once
// The dataset sync's shared state: what it may trust (the settings), the rows in flight (the live
// claims), the HTTP transport and the delivery's clock; and the fixed texts and limits of its runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.hpp"
#include "base/result.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::dataset_sync {

inline constexpr std::string_view DEFAULT_TRUSTED_STORAGE_DOMAIN = PELMOR_TRUSTED_STORAGE_DOMAIN;

inline constexpr std::uint64_t BACKGROUND_LIMIT = 20;
inline constexpr std::string_view STOPPED_TEXT = "Dataset metadata delivery stopped by application shutdown";

// What the sync may trust. The defaults are the production ones; tests (and a private deployment)
// change them through the constructor or the PELMOR_DATASET_SYNC_* variables. https is always
// required for the storage address and TLS is always verified.
struct SyncSettings {
  std::string trusted_domain{DEFAULT_TRUSTED_STORAGE_DOMAIN};
  std::filesystem::path ca_file;  // empty: the system trust store
  std::chrono::milliseconds startup_timeout{30'000};
  std::chrono::milliseconds delivery_timeout{60'000};
  // PELMOR_DATASET_SYNC_TRUSTED_DOMAIN and PELMOR_DATASET_SYNC_CA_FILE over the defaults.
  static SyncSettings from_environment();
};

// The rows that delivery runs of this process are uploading right now. A claim and its entry are
// made under one lock, and the start-up recovery reads the set under the same lock, so the recovery
// never hands a live upload back to the queue (which would upload it twice).
class LiveClaims {
 public:
  // Runs `claim` (the conditional UPDATE) under the lock; on one changed row the id is recorded.
  Result<bool> claim(const std::string& id, const std::function<Result<std::uint64_t>()>& claim);
  void release(const std::string& id);
  // Runs `recover` with the ids in flight, under the lock.
  Result<std::uint64_t> recover(const std::function<Result<std::uint64_t>(const std::vector<std::string>&)>& recover);
  std::size_t size() const;

 private:
  mutable std::mutex m_mutex;
  std::set<std::string> m_ids;
};

// What delivery runs learned of the sync service: after a run could not register, the passes that
// queuing starts hold back for a while (30 s, doubled per failure in a row up to 8 min) instead of
// reading the queue only to fail at the registration again. A registration that succeeds, from any
// run, ends it. The start-up pass and the on-demand command always try.
class ServiceReach {
 public:
  // The registration's error while passes hold back at `now`, else nothing.
  std::optional<std::string> holding_back(const UtcTime& now) const;
  void failed(const UtcTime& now, std::string cause);
  void reached();

 private:
  mutable std::mutex m_mutex;
  int m_failures = 0;
  UtcTime m_until;
  std::string m_cause;
};

// The feature's shared state: the HTTP transport, the settings, the live claims, what is known of
// the service's reach, and the clock of the delivery (what is due, when a failed row is tried
// again; tests give one they move forward).
class DatasetSyncServices {
 public:
  static constexpr const char* STATE_NAME = "DatasetSyncServices";
  using Clock = std::function<UtcTime()>;
  DatasetSyncServices(std::shared_ptr<http::HttpClient> http, SyncSettings settings, Clock clock = utc_now)
      : m_http(std::move(http)), m_settings(std::move(settings)), m_clock(std::move(clock)) {}
  const std::shared_ptr<http::HttpClient>& http() const { return m_http; }
  const SyncSettings& settings() const { return m_settings; }
  LiveClaims& claims() { return m_claims; }
  ServiceReach& reach() { return m_reach; }
  UtcTime now() const { return m_clock(); }

 private:
  std::shared_ptr<http::HttpClient> m_http;
  SyncSettings m_settings;
  LiveClaims m_claims;
  ServiceReach m_reach;
  Clock m_clock;
};

}  // namespace pelmor::dataset_sync
