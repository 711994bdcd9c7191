/*
 * Runs the start-up work of the dataset sync on a background thread: it registers the
 * installation, puts interrupted uploads back in the queue, then makes one delivery pass. Recovery
 * comes before the pass so that the recovered rows are due again when it selects. Failures are
 * printed and not passed on, as the thread has no caller to take them.
 */
#include "modules/dataset_sync/services/sync_startup.hpp"

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "command/app_context.hpp"
#include "database/sql.hpp"
#include "modules/dataset_sync/services/metadata_delivery.hpp"
#include "modules/dataset_sync/services/metadata_queue.hpp"
#include "modules/dataset_sync/services/sync_client.hpp"

namespace pelmor::dataset_sync {

namespace {
using db::SqlValue;
using records::TransmitSummary;
}  // namespace

Result<void> register_installation_on_startup(DatasetSyncServices& services, db::Connection& conn,
                                              const std::stop_token& stop) {
  auto identity = load_installation_identity(conn);
  if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
  const auto base_url = PELMOR_TRY(dataset_sync_api_base_url());
  auto client = PELMOR_TRY(build_dataset_sync_client(services, services.settings().startup_timeout));
  // Linked before the request is sent, so a stop can also cut the registration short.
  StopLink link(stop, client.cancel);
  // The token of the start-up registration is not kept: each delivery run registers for itself.
  auto registered = register_installation(client, base_url, identity->installationId);
  // Called before the error is returned below, so it is given failures as well as successes.
  note_registration(services, registered, stop);
  PELMOR_TRY(std::move(registered));
  return {};
}

Result<TransmitSummary> retry_queued_metadata_on_startup(DatasetSyncServices& services, db::Connection& conn,
                                                         const std::stop_token& stop) {
  // The update runs under the claims' lock, so no row can be claimed between reading the live ids
  // and resetting the others.
  auto recovered = services.claims().recover([&](const std::vector<std::string>& live) -> Result<std::uint64_t> {
    std::string sql =
        "UPDATE dataset_metadata_upload SET state = 'queued', updated_at = ?, next_attempt_at = NULL, last_error = "
        "'Upload interrupted by application shutdown' WHERE state = 'uploading'";
    std::vector<SqlValue> values{services.now()};
    // Rows that a delivery of this run is uploading right now are not interrupted.
    if (!live.empty()) {
      // Adds one placeholder per live id, bound after the time: two ids give `NOT IN (?, ?)` and
      // three values in all. With no live id the clause is left out.
      sql += " AND id NOT IN (";
      for (std::size_t i = 0; i < live.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        values.emplace_back(live[i]);
      }
      sql += ")";
    }
    return db::execute(conn, sql, values);
  });
  if (!recovered)
    return std::unexpected(fmt::format("Failed to recover interrupted metadata uploads: {}", recovered.error()));
  return transmit_queued_metadata_uploads(services, conn, BACKGROUND_LIMIT, stop);
}

void run_dataset_sync_startup(DatasetSyncServices& services, db::Connection& conn, const std::stop_token& stop) {
  // A failed registration does not end the task; the pass below registers for itself.
  if (auto registered = register_installation_on_startup(services, conn, stop); !registered)
    write_console_line(stderr, fmt::format("Dataset sync startup registration deferred: {}", registered.error()));
  auto retried = retry_queued_metadata_on_startup(services, conn, stop);
  if (!retried) {
    write_console_line(stderr, fmt::format("Dataset metadata startup retry deferred: {}", retried.error()));
  } else if (retried->attempted != 0) {
    write_console_line(stdout, fmt::format("Dataset metadata startup retry: attempted={}, completed={}, failed={}",
                                           retried->attempted, retried->completed, retried->failed));
  }
}

bool start_dataset_sync_startup(AppContext& app, std::shared_ptr<db::Connection> conn) {
  auto services = app.states().get<DatasetSyncServices>();
  if (!services || !conn) return false;
  // The task holds shared ownership of the services and the connection, so both outlive the caller
  // for as long as it runs.
  return app.threads().start([services, conn = std::move(conn)](const std::stop_token& stop) {
    run_dataset_sync_startup(*services, *conn, stop);
  });
}

}  // namespace pelmor::dataset_sync
