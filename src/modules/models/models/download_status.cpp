/*
 * Makes the idle download status, stamps times in milliseconds and encodes the model library's two
 * records through the shared record encoder.
 */
#include "modules/models/models/download_status.hpp"

#include <chrono>

namespace pelmor::models {

// Uses the system clock, which can be set back, so two stamps are no sure measure of elapsed time.
std::int64_t epoch_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Everything but the stamp comes from the struct's defaults, so a changed default there changes
// the idle record too.
ModelDownloadStatus model_download_status_idle() {
  ModelDownloadStatus s;
  s.updated_at_epoch_ms = epoch_ms_now();
  return s;
}

Json encode(const ModelDownloadStatus& s) { return records::encode(s); }

Json encode(const ModelSyncResult& r) { return records::encode(r); }

}  // namespace pelmor::models
