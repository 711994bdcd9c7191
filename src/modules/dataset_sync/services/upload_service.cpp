/*
 * Carries dataset metadata from a local queue table to object storage. Queuing builds a canonical
 * document and inserts it under its hash, so the same content is queued once. A delivery run
 * selects due rows, registers for a token, then claims, uploads and records them one by one,
 * moving a row from "queued" to "uploading" to "completed" or "failed"; a failed row comes due
 * again after a growing delay. The live claims tell start-up recovery which "uploading" rows are
 * still being worked on, and a stop request reaches the transfer through the client's cancel flag.
 */
#include "modules/dataset_sync/services/upload_service.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/date_time.hpp"
#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "database/sql.hpp"
#include "database/uuid.hpp"
#include "modules/dataset_sync/services/canonical_json.hpp"
#include "services/environment/environment_settings.hpp"
#include "services/http/status_text.hpp"

namespace pelmor::dataset_sync {

namespace {

namespace fs = std::filesystem;
using db::SqlValue;
using records::TransmitSummary;

constexpr std::uint64_t MAX_LIMIT = 100;
constexpr std::size_t LAST_ERROR_CHARS = 2048;
constexpr std::size_t REGISTRATION_BODY_CHARS = 1024;

std::string sha256_hex(std::string_view bytes) {
  // Sized for the largest digest the library makes; `len` receives the bytes really written, 32
  // for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(len) * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low: the byte 0xa7 gives HEX[10] and HEX[7], "a7". The result is 64
    // lower-case characters.
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xf]);
  }
  return out;
}

// Keeps a missing value distinct from an empty string, which stays a text.
SqlValue opt_value(const std::optional<std::string>& v) {
  if (!v) return std::monostate{};
  return *v;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The built-in service hosts of an unconfigured build lie under reserved names that never resolve;
// such an address is refused before any name look-up leaves the machine.
std::optional<std::string> placeholder_refusal(std::string_view url) {
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // In a bracketed IPv6 host the first colon does not mark the port, so nothing is cut.
  if (!rest.empty() && rest.front() != '[') rest = rest.substr(0, rest.find(':'));
  // Case and trailing dots do not change which host is meant, so `B.Invalid.` must compare equal
  // to `b.invalid`.
  std::string host = ascii_lower(rest);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view reserved : {"example", "invalid", "test"}) {
    // The added dot limits the match to whole labels: `b.example` is refused, `myexample` is not.
    if (host == reserved || host.ends_with(fmt::format(".{}", reserved)))
      return fmt::format("{} is a placeholder address of this build; set PELMOR_DATASET_SYNC_API_BASE_URL",
                         http::redact_url(url));
  }
  return std::nullopt;
}

// One result row read column by column, each kept as its own result so a caller can tell which
// value could not be read.
struct RawDue {
  // The split matters in the delivery loop: an unreadable id or attempt count ends the run, while
  // another unreadable column is recorded as that row's failure and the run goes on.
  db::DbResult<std::string> id, installation_id, robot_id, dataset_id, payload_json, payload_sha256;
  db::DbResult<std::int32_t> attempt_count;
};

// The reader answers in two layers, an outer result for a failed read and an inner optional for
// NULL. Both become errors here, so `**v` is reached only with a real number.
db::DbResult<std::int32_t> required_i32(const db::RowReader& r, std::string_view column) {
  auto v = r.opt_i32("", column);
  if (!v) return std::unexpected(v.error());
  if (!*v)
    return std::unexpected(fmt::format("Type Error: A null value was encountered while decoding \"{}\"", column));
  return **v;
}

db::DbResult<std::vector<RawDue>> select_due(db::Connection& conn, const UtcTime& now, std::uint64_t limit) {
  // Oldest rows come first. A failed row without a next attempt time is due at once; with one it
  // is due from that second on, as the comparison includes equality. Rows in "uploading" or
  // "completed" are not selected.
  static const std::string SQL =
      "SELECT id, installation_id, robot_id, dataset_id, payload_json, payload_sha256, attempt_count FROM "
      "dataset_metadata_upload WHERE state = 'queued' OR (state = 'failed' AND (next_attempt_at IS NULL OR "
      "next_attempt_at <= ?)) ORDER BY created_at ASC LIMIT ?";
  // The cast cannot overflow for the delivery run, which clamps the limit to 100 first.
  const std::vector<SqlValue> values{now, static_cast<std::int64_t>(limit)};
  return conn.run([&](SQLite::Database& d) -> db::DbResult<std::vector<RawDue>> {
    return db::query_rows<RawDue>(d, SQL, values, [](const db::RowReader& r) -> db::DbResult<RawDue> {
      return RawDue{r.text("", "id"),
                    r.text("", "installation_id"),
                    r.text("", "robot_id"),
                    r.text("", "dataset_id"),
                    r.text("", "payload_json"),
                    r.text("", "payload_sha256"),
                    required_i32(r, "attempt_count")};
    });
  });
}

// The stop of a run reaches the HTTP transfer in flight through the client's cancel flag.
struct StopLink {
  // If the stop was requested before this is built, the callback runs inside the constructor and
  // the client starts out cancelled. The lambda holds its own share of the flag, and destroying
  // the link unregisters the callback, so it must live as long as the client's requests.
  StopLink(const std::stop_token& stop, const std::shared_ptr<std::atomic<bool>>& flag)
      : m_callback(stop, [flag] { flag->store(true); }) {}
  std::stop_callback<std::function<void()>> m_callback;
};

void print_line(std::FILE* stream, std::string_view line) { write_console_line(stream, line); }

// The GraphQL address of the desktop environment the settings page shows and saves.
Result<std::string> desktop_graphql_api_url() {
  const fs::path path = PELMOR_TRY(environment::desktop_environment_settings_path());
  auto view = PELMOR_TRY(environment::load_desktop_environment_settings(path));
  return std::move(view.graphqlApiUrl);
}

}  // namespace

// --- settings and live claims ---

SyncSettings SyncSettings::from_environment() {
  SyncSettings s;
  if (auto domain = env_text("PELMOR_DATASET_SYNC_TRUSTED_DOMAIN")) {
    std::string d = trim_unicode(*domain);
    // A blank variable leaves the default in place, so the trusted domain cannot be emptied this
    // way.
    if (!d.empty()) s.trusted_domain = d;
  }
  if (auto ca = env_text("PELMOR_DATASET_SYNC_CA_FILE")) {
    std::string c = trim_unicode(*ca);
    if (!c.empty()) s.ca_file = c;
  }
  return s;
}

// The database update and the set entry form one step under the lock. Otherwise recovery could see
// a row already "uploading" but not yet in the set, and queue it a second time. The callback must
// not use this object, since the mutex is not recursive.
Result<bool> LiveClaims::claim(const std::string& id, const std::function<Result<std::uint64_t>()>& claim) {
  std::lock_guard lock(m_mutex);
  auto changed = PELMOR_TRY(claim());
  if (changed == 0) return false;
  m_ids.insert(id);
  return true;
}

// Releasing an id that is not in the set does nothing.
void LiveClaims::release(const std::string& id) {
  std::lock_guard lock(m_mutex);
  m_ids.erase(id);
}

Result<std::uint64_t> LiveClaims::recover(
    const std::function<Result<std::uint64_t>(const std::vector<std::string>&)>& recover) {
  std::lock_guard lock(m_mutex);
  // The callback gets a copy of the ids but runs with the lock held, so claims and releases wait
  // until it is done.
  return recover(std::vector<std::string>(m_ids.begin(), m_ids.end()));
}

std::size_t LiveClaims::size() const {
  // The count can be out of date as soon as the lock is released.
  std::lock_guard lock(m_mutex);
  return m_ids.size();
}

// --- queue ---

Result<records::DatasetSyncIdentity> load_installation_identity(db::Connection& conn) {
  return conn.run([](SQLite::Database& d) -> db::DbResult<records::DatasetSyncIdentity> {
    auto rows = db::query_rows<records::DatasetSyncIdentity>(
        d, "SELECT installation_id, customer_id, created_at FROM installation_identity WHERE singleton_key = 1", {},
        [](const db::RowReader& r) -> db::DbResult<records::DatasetSyncIdentity> {
          // The stored time is parsed and written out again, so an unreadable `created_at` fails
          // the whole look-up.
          auto created = PELMOR_TRY(r.time("", "created_at"));
          auto id = PELMOR_TRY(r.text("", "installation_id"));
          auto customer = PELMOR_TRY(r.opt_text("", "customer_id"));
          return records::DatasetSyncIdentity{std::move(id), std::move(customer), to_stored_text(created)};
        });
    if (!rows) return std::unexpected(rows.error());
    // A missing row is an error, not an empty identity: neither queuing nor registration can go on
    // without the installation id.
    if (rows->empty()) return std::unexpected(std::string("Custom Error: installation identity is missing"));
    return std::move(rows->front());
  });
}

// Makes an id usable as one part of an object key. Plain characters stay and each other byte
// becomes `~` and two hex digits: "arm 1/é" gives "arm~201~2F~C3~A9". As `~` itself becomes `~7E`,
// two different trimmed ids cannot meet in one segment.
Result<std::string> validate_sync_path_segment(std::string_view id, std::string_view field) {
  const std::string trimmed = trim_unicode(id);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} cannot be empty", field));
  // The limit counts bytes before the mapping; the mapped text can be three times as long, up to
  // 768.
  if (trimmed.size() > 256) return std::unexpected(fmt::format("{} is too long", field));
  std::string mapped;
  // Read as unsigned so that bytes above 0x7F format as two hex digits and not as negative
  // numbers.
  for (unsigned char c : trimmed) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (plain) {
      mapped.push_back(static_cast<char>(c));
    } else {
      mapped += fmt::format("~{:02X}", c);
    }
  }
  // Dots pass through the mapping, so these two path names have to be refused on their own. A
  // segment such as "..." is allowed.
  if (mapped == "." || mapped == "..")
    return std::unexpected(fmt::format("{} cannot be a relative path segment", field));
  return mapped;
}

Result<records::QueuedDatasetMetadata> queue_dataset_metadata_upload(db::Connection& conn, const std::string& robot_id,
                                                                     const std::string& dataset_id,
                                                                     const nlohmann::json& metadata) {
  auto identity = load_installation_identity(conn);
  if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
  const auto robot_segment = PELMOR_TRY(validate_sync_path_segment(robot_id, "robotId"));
  const auto dataset_segment = PELMOR_TRY(validate_sync_path_segment(dataset_id, "datasetId"));

  nlohmann::json payload = nlohmann::json::object();
  payload["schemaVersion"] = 1;
  payload["installationId"] = identity->installationId;
  // The key is written even without a customer, as null, so the document keeps the same set of
  // keys.
  payload["customerId"] = identity->customerId ? nlohmann::json(*identity->customerId) : nlohmann::json(nullptr);
  // The document carries the ids as given; the mapped segments are used only in the object key.
  payload["robotId"] = robot_id;
  payload["datasetId"] = dataset_id;
  payload["metadata"] = metadata;
  // This exact text is hashed, stored and later uploaded. Changing how it is built changes the
  // hash, and content already queued would then be queued again as new.
  auto payload_json = canonical_json(payload);
  if (!payload_json)
    return std::unexpected(fmt::format("Failed to serialize dataset metadata: {}", payload_json.error()));
  const std::string sha = sha256_hex(*payload_json);
  // The hash in the name ties the key to the content: changed metadata gets a new key beside the
  // earlier one.
  const std::string object_key =
      fmt::format("{}/{}/{}/metadata/{}.json", identity->installationId, robot_segment, dataset_segment, sha);
  const std::string id = db::new_uuid_v7();
  const UtcTime now = utc_now();

  // OR IGNORE turns a conflict with an existing row into zero changed rows instead of an error.
  // The new id is then discarded and the row already there is looked up below.
  auto inserted = db::execute(
      conn,
      "INSERT OR IGNORE INTO dataset_metadata_upload (id, installation_id, customer_id, robot_id, dataset_id, "
      "object_key, payload_sha256, payload_json, state, attempt_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
      "?, ?, ?, 'queued', 0, ?, ?)",
      {id, identity->installationId, opt_value(identity->customerId), robot_id, dataset_id, object_key, sha,
       *payload_json, now, now});
  if (!inserted) return std::unexpected(fmt::format("Failed to queue dataset metadata: {}", inserted.error()));
  // The last field tells the caller whether the row existed before: false here, true for a row
  // found below.
  if (*inserted == 1) return records::QueuedDatasetMetadata{id, object_key, sha, "queued", false};

  struct Stored {
    db::DbResult<std::string> id, object_key, state;
  };
  // Found by the installation, robot, dataset and hash, because the id made above was not stored.
  auto rows = conn.run([&](SQLite::Database& d) -> db::DbResult<std::vector<Stored>> {
    return db::query_rows<Stored>(
        d,
        "SELECT id, object_key, state FROM dataset_metadata_upload WHERE installation_id = ? AND robot_id = ? AND "
        "dataset_id = ? AND payload_sha256 = ?",
        {identity->installationId, robot_id, dataset_id, sha}, [](const db::RowReader& r) -> db::DbResult<Stored> {
          return Stored{r.text("", "id"), r.text("", "object_key"), r.text("", "state")};
        });
  });
  if (!rows) return std::unexpected(fmt::format("Failed to load queued dataset metadata: {}", rows.error()));
  // Reached when the insert was ignored and yet no row has these four values.
  if (rows->empty()) return std::unexpected(std::string("Queued dataset metadata could not be found"));
  auto& stored = rows->front();
  auto stored_id = PELMOR_TRY(std::move(stored.id));
  auto stored_key = PELMOR_TRY(std::move(stored.object_key));
  // The state is reported as it stands and not reset: queuing content that was already delivered
  // returns "completed" and starts no second upload.
  auto stored_state = PELMOR_TRY(std::move(stored.state));
  return records::QueuedDatasetMetadata{std::move(stored_id), std::move(stored_key), sha, std::move(stored_state),
                                        true};
}

// --- service client ---

std::string base_url_from_graphql(std::string graphql) {
  while (!graphql.empty() && graphql.back() == '/') graphql.pop_back();
  constexpr std::string_view TAIL = "/v1/graphql";
  // Only an exact ending is removed. `h/v1/graphql` becomes `h`, while an address with another
  // path keeps it. The loop after this removes a slash the cut may have exposed.
  if (graphql.ends_with(TAIL)) graphql.erase(graphql.size() - TAIL.size());
  while (!graphql.empty() && graphql.back() == '/') graphql.pop_back();
  return graphql;
}

Result<std::string> dataset_sync_api_base_url() {
  if (auto value = env_text("PELMOR_DATASET_SYNC_API_BASE_URL")) {
    std::string v = trim_unicode(*value);
    while (!v.empty() && v.back() == '/') v.pop_back();
    // Trailing slashes are gone here because callers append paths that begin with one. If nothing
    // is left, the settings' address is used instead.
    if (!v.empty()) return v;
  }
  auto graphql = PELMOR_TRY(desktop_graphql_api_url());
  return base_url_from_graphql(std::move(graphql));
}

// Both the service calls and the storage PUT start here, so they share one time-out, CA file and
// cancel flag. Headers are left to the caller, which keeps the token out of requests that must not
// carry it.
http::Request SyncClient::request(std::string method, std::string url) const {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.total_timeout = timeout;
  // A redirect would lead to a host that passed neither the placeholder check nor the upload
  // address check; a 3xx answer fails the status test instead.
  r.follow_redirects = false;
  r.max_redirects = 0;
  r.ca_file = ca_file;
  r.cancel = cancel;
  r.max_body = std::uint64_t{4} * 1024 * 1024;  // service answers are small; a runaway body is not read into memory
  return r;
}

Result<SyncClient> build_dataset_sync_client(const DatasetSyncServices& services, std::chrono::milliseconds timeout) {
  if (!services.http())
    return std::unexpected(std::string("Failed to initialize dataset sync client: no HTTP transport is available"));
  // A wrong domain setting stops the run before it registers or claims a row.
  if (auto domain = check_trusted_domain(services.settings().trusted_domain); !domain)
    return std::unexpected(fmt::format("Failed to initialize dataset sync client: {}", domain.error()));
  SyncClient c;
  c.http = services.http();
  c.timeout = timeout;
  c.ca_file = services.settings().ca_file;
  c.trusted_domain = services.settings().trusted_domain;
  // A new flag per client, as it is only ever set to true here: a shared one would leave later
  // runs cancelled.
  c.cancel = std::make_shared<std::atomic<bool>>(false);
  return c;
}

Result<std::string> register_installation(const SyncClient& client, const std::string& base_url,
                                          const std::string& installation_id) {
  auto req = client.request("POST", base_url + "/api/v1/dataset-sync/installations/register");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = records::serialize_installation_registration_request({installation_id});
  // Tested on the finished address just before sending, so it covers the variable and the settings
  // alike.
  if (auto refused = placeholder_refusal(req.url))
    return std::unexpected(fmt::format("Failed to register dataset sync installation: {}", *refused));
  auto resp = client.http->send(req);
  if (!resp) return std::unexpected(fmt::format("Failed to register dataset sync installation: {}", resp.error()));
  if (is_success(resp->status)) {
    auto parsed = records::de_installation_registration_response(resp->body);
    if (!parsed)
      return std::unexpected(fmt::format("Dataset sync registration returned invalid JSON: {}", parsed.error()));
    return std::move(parsed->installation_token);
  }
  // Keeps the start of the service's own explanation, cut so that a long error page cannot flood
  // the message.
  return std::unexpected(fmt::format("Dataset sync registration failed ({}): {}", http::status_text(resp->status),
                                     cut_chars(lossy_utf8(resp->body), REGISTRATION_BODY_CHARS)));
}

Result<void> validate_upload_url(std::string_view url, std::string_view trusted_domain) {
  // Keeps only the verdict of the check and drops the parsed address.
  PELMOR_TRY(check_upload_url(url, trusted_domain));
  return {};
}

// --- delivery ---

std::int64_t retry_delay_seconds(std::int64_t attempt_count) {
  // The count is the number of attempts before this failure. 0 waits 30 s, 1 waits 60 s, 2 waits
  // 120 s; from 8 on the wait stays at 30 << 8 = 7680 s, a little over two hours.
  if (attempt_count <= 0) return 30;
  return 30LL << std::min<std::int64_t>(attempt_count, 8);
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < max_chars) {
    const std::size_t n = utf8_sequence_length(text, i);
    // A length of 0 marks a byte that starts no valid sequence. Stepping one byte keeps the loop
    // from standing still.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Works in two requests: the service is told the document's size and hash and answers with an
// address, then the document goes there. An error at any point leaves the row's state untouched;
// recording it is the caller's part.
Result<UploadedObject> upload_metadata_row(const SyncClient& client, const std::string& base_url,
                                           const std::string& token, const DueRow& row) {
  records::PresignUploadRequest body;
  body.installation_id = row.installation_id;
  body.robot_id = row.robot_id;
  body.dataset_id = row.dataset_id;
  // Size in bytes, not characters; "é" counts as 2.
  body.content_length = row.payload_json.size();
  body.sha256 = row.payload_sha256;
  auto presign = client.request("POST", base_url + "/api/v1/dataset-sync/uploads/presign");
  presign.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  presign.body = records::serialize_presign_upload_request(body);
  if (auto refused = placeholder_refusal(presign.url))
    return std::unexpected(fmt::format("Failed to request metadata upload URL: {}", *refused));
  auto answer = client.http->send(presign);
  if (!answer) return std::unexpected(fmt::format("Failed to request metadata upload URL: {}", answer.error()));
  if (!is_success(answer->status))
    return std::unexpected(
        fmt::format("Metadata upload URL request failed with status {}", http::status_text(answer->status)));
  auto presigned = records::de_presigned_upload(answer->body);
  if (!presigned)
    return std::unexpected(fmt::format("Metadata upload URL response was invalid: {}", presigned.error()));
  // The address came over the network, so it is checked against the client's trusted domain, and
  // the parsed form is what the PUT uses.
  auto target = PELMOR_TRY(check_upload_url(presigned->upload_url, client.trusted_domain));

  // A fresh request: the token never goes to the object storage.
  auto put = client.request("PUT", target.href());
  put.body = row.payload_json;
  for (const auto& [name, value] : presigned->required_headers) {
    const std::string lower = ascii_lower(name);
    // The name test ignores case, but the header is sent as the service spelled it. Refusing other
    // names keeps the service's answer from adding arbitrary headers to the storage request.
    if (lower != "content-type" && lower != "content-length")
      return std::unexpected(fmt::format("Backend returned an unsupported required header: {}", name));
    // A line break inside a value would end the header early. The length 3 is given because the
    // set itself contains a NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return std::unexpected(fmt::format(
          "Failed to upload metadata to object storage: the value of header {} holds a line break or NUL", name));
    // The transport sends the body's own length; a different one would corrupt the request.
    if (lower == "content-length" && value != std::to_string(row.payload_json.size()))
      return std::unexpected(
          fmt::format("Failed to upload metadata to object storage: required Content-Length {} does not match the "
                      "document's {} bytes",
                      value, row.payload_json.size()));
    put.headers.emplace_back(name, value);
  }
  auto stored = client.http->send(put);
  if (!stored) return std::unexpected(fmt::format("Failed to upload metadata to object storage: {}", stored.error()));
  if (!is_success(stored->status))
    return std::unexpected(
        fmt::format("Object storage rejected metadata with status {}", http::status_text(stored->status)));
  // The key is the one the presign answer named; the storage answer adds only the ETag.
  UploadedObject out{presigned->object_key, std::nullopt};
  if (auto etag = stored->header("etag")) {
    // Accepts tabs and printable ASCII. Any other byte drops the ETag but not the upload, which
    // has already succeeded.
    const bool printable = std::all_of(etag->begin(), etag->end(), [](char ch) {
      const auto b = static_cast<unsigned char>(ch);
      return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
    if (printable) out.etag = *etag;
  }
  return out;
}

// Closes an attempt as failed and sets when the row is next due. With an `attempt_count` of 2 the
// delay is 120 s, and the statement itself raises the stored count to 3.
Result<void> record_metadata_upload_failure(db::Connection& conn, const std::string& id, std::int64_t attempt_count,
                                            std::string_view error, UtcTime now) {
  const std::int64_t delay = retry_delay_seconds(attempt_count);
  const std::string last_error = cut_chars(error, LAST_ERROR_CHARS);
  UtcTime next = now;
  next.seconds += delay;
  // Only the claim of this run is closed: a row no longer "uploading" is left as it is.
  auto done = db::execute(conn,
                          "UPDATE dataset_metadata_upload SET state = 'failed', attempt_count = attempt_count + 1, "
                          "last_error = ?, next_attempt_at = ?, updated_at = ? WHERE id = ? AND state = 'uploading'",
                          {last_error, next, now, id});
  if (!done) return std::unexpected(done.error());
  // Zero changed rows also count as success, as when the row has already left "uploading".
  return {};
}

Result<TransmitSummary> transmit_queued_metadata_uploads(DatasetSyncServices& services, db::Connection& conn,
                                                         std::uint64_t limit, const std::stop_token& stop) {
  // 0 becomes 1 and 500 becomes 100, so a run looks at no fewer than one and no more than a
  // hundred rows.
  limit = std::clamp<std::uint64_t>(limit, 1, MAX_LIMIT);
  auto due = select_due(conn, services.now(), limit);
  if (!due) return std::unexpected(fmt::format("Failed to load pending metadata: {}", due.error()));
  TransmitSummary summary;
  // An idle pass ends after one query, without reading the settings or using the network.
  if (due->empty()) return summary;

  auto identity = load_installation_identity(conn);
  if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
  const auto base_url = PELMOR_TRY(dataset_sync_api_base_url());
  auto client = PELMOR_TRY(build_dataset_sync_client(services, services.settings().delivery_timeout));
  // Must come before the registration, so that a stop can interrupt that request too.
  StopLink link(stop, client.cancel);
  // One token serves the whole run. No row has been claimed yet, so a failure here costs no row an
  // attempt.
  const auto token = PELMOR_TRY(register_installation(client, base_url, identity->installationId));

  for (auto& raw : *due) {
    // Checked before the claim, so a stopped run moves no further row to "uploading".
    if (stop.stop_requested()) return std::unexpected(std::string(STOPPED_TEXT));
    const auto id = PELMOR_TRY(std::move(raw.id));
    // The row must still be due: an overlapping run may have attempted it since the selection and
    // failed it again with a later attempt time.
    auto claimed = services.claims().claim(id, [&]() -> Result<std::uint64_t> {
      // The time is read again because earlier uploads in this loop may have taken long. It is
      // bound twice, as the update time and as the limit for what is due.
      const auto now = services.now();
      return db::execute(conn,
                         "UPDATE dataset_metadata_upload SET state = 'uploading', updated_at = ? WHERE id = ? AND "
                         "(state = 'queued' OR (state = 'failed' AND (next_attempt_at IS NULL OR next_attempt_at <= "
                         "?)))",
                         {now, id, now});
    });
    if (!claimed) return std::unexpected(fmt::format("Failed to claim metadata upload {}: {}", id, claimed.error()));
    // Another run took or finished the row since the selection. It is passed over and not counted
    // as attempted.
    if (!*claimed) continue;
    ++summary.attempted;
    // From here the row is this run's until it is recorded; the live mark goes with it.
    struct Release {
      // The destructor releases the claim on every way out of this pass of the loop, early returns
      // included. It refers to `id`, which is declared before it and so is destroyed after it.
      LiveClaims& claims;
      const std::string& id;
      ~Release() { claims.release(id); }
    } release{services.claims(), id};
    const auto attempt_count = PELMOR_TRY(std::move(raw.attempt_count));

    // The lambda gives PELMOR_TRY a scope of its own: an unreadable column ends only this upload
    // and is recorded as the row's failure, where in the loop itself it would end the run.
    Result<UploadedObject> uploaded = [&]() -> Result<UploadedObject> {
      DueRow row;
      row.id = id;
      row.payload_json = PELMOR_TRY(std::move(raw.payload_json));
      row.installation_id = PELMOR_TRY(std::move(raw.installation_id));
      row.robot_id = PELMOR_TRY(std::move(raw.robot_id));
      row.dataset_id = PELMOR_TRY(std::move(raw.dataset_id));
      row.payload_sha256 = PELMOR_TRY(std::move(raw.payload_sha256));
      return upload_metadata_row(client, base_url, token, row);
    }();
    // An upload cut short by shutdown is neither a success nor the row's fault: the row stays
    // "uploading" and the next start hands it back to the queue.
    if (!uploaded && stop.stop_requested()) return std::unexpected(std::string(STOPPED_TEXT));
    if (uploaded) {
      const UtcTime uploaded_at = services.now();
      const UtcTime updated_at = services.now();
      SqlValue etag = std::monostate{};
      if (uploaded->etag) etag = *uploaded->etag;
      // Replaces the key computed at queuing with the one the service chose, and clears the error
      // and retry time of earlier attempts.
      auto done = db::execute(
          conn,
          "UPDATE dataset_metadata_upload SET state = 'completed', object_key = ?, etag = ?, uploaded_at = ?, "
          "updated_at = ?, attempt_count = attempt_count + 1, next_attempt_at = NULL, last_error = NULL WHERE id = ? "
          "AND state = 'uploading'",
          {uploaded->object_key, etag, uploaded_at, updated_at, id});
      if (!done) return std::unexpected(fmt::format("Failed to complete metadata upload: {}", done.error()));
      ++summary.completed;
    } else {
      // The count passed is the one read at selection, from before this attempt, as the delay rule
      // expects.
      auto recorded = record_metadata_upload_failure(conn, id, attempt_count, uploaded.error(), services.now());
      if (!recorded)
        return std::unexpected(fmt::format("Failed to record metadata upload error: {}", recorded.error()));
      ++summary.failed;
    }
  }
  return summary;
}

// --- start-up ---

Result<void> register_installation_on_startup(DatasetSyncServices& services, db::Connection& conn,
                                              const std::stop_token& stop) {
  auto identity = load_installation_identity(conn);
  if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
  const auto base_url = PELMOR_TRY(dataset_sync_api_base_url());
  auto client = PELMOR_TRY(build_dataset_sync_client(services, services.settings().startup_timeout));
  StopLink link(stop, client.cancel);
  // The token of the start-up registration is not kept: each delivery run registers for itself.
  PELMOR_TRY(register_installation(client, base_url, identity->installationId));
  // Only success or failure is reported to the caller.
  return {};
}

Result<TransmitSummary> retry_queued_metadata_on_startup(DatasetSyncServices& services, db::Connection& conn,
                                                         const std::stop_token& stop) {
  // Runs under the claims' lock, so the list of live ids cannot change while the other rows are
  // reset.
  auto recovered = services.claims().recover([&](const std::vector<std::string>& live) -> Result<std::uint64_t> {
    std::string sql =
        "UPDATE dataset_metadata_upload SET state = 'queued', updated_at = ?, next_attempt_at = NULL, last_error = "
        "'Upload interrupted by application shutdown' WHERE state = 'uploading'";
    // Order matters: the time fills the first placeholder, and the live ids follow in the order
    // their marks are added.
    std::vector<SqlValue> values{services.now()};
    // Rows that a delivery of this run is uploading right now are not interrupted.
    if (!live.empty()) {
      sql += " AND id NOT IN (";
      for (std::size_t i = 0; i < live.size(); ++i) {
        // Three live ids give `NOT IN (?, ?, ?)`; the ids are bound and do not become part of the
        // SQL text.
        sql += i == 0 ? "?" : ", ?";
        values.emplace_back(live[i]);
      }
      sql += ")";
    }
    return db::execute(conn, sql, values);
  });
  if (!recovered)
    return std::unexpected(fmt::format("Failed to recover interrupted metadata uploads: {}", recovered.error()));
  // The recovered rows have no retry time, so this pass can pick them up at once, oldest first.
  return transmit_queued_metadata_uploads(services, conn, BACKGROUND_LIMIT, stop);
}

void run_dataset_sync_startup(DatasetSyncServices& services, db::Connection& conn, const std::stop_token& stop) {
  // The result is only printed. The pass below makes its own registration and may succeed where
  // this one failed.
  if (auto registered = register_installation_on_startup(services, conn, stop); !registered)
    print_line(stderr, fmt::format("Dataset sync startup registration deferred: {}", registered.error()));
  auto retried = retry_queued_metadata_on_startup(services, conn, stop);
  if (!retried) {
    print_line(stderr, fmt::format("Dataset metadata startup retry deferred: {}", retried.error()));
  } else if (retried->attempted != 0) {
    print_line(stdout, fmt::format("Dataset metadata startup retry: attempted={}, completed={}, failed={}",
                                   retried->attempted, retried->completed, retried->failed));
  }
}

bool start_dataset_sync_startup(AppContext& app, std::shared_ptr<db::Connection> conn) {
  auto services = app.states().get<DatasetSyncServices>();
  // Tested before the thread starts, because the task dereferences both.
  if (!services || !conn) return false;
  // Captures shared owners by value; references to the locals would dangle once this function
  // returns.
  return app.threads().start([services, conn = std::move(conn)](const std::stop_token& stop) {
    run_dataset_sync_startup(*services, *conn, stop);
  });
}

// Starts a delivery pass alone, without the start-up registration or the recovery of interrupted
// rows.
bool start_background_delivery(AppContext& app, std::shared_ptr<db::Connection> conn) {
  auto services = app.states().get<DatasetSyncServices>();
  if (!services || !conn) return false;
  return app.threads().start([services, conn = std::move(conn)](const std::stop_token& stop) {
    auto sent = transmit_queued_metadata_uploads(*services, *conn, BACKGROUND_LIMIT, stop);
    // The thread has no caller to return the error to, so it is written to stderr; rows not yet
    // claimed stay due for a later pass.
    if (!sent) print_line(stderr, fmt::format("Dataset metadata remains queued: {}", sent.error()));
  });
}

}  // namespace pelmor::dataset_sync
