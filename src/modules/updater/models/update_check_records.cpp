#include "modules/updater/models/update_check_records.hpp"

namespace pelmor::updater {

Json to_json(const DesktopUpdateCheckResult& r) { return records::to_tree(r); }

}  // namespace pelmor::updater
