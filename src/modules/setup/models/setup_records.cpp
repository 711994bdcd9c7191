/*
 * Gives each setup record its JSON form by handing it to the record layer's one generic encoder.
 */
#include "modules/setup/models/setup_records.hpp"

namespace pelmor::setup {

Json encode(const SetupProgressEvent& e) { return records::encode(e); }

Json encode(const SetupProgress& p) { return records::encode(p); }

Json encode(const ModulesCheckResult& r) { return records::encode(r); }

Json encode(const RuntimeUpdateStatus& s) { return records::encode(s); }

}  // namespace pelmor::setup
