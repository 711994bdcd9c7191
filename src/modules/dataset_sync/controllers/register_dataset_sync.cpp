// The dataset metadata sync commands: thin handlers over the queue, the delivery and the upload
// module bridge. All five run as tasks on the async runtime's pool.
#include <fmt/format.h>

#include "command/register_commands.hpp"
#include "database/database_manager.hpp"
#include "modules/dataset_sync/services/recording_metadata.hpp"
#include "modules/dataset_sync/services/upload_module.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"
#include "records/registry_requests.hpp"

namespace pelmor {

namespace {

using dataset_sync::DatasetSyncServices;

// An exception out of blocking work is that work's abnormal end, reported under the caller's prefix
// (the dispatcher's catch-all says it in these words).
AbnormalEnd task_failed(std::string prefix) {
  // The prefix is moved into the closure because the returned function is kept with the command
  // and runs long after this call has ended.
  return [prefix = std::move(prefix)](const char* what) { return task_panicked_text(prefix, std::nullopt, what); };
}

}  // namespace

// Creates one services object and shares it between the application state and the handlers that
// deliver. Background delivery looks it up in that state, so it works with the same claims as the
// transmit command, and a row claimed by one pass is skipped by the other. Handlers leave at the
// first failed PELMOR_TRY with that step's error.
void register_dataset_sync(Registrar& r) {
  auto services =
      std::make_shared<DatasetSyncServices>(http::make_curl_client(), dataset_sync::SyncSettings::from_environment());
  r.state(services);
  r.state(dataset_sync::recording_hand_off(services));

  // The row is stored before delivery starts, so the pass can find it. Whether the pass starts or
  // succeeds does not change the answer: a row that was not sent stays in the table for a later
  // pass.
  r.command({"queue_dataset_metadata", Runs::Async, {"request"}, [services](Invocation& inv) -> Answer {
               auto request = PELMOR_TRY(inv.arg<records::QueueDatasetMetadataRequest>("request"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto queued = PELMOR_TRY(dataset_sync::queue_dataset_metadata_upload(
                   *conn, request.robotId, request.datasetId, request.metadata));
               // Not awaited: the answer goes out while the pass runs (a duplicate starts one too).
               (void)dataset_sync::start_background_delivery(inv.app(), conn);
               return records::encode(queued);
             }});

  // Unlike the background pass, this one is waited for and does not ask whether delivery is being
  // held back after a failed registration, so a call tries the service at once. The delivery
  // clamps the limit to 1 to 100: 0 sends up to one row and 500 up to a hundred.
  r.command({"transmit_queued_metadata", Runs::Async, {"limit"}, [services](Invocation& inv) -> Answer {
               auto limit = PELMOR_TRY(inv.opt_arg<std::uint64_t>("limit"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto summary = PELMOR_TRY(dataset_sync::transmit_queued_metadata_uploads(
                   *services, *conn, limit.value_or(dataset_sync::BACKGROUND_LIMIT)));
               return records::encode(summary);
             }});

  // Reads the identity from the local database; no registration with the service takes place here.
  r.command({"get_dataset_sync_identity", Runs::Async, {}, [](Invocation& inv) -> Answer {
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto identity = dataset_sync::load_installation_identity(*conn);
               if (!identity)
                 return std::unexpected(fmt::format("Failed to load dataset sync identity: {}", identity.error()));
               return records::encode(*identity);
             }});

  // The module's own failure comes back through PELMOR_TRY with its text unchanged; the prefix
  // below is for an exception that escapes the handler.
  r.command({.name = "discover_upload_datasets",
             .runs = Runs::Async,
             .arg_keys = {},
             .handler = [](Invocation& inv) -> Answer {
               auto report = PELMOR_TRY(dataset_sync::discover_upload_datasets_via_module(inv.app().base_dir()));
               return records::encode(report);
             },
             .abnormal_end = task_failed("Dataset discovery task failed")});

  r.command({.name = "get_upload_jobs",
             .runs = Runs::Async,
             .arg_keys = {},
             .handler = [](Invocation& inv) -> Answer {
               // The jobs database is found under the application data folder, so without that
               // folder the command fails before the module is called. No database connection of
               // the application is needed.
               auto dir = inv.app().app_data_dir();
               if (!dir)
                 return std::unexpected(std::string(
                     "Failed to resolve app data directory: neither XDG_DATA_HOME nor a home folder is known"));
               const auto database = dataset_sync::upload_jobs_database(*dir);
               auto report = PELMOR_TRY(dataset_sync::get_upload_jobs_via_module(inv.app().base_dir(), database));
               return records::encode(report);
             },
             .abnormal_end = task_failed("Upload status task failed")});
}

}  // namespace pelmor
