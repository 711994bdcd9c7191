#pragma once
// The queue of dataset-metadata documents: the installation identity, and one canonical document per
// robot, dataset and content in `dataset_metadata_upload`. Statements on the one connection.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/connection.hpp"
#include "records/dataset_sync.hpp"

namespace pelmor::dataset_sync {

// "Custom Error: installation identity is missing" when the row is absent.
Result<records::DatasetSyncIdentity> load_installation_identity(db::Connection& conn);
// The object-key segment of an id, or "{} cannot be empty" / "{} is too long" /
// "{} cannot be a relative path segment".
Result<std::string> validate_sync_path_segment(std::string_view id, std::string_view field);
Result<records::QueuedDatasetMetadata> queue_dataset_metadata_upload(db::Connection& conn, const std::string& robot_id,
                                                                     const std::string& dataset_id,
                                                                     const nlohmann::json& metadata);

}  // namespace pelmor::dataset_sync
