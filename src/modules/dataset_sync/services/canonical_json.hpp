#pragma once
// The canonical text of a queued metadata document: no whitespace, object members sorted by the
// bytes of their keys at every depth, minimal string escapes, and numbers written in the kind they
// were read as (30 stays "30", 30.0 stays "30.0"). The digest of this text names the document, so
// the same document always gives the same bytes. Pure; any thread.
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace pelmor::dataset_sync {

// Fails only for a non-finite double or text that is not UTF-8.
Result<std::string> canonical_json(const Json& value);
Result<std::string> canonical_json(const nlohmann::json& value);

// The shortest round-trip digits of a double laid out as 100.0, 1e+16, 0.00001, 1e-6, -0.0.
std::string canonical_double(double value);

}  // namespace pelmor::dataset_sync
