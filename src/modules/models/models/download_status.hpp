#pragma once
// The records of the model library: the one download status the pages read, and the counts of a
// cache sync.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "records/status_views.hpp"

namespace pelmor::models {

struct ModelDownloadStatus {
  bool running = false;
  std::optional<std::string> repo_id;
  std::optional<std::string> model_name;
  std::string status = "idle";
  std::optional<std::uint8_t> progress;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> speed_bps;
  std::uint64_t stall_seconds = 0;
  std::optional<std::string> current_file;
  std::optional<std::uint64_t> current_file_bytes;
  std::optional<std::uint64_t> current_file_total_bytes;
  std::optional<std::string> message;
  std::optional<std::string> error;
  bool cancel_requested = false;
  std::int64_t updated_at_epoch_ms = 0;
  static constexpr std::string_view RECORD_NAME = "ModelDownloadStatus";
  static constexpr auto fields() {
    using R = ModelDownloadStatus;
    return std::tuple{records::field("running", &R::running),
                      records::field("repoId", &R::repo_id),
                      records::field("modelName", &R::model_name),
                      records::field("status", &R::status),
                      records::field("progress", &R::progress),
                      records::field("downloadedBytes", &R::downloaded_bytes),
                      records::field("totalBytes", &R::total_bytes),
                      records::field("speedBps", &R::speed_bps),
                      records::field("stallSeconds", &R::stall_seconds),
                      records::field("currentFile", &R::current_file),
                      records::field("currentFileBytes", &R::current_file_bytes),
                      records::field("currentFileTotalBytes", &R::current_file_total_bytes),
                      records::field("message", &R::message),
                      records::field("error", &R::error),
                      records::field("cancelRequested", &R::cancel_requested),
                      records::field("updatedAtEpochMs", &R::updated_at_epoch_ms)};
  }
  bool operator==(const ModelDownloadStatus&) const = default;
};

// Milliseconds since the epoch, UTC, remainder dropped.
std::int64_t epoch_ms_now();

// Idle record stamped now.
ModelDownloadStatus model_download_status_idle();

// The sixteen keys in declared order; absent values as null.
Json encode(const ModelDownloadStatus& s);

// The counts of a cache sync: the interface record.
using records::ModelSyncResult;
Json encode(const ModelSyncResult& r);

}  // namespace pelmor::models
