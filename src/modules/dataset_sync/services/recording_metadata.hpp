#pragma once
// From a finished recording to a queued metadata document: the dataset's info file, read only when
// it is a regular file inside the module's dataset root and at most 1 MiB, and the hand-off that the
// recording runs call when a recording ends (discover, match by name, read, queue, deliver).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/connection.hpp"
#include "services/hand_offs/hand_offs.hpp"

namespace pelmor::dataset_sync {

inline constexpr std::uintmax_t METADATA_LIMIT = std::uintmax_t{1024} * 1024;

Result<nlohmann::json> read_completed_dataset_metadata(const std::string& root, const std::string& info_path);

// The document queued for a finished recording, and the row's object key.
Result<std::string> queue_completed_recording(const directory::BaseDir& base, db::Connection& conn,
                                              const std::string& robot_id, const std::string& repo_id);

// The recording runs' hand-off to this feature's queue and delivery, the shared state it registers.
class DatasetSyncServices;
std::shared_ptr<hand_offs::CompletedRecordingSync> recording_hand_off(
    const std::shared_ptr<DatasetSyncServices>& services);

}  // namespace pelmor::dataset_sync
