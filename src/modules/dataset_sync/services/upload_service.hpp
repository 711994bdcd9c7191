#pragma once
// The dataset-metadata upload queue and its delivery: the installation identity, the queue of
// canonical documents in `dataset_metadata_upload`, the dataset-sync service client (registration,
// presigned addresses), delivery runs with claiming, retries and back-off, and the desktop start-up
// task. Every function blocks its caller (a pool task or a thread of the context) and holds no lock
// across the network; statements run on the one database connection.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "database/connection.hpp"
#include "modules/dataset_sync/services/upload_url.hpp"
#include "records/dataset_sync.hpp"
#include "services/http/http_client.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::dataset_sync {

inline constexpr std::string_view DEFAULT_TRUSTED_STORAGE_DOMAIN = PELMOR_TRUSTED_STORAGE_DOMAIN;

inline constexpr std::uint64_t BACKGROUND_LIMIT = 20;
inline constexpr std::string_view INTERRUPTED_TEXT = "Upload interrupted by application shutdown";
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

// The feature's shared state: the HTTP transport, the settings, the live claims and the clock of the
// delivery (what is due, when a failed row is tried again; tests give one they move forward).
class DatasetSyncServices {
 public:
  static constexpr const char* STATE_NAME = "DatasetSyncServices";
  using Clock = std::function<UtcTime()>;
  DatasetSyncServices(std::shared_ptr<http::HttpClient> http, SyncSettings settings, Clock clock = utc_now)
      : m_http(std::move(http)), m_settings(std::move(settings)), m_clock(std::move(clock)) {}
  const std::shared_ptr<http::HttpClient>& http() const { return m_http; }
  const SyncSettings& settings() const { return m_settings; }
  LiveClaims& claims() { return m_claims; }
  UtcTime now() const { return m_clock(); }

 private:
  std::shared_ptr<http::HttpClient> m_http;
  SyncSettings m_settings;
  LiveClaims m_claims;
  Clock m_clock;
};

// --- queue ---

// "Custom Error: installation identity is missing" when the row is absent.
Result<records::DatasetSyncIdentity> load_installation_identity(db::Connection& conn);
// The object-key segment of an id, or "{} cannot be empty" / "{} is too long" /
// "{} cannot be a relative path segment".
Result<std::string> validate_sync_path_segment(std::string_view id, std::string_view field);
Result<records::QueuedDatasetMetadata> queue_dataset_metadata_upload(db::Connection& conn, const std::string& robot_id,
                                                                     const std::string& dataset_id,
                                                                     const nlohmann::json& metadata);

// --- service client ---

// PELMOR_DATASET_SYNC_API_BASE_URL (trimmed, trailing "/" removed), else the desktop settings'
// GraphQL address less its trailing "/" and a final "/v1/graphql".
Result<std::string> dataset_sync_api_base_url();
// The GraphQL address tail rule alone, for the settings fallback.
std::string base_url_from_graphql(std::string graphql);

// One run's client: the transport with one total time-out, no redirects, and the run's stop.
struct SyncClient {
  std::shared_ptr<http::HttpClient> http;
  std::chrono::milliseconds timeout{60'000};
  std::filesystem::path ca_file;
  std::string trusted_domain;
  std::shared_ptr<std::atomic<bool>> cancel;
  http::Request request(std::string method, std::string url) const;
};
// "Failed to initialize dataset sync client: {}"
Result<SyncClient> build_dataset_sync_client(const DatasetSyncServices& services, std::chrono::milliseconds timeout);
// The installation token (a secret: kept in memory by the caller, never printed).
Result<std::string> register_installation(const SyncClient& client, const std::string& base_url,
                                          const std::string& installation_id);
// The trust test on its own (the delivery uses check_upload_url, which also gives the parsed form).
Result<void> validate_upload_url(std::string_view url, std::string_view trusted_domain);

// --- delivery ---

std::int64_t retry_delay_seconds(std::int64_t attempt_count);
// `text` cut to its first `max_chars` Unicode characters.
std::string cut_chars(std::string_view text, std::size_t max_chars);

struct DueRow {
  std::string id, installation_id, robot_id, dataset_id, payload_json, payload_sha256;
};
struct UploadedObject {
  std::string object_key;
  std::optional<std::string> etag;
};
Result<UploadedObject> upload_metadata_row(const SyncClient& client, const std::string& base_url,
                                           const std::string& token, const DueRow& row);
// The next attempt is due the back-off delay after `now`.
Result<void> record_metadata_upload_failure(db::Connection& conn, const std::string& id, std::int64_t attempt_count,
                                            std::string_view error, UtcTime now);

// One delivery run over at most `limit` (bounded to 1..100) due rows. A stop request ends the run
// with STOPPED_TEXT and leaves the row in hand "uploading" for the next start's recovery.
Result<records::TransmitSummary> transmit_queued_metadata_uploads(DatasetSyncServices& services, db::Connection& conn,
                                                                  std::uint64_t limit,
                                                                  const std::stop_token& stop = {});

// --- start-up ---

Result<void> register_installation_on_startup(DatasetSyncServices& services, db::Connection& conn,
                                              const std::stop_token& stop = {});
Result<records::TransmitSummary> retry_queued_metadata_on_startup(DatasetSyncServices& services, db::Connection& conn,
                                                                  const std::stop_token& stop = {});
// The whole task: registration, recovery of interrupted rows, one pass of 20; lines on stdout/stderr.
void run_dataset_sync_startup(DatasetSyncServices& services, db::Connection& conn, const std::stop_token& stop = {});

// Background work on the context's threads (joined at shutdown; a stop ends the HTTP in flight).
// False when the context is shutting down or the feature is not registered.
bool start_dataset_sync_startup(AppContext& app, std::shared_ptr<db::Connection> conn);
// One background pass of 20; a failed run prints "Dataset metadata remains queued: {}".
bool start_background_delivery(AppContext& app, std::shared_ptr<db::Connection> conn);

}  // namespace pelmor::dataset_sync
