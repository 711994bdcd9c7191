#include "modules/models/models/download_status.hpp"

#include <chrono>

namespace pelmor::models {

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<unsigned>(*v);
  } else {
    return *v;
  }
}

}  // namespace

std::int64_t epoch_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ModelDownloadStatus model_download_status_idle() {
  ModelDownloadStatus s;
  s.updated_at_epoch_ms = epoch_ms_now();
  return s;
}

Json to_json(const ModelDownloadStatus& s) {
  Json j = Json::object();
  j["running"] = s.running;
  j["repoId"] = or_null(s.repo_id);
  j["modelName"] = or_null(s.model_name);
  j["status"] = s.status;
  j["progress"] = or_null(s.progress);
  j["downloadedBytes"] = or_null(s.downloaded_bytes);
  j["totalBytes"] = or_null(s.total_bytes);
  j["speedBps"] = or_null(s.speed_bps);
  j["stallSeconds"] = s.stall_seconds;
  j["currentFile"] = or_null(s.current_file);
  j["currentFileBytes"] = or_null(s.current_file_bytes);
  j["currentFileTotalBytes"] = or_null(s.current_file_total_bytes);
  j["message"] = or_null(s.message);
  j["error"] = or_null(s.error);
  j["cancelRequested"] = s.cancel_requested;
  j["updatedAtEpochMs"] = s.updated_at_epoch_ms;
  return j;
}

Json to_json(const ModelSyncResult& r) { return records::to_tree(r); }

}  // namespace pelmor::models
