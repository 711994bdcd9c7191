#include "modules/dataset_sync/services/metadata_delivery.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/json.hpp"
#include "command/app_context.hpp"
#include "database/sql.hpp"
#include "modules/dataset_sync/services/metadata_queue.hpp"
#include "modules/dataset_sync/services/sync_client.hpp"

namespace pelmor::dataset_sync {

namespace {

using db::SqlValue;
using records::TransmitSummary;

constexpr std::uint64_t MAX_LIMIT = 100;
constexpr std::size_t LAST_ERROR_CHARS = 2048;

// One result row read column by column, each kept as its own result so a caller can tell which
// value could not be read.
struct RawDue {
  Result<std::string> id, installation_id, robot_id, dataset_id, payload_json, payload_sha256;
  Result<std::int32_t> attempt_count;
};

Result<std::int32_t> required_i32(const db::RowReader& r, std::string_view column) {
  auto v = r.opt_i32("", column);
  PELMOR_TRY_VOID(v);
  if (!*v)
    return std::unexpected(fmt::format("Type Error: A null value was encountered while decoding \"{}\"", column));
  return **v;
}

// The legs of the due rows, each giving row numbers in DUE_ROWS_SQL's order.
constexpr const char* QUEUED_SEQS =
    "SELECT rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_queued WHERE state = "
    "'queued' ORDER BY created_at, seq LIMIT ?1";
constexpr const char* UNTIMED_FAILED_SEQS =
    "SELECT rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry WHERE state = "
    "'failed' AND next_attempt_at IS NULL ORDER BY created_at, seq LIMIT ?1";
// How many failed rows are due, counted no further than ?2.
constexpr const char* DUE_FAILED_COUNT =
    "SELECT count(*) AS n FROM (SELECT 1 FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry "
    "WHERE state = 'failed' AND next_attempt_at <= ?1 LIMIT ?2)";
constexpr const char* DUE_FAILED_SORTED =
    "SELECT rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry WHERE state = "
    "'failed' AND next_attempt_at <= ?1 ORDER BY created_at, seq LIMIT ?2";
// A stretch of the failed rows in creation order, read off their index alone, each marked due or not:
// the first, and the one after a row already read (a keyset walk: each stretch starts where the one
// before ended, never re-reading what lies before it).
constexpr const char* FAILED_STRETCH =
    "SELECT rowid AS seq, created_at, next_attempt_at <= ?1 AS due FROM dataset_metadata_upload INDEXED BY "
    "ix_dataset_metadata_upload_failed_created WHERE state = 'failed' ORDER BY created_at, seq LIMIT ?2";
constexpr const char* FAILED_STRETCH_AFTER =
    "SELECT rowid AS seq, created_at, next_attempt_at <= ?1 AS due FROM dataset_metadata_upload INDEXED BY "
    "ix_dataset_metadata_upload_failed_created WHERE state = 'failed' AND created_at >= ?3 AND (created_at > ?3 OR "
    "rowid > ?4) ORDER BY created_at, seq LIMIT ?2";
// The times the failed rows are due at, each with the first ?2 rows due then in creation order (off
// the attempt-time index, no sort), at most ?3 of them: each next time is one look into the index.
// The first ?2 due rows are among these when every due time is here.
constexpr const char* DUE_FAILED_BY_TIME =
    "WITH RECURSIVE due_at(at) AS (SELECT min(next_attempt_at) FROM dataset_metadata_upload INDEXED BY "
    "ix_dataset_metadata_upload_retry WHERE state = 'failed' AND next_attempt_at IS NOT NULL UNION ALL SELECT "
    "(SELECT min(next_attempt_at) FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry WHERE "
    "state = 'failed' AND next_attempt_at > due_at.at) FROM due_at WHERE due_at.at <= ?1) SELECT (SELECT "
    "json_group_array(seq) FROM (SELECT rowid AS seq FROM dataset_metadata_upload INDEXED BY "
    "ix_dataset_metadata_upload_retry WHERE state = 'failed' AND next_attempt_at = due_at.at ORDER BY created_at, "
    "seq LIMIT ?2)) AS seqs FROM due_at WHERE due_at.at <= ?1 LIMIT ?3";
constexpr const char* DUE_ROWS_BY_SEQ =
    "SELECT id, installation_id, robot_id, dataset_id, payload_json, payload_sha256, attempt_count, created_at, "
    "rowid AS seq FROM dataset_metadata_upload WHERE rowid IN (SELECT value FROM json_each(?1)) ORDER BY "
    "created_at, seq LIMIT ?2";

Result<std::vector<std::int64_t>> seqs(SQLite::Database& d, const char* sql, const std::vector<SqlValue>& values) {
  return db::query_rows<std::int64_t>(d, sql, values, [](const db::RowReader& r) -> Result<std::int64_t> {
    auto v = r.opt_i64("", "seq");
    PELMOR_TRY_VOID(v);
    return v->value_or(0);
  });
}

// A failed row as the walk in creation order sees it.
struct Seen {
  std::int64_t seq;
  std::string created_at;
  bool due;
};

// The `stretch` failed rows after `after` (from the first when none) in creation order.
Result<std::vector<Seen>> failed_stretch(SQLite::Database& d, const UtcTime& now, std::int64_t stretch,
                                         const std::optional<Seen>& after) {
  std::vector<SqlValue> values{now, stretch};
  if (after) {
    values.emplace_back(after->created_at);
    values.emplace_back(after->seq);
  }
  return db::query_rows<Seen>(d, after ? FAILED_STRETCH_AFTER : FAILED_STRETCH, values,
                              [](const db::RowReader& r) -> Result<Seen> {
                                auto seq = r.opt_i64("", "seq");
                                PELMOR_TRY_VOID(seq);
                                auto created = r.text("", "created_at");
                                PELMOR_TRY_VOID(created);
                                auto due = r.opt_i64("", "due");
                                PELMOR_TRY_VOID(due);
                                return Seen{seq->value_or(0), std::move(*created), due->value_or(0) != 0};
                              });
}

// How many failed rows are due, counted no further than `most`.
Result<std::int64_t> due_failed_count(SQLite::Database& d, const UtcTime& now, std::int64_t most) {
  auto counted = db::query_rows<std::int64_t>(d, DUE_FAILED_COUNT, {now, most},
                                              [](const db::RowReader& r) -> Result<std::int64_t> {
                                                auto v = r.opt_i64("", "n");
                                                PELMOR_TRY_VOID(v);
                                                return v->value_or(0);
                                              });
  PELMOR_TRY_VOID(counted);
  return counted->empty() ? 0 : counted->front();
}

// The first `limit` due rows of each time failed rows are due at, when they are due at fewer than
// `times` times (the first `limit` due rows are among them); nullopt otherwise.
Result<std::optional<std::vector<std::int64_t>>> due_failed_by_time(SQLite::Database& d, const UtcTime& now,
                                                                    std::int64_t limit, std::int64_t times) {
  auto lists = db::query_rows<std::string>(d, DUE_FAILED_BY_TIME, {now, limit, times},
                                           [](const db::RowReader& r) { return r.text("", "seqs"); });
  PELMOR_TRY_VOID(lists);
  if (static_cast<std::int64_t>(lists->size()) >= times) return std::nullopt;
  std::vector<std::int64_t> found;
  for (const auto& list : *lists) {
    const Json parsed = Json::parse(list, nullptr, false);
    if (!parsed.is_array()) return std::unexpected(fmt::format("Unreadable row numbers: {}", list));
    for (const auto& seq : parsed) {
      if (!seq.is_number_integer()) return std::unexpected(fmt::format("Unreadable row numbers: {}", list));
      found.push_back(seq.get<std::int64_t>());
    }
  }
  return found;
}

// The first `limit` due failed rows with a next attempt time (or more, among which they are). Three
// ways race, each given about as many rows as the one before at every round, the budget doubling:
// the failed rows walked in creation order while the due ones are dense there (after a long outage,
// all of them); the first due rows of each time they are due at, when the times are few (rows that
// failed together share one, and older ones backing off leave no due row at the front of the walk);
// and the due rows sorted outright when they are few (most failed rows backing off). The cost
// follows the cheapest of the three, not the number of failed rows.
Result<std::vector<std::int64_t>> due_failed_seqs(SQLite::Database& d, const UtcTime& now, std::int64_t limit) {
  std::vector<std::int64_t> found;
  std::optional<Seen> last;
  for (std::int64_t stretch = 2 * limit;; stretch *= 2) {
    auto seen = failed_stretch(d, now, stretch, last);
    PELMOR_TRY_VOID(seen);
    for (const auto& s : *seen) {
      if (!s.due) continue;
      found.push_back(s.seq);
      if (static_cast<std::int64_t>(found.size()) == limit) return found;
    }
    if (static_cast<std::int64_t>(seen->size()) < stretch) return found;
    last = std::move(seen->back());
    const std::int64_t next = 2 * stretch;
    auto by_time = due_failed_by_time(d, now, limit, next / limit);
    PELMOR_TRY_VOID(by_time);
    if (*by_time) return std::move(**by_time);
    auto counted = due_failed_count(d, now, next);
    PELMOR_TRY_VOID(counted);
    if (*counted < next) return seqs(d, DUE_FAILED_SORTED, {now, limit});
  }
}

// The due rows' numbers of all three legs, as a JSON array.
Result<std::string> due_seqs(SQLite::Database& d, const UtcTime& now, std::int64_t limit) {
  auto queued = seqs(d, QUEUED_SEQS, {limit});
  PELMOR_TRY_VOID(queued);
  auto untimed = seqs(d, UNTIMED_FAILED_SEQS, {limit});
  PELMOR_TRY_VOID(untimed);
  auto due = due_failed_seqs(d, now, limit);
  PELMOR_TRY_VOID(due);
  std::string list = "[";
  for (const auto* leg : {&*queued, &*untimed, &*due}) {
    for (std::int64_t seq : *leg) {
      if (list.size() > 1) list += ',';
      list += std::to_string(seq);
    }
  }
  return list + "]";
}

template <class Row, class Read>
Result<std::vector<Row>> select_due(db::Connection& conn, const UtcTime& now, std::uint64_t limit, Read read) {
  const auto n = static_cast<std::int64_t>(limit);
  return conn.run([&](SQLite::Database& d) -> Result<std::vector<Row>> {
    auto list = due_seqs(d, now, n);
    PELMOR_TRY_VOID(list);
    return db::query_rows<Row>(d, DUE_ROWS_BY_SEQ, {*list, n}, read);
  });
}

Result<std::vector<RawDue>> select_due(db::Connection& conn, const UtcTime& now, std::uint64_t limit) {
  return select_due<RawDue>(conn, now, limit, [](const db::RowReader& r) -> Result<RawDue> {
    return RawDue{r.text("", "id"),
                  r.text("", "installation_id"),
                  r.text("", "robot_id"),
                  r.text("", "dataset_id"),
                  r.text("", "payload_json"),
                  r.text("", "payload_sha256"),
                  required_i32(r, "attempt_count")};
  });
}

}  // namespace

Result<std::vector<std::string>> select_due_row_ids(db::Connection& conn, const UtcTime& now, std::uint64_t limit) {
  return select_due<std::string>(conn, now, limit, [](const db::RowReader& r) { return r.text("", "id"); });
}

void note_registration(DatasetSyncServices& services, const Result<std::string>& registered,
                       const std::stop_token& stop) {
  if (registered) {
    services.reach().reached();
  } else if (!stop.stop_requested()) {
    services.reach().failed(services.now(), registered.error());
  }
}

std::int64_t retry_delay_seconds(std::int64_t attempt_count) {
  if (attempt_count <= 0) return 30;
  return 30LL << std::min<std::int64_t>(attempt_count, 8);
}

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
  PELMOR_TRY_VOID(done);
  return {};
}

Result<TransmitSummary> transmit_queued_metadata_uploads(DatasetSyncServices& services, db::Connection& conn,
                                                         std::uint64_t limit, const std::stop_token& stop) {
  limit = std::clamp<std::uint64_t>(limit, 1, MAX_LIMIT);
  auto due = select_due(conn, services.now(), limit);
  if (!due) return std::unexpected(fmt::format("Failed to load pending metadata: {}", due.error()));
  TransmitSummary summary;
  if (due->empty()) return summary;

  auto identity = load_installation_identity(conn);
  if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
  const auto base_url = PELMOR_TRY(dataset_sync_api_base_url());
  auto client = PELMOR_TRY(build_dataset_sync_client(services, services.settings().delivery_timeout));
  StopLink link(stop, client.cancel);
  auto registered = register_installation(client, base_url, identity->installationId);
  note_registration(services, registered, stop);
  const auto token = PELMOR_TRY(std::move(registered));

  for (auto& raw : *due) {
    if (stop.stop_requested()) return std::unexpected(std::string(STOPPED_TEXT));
    const auto id = PELMOR_TRY(std::move(raw.id));
    // The row must still be due: an overlapping run may have attempted it since the selection and
    // failed it again with a later attempt time.
    auto claimed = services.claims().claim(id, [&]() -> Result<std::uint64_t> {
      const auto now = services.now();
      return db::execute(conn,
                         "UPDATE dataset_metadata_upload SET state = 'uploading', updated_at = ? WHERE id = ? AND "
                         "(state = 'queued' OR (state = 'failed' AND (next_attempt_at IS NULL OR next_attempt_at <= "
                         "?)))",
                         {now, id, now});
    });
    if (!claimed) return std::unexpected(fmt::format("Failed to claim metadata upload {}: {}", id, claimed.error()));
    if (!*claimed) continue;
    ++summary.attempted;
    // From here the row is this run's until it is recorded; the live mark goes with it.
    struct Release {
      LiveClaims& claims;
      const std::string& id;
      ~Release() { claims.release(id); }
    } release{services.claims(), id};
    const auto attempt_count = PELMOR_TRY(std::move(raw.attempt_count));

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
      auto done = db::execute(
          conn,
          "UPDATE dataset_metadata_upload SET state = 'completed', object_key = ?, etag = ?, uploaded_at = ?, "
          "updated_at = ?, attempt_count = attempt_count + 1, next_attempt_at = NULL, last_error = NULL WHERE id = ? "
          "AND state = 'uploading'",
          {uploaded->object_key, etag, uploaded_at, updated_at, id});
      if (!done) return std::unexpected(fmt::format("Failed to complete metadata upload: {}", done.error()));
      ++summary.completed;
    } else {
      auto recorded = record_metadata_upload_failure(conn, id, attempt_count, uploaded.error(), services.now());
      if (!recorded)
        return std::unexpected(fmt::format("Failed to record metadata upload error: {}", recorded.error()));
      ++summary.failed;
    }
  }
  return summary;
}

Result<TransmitSummary> transmit_unless_holding_back(DatasetSyncServices& services, db::Connection& conn,
                                                     std::uint64_t limit, const std::stop_token& stop) {
  if (auto cause = services.reach().holding_back(services.now())) return std::unexpected(std::move(*cause));
  return transmit_queued_metadata_uploads(services, conn, limit, stop);
}

bool start_background_delivery(AppContext& app, std::shared_ptr<db::Connection> conn) {
  auto services = app.states().get<DatasetSyncServices>();
  if (!services || !conn) return false;
  return app.threads().start([services, conn = std::move(conn)](const std::stop_token& stop) {
    auto sent = transmit_unless_holding_back(*services, *conn, BACKGROUND_LIMIT, stop);
    if (!sent) write_console_line(stderr, fmt::format("Dataset metadata remains queued: {}", sent.error()));
  });
}

}  // namespace pelmor::dataset_sync
