/*
 * Forwards to the shared record encoder, which reads the record's fields() list.
 */
#include "modules/updater/models/update_check_records.hpp"

namespace pelmor::updater {

Json encode(const DesktopUpdateCheckResult& r) { return records::encode(r); }

}  // namespace pelmor::updater
