#include "modules/dataset_sync/services/metadata_delivery.hpp"

#include <algorithm>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "base/diagnostic.hpp"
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

// The legs of the due rows, each giving row numbers in DUE_ROWS_SQL's order off the front of its
// index: the queued rows, and the failed rows marked due.
constexpr const char* QUEUED_SEQS =
    "SELECT rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_queued WHERE state = "
    "'queued' ORDER BY created_at, seq LIMIT ?1";
constexpr const char* MARKED_FAILED_SEQS =
    "SELECT rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_failed_due WHERE state = "
    "'failed' AND due_marked = 1 ORDER BY created_at, seq LIMIT ?1";
// The time the due marks hold for: a failed row is marked exactly when it has no attempt time or one
// at or before it (none before the first pass).
constexpr const char* MARKED_THROUGH =
    "SELECT marked_through AS at FROM dataset_metadata_upload_due_mark WHERE singleton_key = 1";
constexpr const char* MOVE_MARKED_THROUGH =
    "UPDATE dataset_metadata_upload_due_mark SET marked_through = ?1 WHERE singleton_key = 1";
// Whether any failed row has an attempt time at or before ?1 (and after ?2), and the marks of all
// that have, off the attempt-time index.
constexpr const char* ANY_TIMED_UP_TO =
    "SELECT rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry WHERE state = "
    "'failed' AND next_attempt_at <= ?1 LIMIT 1";
constexpr const char* ANY_TIMED_BETWEEN =
    "SELECT rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry WHERE state = "
    "'failed' AND next_attempt_at <= ?1 AND next_attempt_at > ?2 LIMIT 1";
constexpr const char* MARK_TIMED_UP_TO =
    "UPDATE dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry SET due_marked = 1 WHERE state = "
    "'failed' AND next_attempt_at <= ?1";
constexpr const char* MARK_TIMED_BETWEEN =
    "UPDATE dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry SET due_marked = ?3 WHERE state = "
    "'failed' AND next_attempt_at <= ?1 AND next_attempt_at > ?2";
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

Result<std::optional<std::string>> marked_through(SQLite::Database& d) {
  auto at = db::query_rows<std::optional<std::string>>(d, MARKED_THROUGH, {},
                                                       [](const db::RowReader& r) { return r.opt_text("", "at"); });
  PELMOR_TRY_VOID(at);
  if (at->empty()) return std::unexpected(std::string("The due marks' time is missing"));
  return std::move(at->front());
}

// A write with bound values on the connection thread (its failure thrown, as the library does).
void exec_bound(SQLite::Database& d, const char* sql, const std::vector<SqlValue>& values) {
  SQLite::Statement st(d, sql);
  for (std::size_t i = 0; i < values.size(); ++i) db::bind_value(st, static_cast<int>(i + 1), values[i]);
  st.exec();
}

// The times between which failed rows' marks must change for the marks to hold for `now`, and the
// mark they take: from the marks' time on to `now`, or back from it when the clock went back.
struct MarkMove {
  std::string upper;
  std::optional<std::string> lower;
  std::int64_t mark;
};

MarkMove mark_move(const std::optional<std::string>& through, const std::string& now) {
  if (!through) return {now, std::nullopt, 1};
  if (*through < now) return {now, through, 1};
  return {*through, now, 0};
}

// Brings the due marks to `now`, each failed row whose attempt time lies between the marks' time
// and `now` marked (or, when the clock went back, unmarked) once, under one write lock. While no
// row's time lies between, the marks already hold for `now` and nothing is written.
Result<void> bring_marks_to(SQLite::Database& d, const UtcTime& now) {
  const std::string at = to_stored_text(now);
  auto through = marked_through(d);
  PELMOR_TRY_VOID(through);
  if (*through == at) return {};
  auto probe = [&](const MarkMove& m) {
    return m.lower ? seqs(d, ANY_TIMED_BETWEEN, {m.upper, *m.lower}) : seqs(d, ANY_TIMED_UP_TO, {m.upper});
  };
  auto any = probe(mark_move(*through, at));
  PELMOR_TRY_VOID(any);
  if (any->empty()) return {};
  SQLite::Transaction t(d, SQLite::TransactionBehavior::IMMEDIATE);
  // Another program on the file may have moved them since.
  through = marked_through(d);
  PELMOR_TRY_VOID(through);
  const MarkMove m = mark_move(*through, at);
  if (m.lower) {
    exec_bound(d, MARK_TIMED_BETWEEN, {m.upper, *m.lower, m.mark});
  } else {
    exec_bound(d, MARK_TIMED_UP_TO, {m.upper});
  }
  exec_bound(d, MOVE_MARKED_THROUGH, {at});
  t.commit();
  return {};
}

// The due rows' numbers of both legs, as a JSON array.
Result<std::string> due_seqs(SQLite::Database& d, const UtcTime& now, std::int64_t limit) {
  PELMOR_TRY_VOID(bring_marks_to(d, now));
  auto queued = seqs(d, QUEUED_SEQS, {limit});
  PELMOR_TRY_VOID(queued);
  auto failed = seqs(d, MARKED_FAILED_SEQS, {limit});
  PELMOR_TRY_VOID(failed);
  std::string list = "[";
  for (const auto* leg : {&*queued, &*failed}) {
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
