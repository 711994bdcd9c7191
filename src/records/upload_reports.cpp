/*
 * Accepts one exact upload protocol version and words the error for the others.
 */
#include "records/upload_reports.hpp"

#include <fmt/format.h>

namespace pelmor::records {

Result<void> check_upload_protocol(std::uint32_t version) {
  // No range is accepted: version 2 gives "Unsupported upload protocol version 2; expected 1".
  if (version == UPLOAD_PROTOCOL_VERSION) return {};
  return std::unexpected(
      fmt::format("Unsupported upload protocol version {}; expected {}", version, UPLOAD_PROTOCOL_VERSION));
}

}  // namespace pelmor::records
