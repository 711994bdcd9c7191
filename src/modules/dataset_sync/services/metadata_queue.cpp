/*
 * Turns dataset metadata into one canonical JSON document and stores it as a row for later upload.
 * Queueing loads the installation identity, maps both ids to key segments, hashes the canonical
 * text and tries an insert; when no row is added, the stored row is read back and returned as a
 * duplicate. The hash ties these steps together: it names the object key and is what the read-back
 * searches by, so equal content for one installation, robot and dataset leads to the same row.
 */
#include "modules/dataset_sync/services/metadata_queue.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/date_time.hpp"
#include "base/text.hpp"
#include "database/sql.hpp"
#include "database/uuid.hpp"
#include "modules/dataset_sync/services/canonical_json.hpp"

namespace pelmor::dataset_sync {

namespace {

using db::SqlValue;

// The buffer fits the largest digest OpenSSL knows; SHA-256 fills 32 bytes of it, which gives 64
// lowercase characters. The high half of a byte is written first, so 0xAF becomes "af".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xf]);
  }
  return out;
}

// An absent value is bound as monostate, which keeps it distinct from an empty string.
SqlValue opt_value(const std::optional<std::string>& v) {
  if (!v) return std::monostate{};
  return *v;
}

}  // namespace

// A missing row is an error here; no identity is created. created_at is parsed and written back as
// text, so an unreadable time fails the whole load.
Result<records::DatasetSyncIdentity> load_installation_identity(db::Connection& conn) {
  return conn.run([](SQLite::Database& d) -> Result<records::DatasetSyncIdentity> {
    auto rows = db::query_rows<records::DatasetSyncIdentity>(
        d, "SELECT installation_id, customer_id, created_at FROM installation_identity WHERE singleton_key = 1", {},
        [](const db::RowReader& r) -> Result<records::DatasetSyncIdentity> {
          auto created = PELMOR_TRY(r.time("", "created_at"));
          auto id = PELMOR_TRY(r.text("", "installation_id"));
          auto customer = PELMOR_TRY(r.opt_text("", "customer_id"));
          return records::DatasetSyncIdentity{std::move(id), std::move(customer), to_stored_text(created)};
        });
    PELMOR_TRY_VOID(rows);
    if (rows->empty()) return std::unexpected(std::string("Custom Error: installation identity is missing"));
    return std::move(rows->front());
  });
}

// Bytes outside letters, digits, '-', '.' and '_' become '~' and two hex digits: "my robot/1"
// gives "my~20robot~2F1". '~' is itself escaped, as "~7E", so two different trimmed ids cannot
// give the same segment.
Result<std::string> validate_sync_path_segment(std::string_view id, std::string_view field) {
  const std::string trimmed = trim_unicode(id);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} cannot be empty", field));
  // The limit counts bytes before the mapping; a segment can grow to three times that, 768 bytes.
  if (trimmed.size() > 256) return std::unexpected(fmt::format("{} is too long", field));
  std::string mapped;
  // The byte must be unsigned: as a negative char, a UTF-8 byte above 0x7F would not format as two
  // hex digits.
  for (unsigned char c : trimmed) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (plain) {
      mapped.push_back(static_cast<char>(c));
    } else {
      mapped += fmt::format("~{:02X}", c);
    }
  }
  // Dots pass the mapping unchanged, so these two names have to be refused here; "..." is
  // accepted.
  if (mapped == "." || mapped == "..")
    return std::unexpected(fmt::format("{} cannot be a relative path segment", field));
  return mapped;
}

Result<records::QueuedDatasetMetadata> queue_dataset_metadata_upload(db::Connection& conn, const std::string& robot_id,
                                                                     const std::string& dataset_id,
                                                                     const nlohmann::json& metadata) {
  auto identity = load_installation_identity(conn);
  if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
  // The segments serve the object key only. The payload and the row keep the ids as passed, so
  // "r1" and " r1 " share a segment but give different payloads and hashes.
  const auto robot_segment = PELMOR_TRY(validate_sync_path_segment(robot_id, "robotId"));
  const auto dataset_segment = PELMOR_TRY(validate_sync_path_segment(dataset_id, "datasetId"));

  nlohmann::json payload = nlohmann::json::object();
  payload["schemaVersion"] = 1;
  payload["installationId"] = identity->installationId;
  payload["customerId"] = identity->customerId ? nlohmann::json(*identity->customerId) : nlohmann::json(nullptr);
  payload["robotId"] = robot_id;
  payload["datasetId"] = dataset_id;
  payload["metadata"] = metadata;
  // The hash depends on every byte, so the text must be canonical for equal metadata to be
  // recognised. The same string is hashed and stored; serializing it again for the row could break
  // that match.
  auto payload_json = canonical_json(payload);
  if (!payload_json)
    return std::unexpected(fmt::format("Failed to serialize dataset metadata: {}", payload_json.error()));
  const std::string sha = sha256_hex(*payload_json);
  const std::string object_key =
      fmt::format("{}/{}/{}/metadata/{}.json", identity->installationId, robot_segment, dataset_segment, sha);
  const std::string id = db::new_uuid_v7();
  const UtcTime now = utc_now();

  // A row that conflicts with a stored one is skipped and counts 0 changes instead of failing, so
  // the insert itself detects the duplicate and no earlier lookup is needed.
  auto inserted = db::execute(
      conn,
      "INSERT OR IGNORE INTO dataset_metadata_upload (id, installation_id, customer_id, robot_id, dataset_id, "
      "object_key, payload_sha256, payload_json, state, attempt_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
      "?, ?, ?, 'queued', 0, ?, ?)",
      {id, identity->installationId, opt_value(identity->customerId), robot_id, dataset_id, object_key, sha,
       *payload_json, now, now});
  if (!inserted) return std::unexpected(fmt::format("Failed to queue dataset metadata: {}", inserted.error()));
  if (*inserted == 1)
    return records::QueuedDatasetMetadata{
        .id = id, .objectKey = object_key, .payloadSha256 = sha, .state = "queued", .duplicate = false};

  // Each column keeps its own read error until the fields are unpacked below, where the first bad
  // one ends the call.
  struct Stored {
    Result<std::string> id, object_key, state;
  };
  // The lookup goes by content, since the id generated above was not stored.
  auto rows = conn.run([&](SQLite::Database& d) -> Result<std::vector<Stored>> {
    return db::query_rows<Stored>(
        d,
        "SELECT id, object_key, state FROM dataset_metadata_upload WHERE installation_id = ? AND robot_id = ? AND "
        "dataset_id = ? AND payload_sha256 = ?",
        {identity->installationId, robot_id, dataset_id, sha}, [](const db::RowReader& r) -> Result<Stored> {
          return Stored{r.text("", "id"), r.text("", "object_key"), r.text("", "state")};
        });
  });
  if (!rows) return std::unexpected(fmt::format("Failed to load queued dataset metadata: {}", rows.error()));
  if (rows->empty()) return std::unexpected(std::string("Queued dataset metadata could not be found"));
  auto& stored = rows->front();
  auto stored_id = PELMOR_TRY(std::move(stored.id));
  auto stored_key = PELMOR_TRY(std::move(stored.object_key));
  auto stored_state = PELMOR_TRY(std::move(stored.state));
  // The state is the stored row's and need not be "queued". Queueing a duplicate changes nothing
  // in that row, neither its state nor its attempt count.
  return records::QueuedDatasetMetadata{.id = std::move(stored_id),
                                        .objectKey = std::move(stored_key),
                                        .payloadSha256 = sha,
                                        .state = std::move(stored_state),
                                        .duplicate = true};
}

}  // namespace pelmor::dataset_sync
