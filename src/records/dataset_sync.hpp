/*
 * Holds the messages of the dataset sync and the small functions that turn requests into text and
 * replies into records. An installation registers and gets a token, then asks for an upload
 * address by describing one payload, and the reply names the address, the object key and the
 * headers to send. The remaining records report identity, queue entries and totals. As elsewhere,
 * fields() ties each text key to its member, and the serialize and parse helpers go through the
 * generic record functions.
 */
#pragma once
// Dataset-sync service bodies (snake_case) and the sync commands' answers (camelCase).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::records {

// The id is the whole request; PresignUploadRequest carries an installation_id again beside the
// robot and dataset ids.
struct InstallationRegistrationRequest {
  std::string installation_id;
  static constexpr std::string_view RECORD_NAME = "InstallationRegistrationRequest";
  static constexpr auto fields() {
    return std::tuple{field("installation_id", &InstallationRegistrationRequest::installation_id)};
  }
  bool operator==(const InstallationRegistrationRequest&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(InstallationRegistrationRequest);

// The bearer token is a secret of one run: keep it in memory, never log it.
struct InstallationRegistrationResponse {
  std::string installation_token;
  static constexpr std::string_view RECORD_NAME = "InstallationRegistrationResponse";
  static constexpr auto fields() {
    return std::tuple{field("installation_token", &InstallationRegistrationResponse::installation_token)};
  }
  bool operator==(const InstallationRegistrationResponse&) const = default;
};
PELMOR_RECORD_EXTERN(InstallationRegistrationResponse);

// Describes one payload before it is sent. Length and hash must be taken from the very bytes that
// will be uploaded, so the text must not be serialized anew in between.
struct PresignUploadRequest {
  std::string installation_id;
  std::string robot_id;
  std::string dataset_id;
  // This default and the JSON content type below belong together; a request for another kind of
  // payload has to set both.
  std::string kind = "metadata";
  // Absent by default, which stays distinct from an empty path.
  std::optional<std::string> relative_path;
  std::string content_type = "application/json";
  // Counts bytes, not characters: the text "é" counts as 2 in UTF-8.
  std::uint64_t content_length = 0;  // bytes of the stored UTF-8 text
  std::string sha256;
  static constexpr std::string_view RECORD_NAME = "PresignUploadRequest";
  static constexpr auto fields() {
    using R = PresignUploadRequest;
    return std::tuple{field("installation_id", &R::installation_id), field("robot_id", &R::robot_id),
                      field("dataset_id", &R::dataset_id),           field("kind", &R::kind),
                      field("relative_path", &R::relative_path),     field("content_type", &R::content_type),
                      field("content_length", &R::content_length),   field("sha256", &R::sha256)};
  }
  bool operator==(const PresignUploadRequest&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(PresignUploadRequest);

// Checked by the sync before use: HTTPS on the trusted store, headers content-type/content-length only.
struct PresignedUpload {
  std::string upload_url;
  std::string object_key;
  // A map, so the headers are walked in sorted name order, not in the order of the reply. Names
  // are compared case-sensitively.
  std::map<std::string, std::string> required_headers;  // a repeated name keeps the later value
  static constexpr std::string_view RECORD_NAME = "PresignedUpload";
  static constexpr auto fields() {
    return std::tuple{field("upload_url", &PresignedUpload::upload_url),
                      field("object_key", &PresignedUpload::object_key),
                      field("required_headers", &PresignedUpload::required_headers)};
  }
  bool operator==(const PresignedUpload&) const = default;
};
PELMOR_RECORD_EXTERN(PresignedUpload);

// The customer id is the one optional member; the creation time stays text, so it is passed on
// without a parse that could fail or reformat it.
struct DatasetSyncIdentity {
  std::string installationId;
  std::optional<std::string> customerId;
  std::string createdAt;  // the stored text as is
  static constexpr std::string_view RECORD_NAME = "DatasetSyncIdentity";
  static constexpr auto fields() {
    return std::tuple{field("installationId", &DatasetSyncIdentity::installationId),
                      field("customerId", &DatasetSyncIdentity::customerId),
                      field("createdAt", &DatasetSyncIdentity::createdAt)};
  }
  bool operator==(const DatasetSyncIdentity&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(DatasetSyncIdentity);

// One queue entry as reported to the caller; the payload hash is carried beside the object key,
// and duplicate is false unless set.
struct QueuedDatasetMetadata {
  std::string id;
  std::string objectKey;
  std::string payloadSha256;
  std::string state;
  bool duplicate = false;
  static constexpr std::string_view RECORD_NAME = "QueuedDatasetMetadata";
  static constexpr auto fields() {
    using R = QueuedDatasetMetadata;
    return std::tuple{field("id", &R::id), field("objectKey", &R::objectKey), field("payloadSha256", &R::payloadSha256),
                      field("state", &R::state), field("duplicate", &R::duplicate)};
  }
  bool operator==(const QueuedDatasetMetadata&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(QueuedDatasetMetadata);

// The counts start at zero, so an empty run needs no special case. The struct ties them together
// in no way; the code that fills it keeps them consistent.
struct TransmitSummary {
  std::uint64_t attempted = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  static constexpr std::string_view RECORD_NAME = "TransmitSummary";
  static constexpr auto fields() {
    return std::tuple{field("attempted", &TransmitSummary::attempted), field("completed", &TransmitSummary::completed),
                      field("failed", &TransmitSummary::failed)};
  }
  bool operator==(const TransmitSummary&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(TransmitSummary);

// These four wrappers fix the record type for each message, so callers need not name a template
// argument.
inline std::string serialize_installation_registration_request(const InstallationRegistrationRequest& r) {
  return to_compact_text(r);
}
// Failure comes back in the Result rather than as a record with an empty token, so check it before
// using the token.
inline Result<InstallationRegistrationResponse> de_installation_registration_response(std::string_view body) {
  return parse_text<InstallationRegistrationResponse>(body);
}
inline std::string serialize_presign_upload_request(const PresignUploadRequest& r) { return to_compact_text(r); }
// Parsing checks the shape only; the address and headers still need the checks described at
// PresignedUpload.
inline Result<PresignedUpload> de_presigned_upload(std::string_view body) { return parse_text<PresignedUpload>(body); }

}  // namespace pelmor::records
