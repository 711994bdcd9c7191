#pragma once
// The delivery of queued dataset metadata: runs that claim the due rows, upload each and record the
// outcome, with retries and back-off; and the background pass.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.hpp"
#include "base/result.hpp"
#include "database/connection.hpp"
#include "modules/dataset_sync/services/sync_services.hpp"
#include "records/dataset_sync.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::dataset_sync {

// The due rows, oldest created_at first (the values: now, the limit), rows of one creation time in
// the order they were written. Three legs merged in that order, each read in it off an index with no
// sort but the last's: the queued rows (the front of their index), the failed rows with no next
// attempt time, and the failed rows whose next attempt is due; failed rows not yet due are never read.
// The indexes are named so that the plan cannot slip back to a scan of the state index. This is the
// order in one statement; the pass reads the same rows another way (select_due_row_ids), as the last
// leg sorts every due failed row, and after a long outage that is every failed row.
inline constexpr std::string_view DUE_ROWS_SQL =
    "SELECT id, installation_id, robot_id, dataset_id, payload_json, payload_sha256, attempt_count, created_at, "
    "rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_queued WHERE state = 'queued' "
    "UNION ALL SELECT id, installation_id, robot_id, dataset_id, payload_json, payload_sha256, attempt_count, "
    "created_at, rowid AS seq FROM dataset_metadata_upload INDEXED BY ix_dataset_metadata_upload_retry WHERE state = "
    "'failed' AND next_attempt_at IS NULL UNION ALL SELECT id, installation_id, robot_id, dataset_id, payload_json, "
    "payload_sha256, attempt_count, created_at, rowid AS seq FROM dataset_metadata_upload INDEXED BY "
    "ix_dataset_metadata_upload_retry WHERE state = 'failed' AND next_attempt_at <= ?1 ORDER BY created_at ASC, seq "
    "ASC LIMIT ?2";

// The ids of the due rows, in DUE_ROWS_SQL's order, at a cost that follows `limit`, not the number
// of due or waiting rows, whatever their attempt times: the queued rows off the front of their index,
// and the failed rows off the front of the index of those marked due. The marks are first brought to
// `now`: each failed row whose attempt time passed since the last pass is marked once (rows written
// are marked as they are written), so a pass pays for the rows that came due, never for the backlog.
// Runs a write transaction only when some row's mark changes.
Result<std::vector<std::string>> select_due_row_ids(db::Connection& conn, const UtcTime& now, std::uint64_t limit);

std::int64_t retry_delay_seconds(std::int64_t attempt_count);

// The next attempt is due the back-off delay after `now`.
Result<void> record_metadata_upload_failure(db::Connection& conn, const std::string& id, std::int64_t attempt_count,
                                            std::string_view error, UtcTime now);

// One delivery run over at most `limit` (bounded to 1..100) due rows. A stop request ends the run
// with STOPPED_TEXT and leaves the row in hand "uploading" for the next start's recovery.
Result<records::TransmitSummary> transmit_queued_metadata_uploads(DatasetSyncServices& services, db::Connection& conn,
                                                                  std::uint64_t limit,
                                                                  const std::stop_token& stop = {});

// Tells the services' reach what a run's registration answered (a stop's cut-short one is no news).
void note_registration(DatasetSyncServices& services, const Result<std::string>& registered,
                       const std::stop_token& stop = {});

// The run, unless the service's reach holds passes back: then the registration's last error, with
// no query and no request.
Result<records::TransmitSummary> transmit_unless_holding_back(DatasetSyncServices& services, db::Connection& conn,
                                                              std::uint64_t limit, const std::stop_token& stop = {});

// One background pass of 20 on the context's threads (joined at shutdown; a stop ends the HTTP in
// flight), unless the service's reach holds it back; a failed or held-back pass prints "Dataset
// metadata remains queued: {}". False when the context is shutting down or the feature is not
// registered.
bool start_background_delivery(AppContext& app, std::shared_ptr<db::Connection> conn);

}  // namespace pelmor::dataset_sync
