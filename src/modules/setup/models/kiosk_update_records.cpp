#include "modules/setup/models/kiosk_update_records.hpp"

namespace pelmor::setup {

Json to_json(const KioskUpdateCheckResult& r) { return records::to_tree(r); }

}  // namespace pelmor::setup
