#pragma once
// The dataset-sync service client: the service address, one run's client, the installation's
// registration, and the upload of one document (a presigned address from the service, then the
// object storage). Blocking; no lock held across the network.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "modules/dataset_sync/services/sync_services.hpp"
#include "modules/dataset_sync/services/upload_url.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::dataset_sync {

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

// `text` cut to its first `max_chars` Unicode characters.
std::string cut_chars(std::string_view text, std::size_t max_chars);

struct DueRow {
  std::string id, installation_id, robot_id, dataset_id, payload_json, payload_sha256;
};
struct UploadedObject {
  std::string object_key;
  std::optional<std::string> etag;
};
// The presigned address from the service, then the document to the object storage.
Result<UploadedObject> upload_metadata_row(const SyncClient& client, const std::string& base_url,
                                           const std::string& token, const DueRow& row);

// The stop of a run reaches the HTTP transfer in flight through the client's cancel flag.
struct StopLink {
  StopLink(const std::stop_token& stop, const std::shared_ptr<std::atomic<bool>>& flag)
      : m_callback(stop, [flag] { flag->store(true); }) {}
  std::stop_callback<std::function<void()>> m_callback;
};

}  // namespace pelmor::dataset_sync
