/*
 * Encodes the kiosk check result as JSON through the record layer.
 */
#include "modules/setup/models/kiosk_update_records.hpp"

namespace pelmor::setup {

Json encode(const KioskUpdateCheckResult& r) { return records::encode(r); }

}  // namespace pelmor::setup
