#include "modules/setup/models/setup_records.hpp"

namespace pelmor::setup {

Json to_json(const SetupProgressEvent& e) { return records::to_tree(e); }

Json to_json(const SetupProgress& p) { return records::to_tree(p); }

Json to_json(const ModulesCheckResult& r) { return records::to_tree(r); }

Json to_json(const RuntimeUpdateStatus& s) { return records::to_tree(s); }

}  // namespace pelmor::setup
