#pragma once
// The desktop start-up task of the dataset sync: the installation's registration, the recovery of
// rows a shutdown left "uploading", and one delivery pass.
#include <memory>
#include <stop_token>

#include "base/result.hpp"
#include "database/connection.hpp"
#include "modules/dataset_sync/services/sync_services.hpp"
#include "records/dataset_sync.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::dataset_sync {

Result<void> register_installation_on_startup(DatasetSyncServices& services, db::Connection& conn,
                                              const std::stop_token& stop = {});
Result<records::TransmitSummary> retry_queued_metadata_on_startup(DatasetSyncServices& services, db::Connection& conn,
                                                                  const std::stop_token& stop = {});
// The whole task: registration, recovery of interrupted rows, one pass of 20; lines on stdout/stderr.
void run_dataset_sync_startup(DatasetSyncServices& services, db::Connection& conn, const std::stop_token& stop = {});

// Background work on the context's threads (joined at shutdown; a stop ends the HTTP in flight).
// False when the context is shutting down or the feature is not registered.
bool start_dataset_sync_startup(AppContext& app, std::shared_ptr<db::Connection> conn);

}  // namespace pelmor::dataset_sync
