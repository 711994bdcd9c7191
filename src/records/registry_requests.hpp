/*
 * Describes three requests as plain structs whose fields() tables drive the reader in record.hpp.
 * An object is matched by key, with unknown keys skipped and repeated ones refused. An array is
 * matched by position, so the order of a tuple is part of the accepted input.
 */
#pragma once
// Owned-robot and dataset-metadata requests (argument `request`). Read only.
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::records {

struct AddOwnedRobotRequest {
  std::string robot_id;
  std::optional<std::string> nickname;  // "" is a nickname; only absent or null is none
  static constexpr std::string_view RECORD_NAME = "AddOwnedRobotRequest";
  static constexpr auto fields() {
    // The nickname may be left out of an object only. The array ["r1"] fails with "invalid length
    // 1, expected struct AddOwnedRobotRequest with 2 elements"; it needs null in second place.
    return std::tuple{field("robot_id", &AddOwnedRobotRequest::robot_id),
                      field("nickname", &AddOwnedRobotRequest::nickname)};
  }
  bool operator==(const AddOwnedRobotRequest&) const = default;
};
PELMOR_RECORD_EXTERN(AddOwnedRobotRequest);

struct UpdateOwnedRobotNicknameRequest {
  std::string id;
  std::string nickname;
  static constexpr std::string_view RECORD_NAME = "UpdateOwnedRobotNicknameRequest";
  static constexpr auto fields() {
    // Both are required, and a null nickname is a type error, not a way to clear it.
    return std::tuple{field("id", &UpdateOwnedRobotNicknameRequest::id),
                      field("nickname", &UpdateOwnedRobotNicknameRequest::nickname)};
  }
  bool operator==(const UpdateOwnedRobotNicknameRequest&) const = default;
};
PELMOR_RECORD_EXTERN(UpdateOwnedRobotNicknameRequest);

struct QueueDatasetMetadataRequest {
  std::string robotId;
  std::string datasetId;
  // Any value, null included; a deep copy with number kinds kept and object keys sorted.
  nlohmann::json metadata;
  static constexpr std::string_view RECORD_NAME = "QueueDatasetMetadataRequest";
  static constexpr auto fields() {
    // The metadata key must be present even though its value may be null, because the member is
    // not a std::optional.
    return std::tuple{field("robotId", &QueueDatasetMetadataRequest::robotId),
                      field("datasetId", &QueueDatasetMetadataRequest::datasetId),
                      field("metadata", &QueueDatasetMetadataRequest::metadata)};
  }
  bool operator==(const QueueDatasetMetadataRequest&) const = default;
};
PELMOR_RECORD_EXTERN(QueueDatasetMetadataRequest);

}  // namespace pelmor::records
