/*
 * Gives an update state its fixed lower-case word and an address its wildcard subnet text; both
 * are pure functions with no shared state.
 */
#include "records/status_views.hpp"

namespace pelmor::records {

std::string_view enum_text(RuntimeUpdateState s) {
  switch (s) {
    case RuntimeUpdateState::UpToDate:
      return "up_to_date";
    case RuntimeUpdateState::UpdateAvailable:
      return "update_available";
    case RuntimeUpdateState::CustomBuild:
      return "custom_build";
    case RuntimeUpdateState::Unknown:
      // Leaves through the shared return below, so a value outside the enumerators also reads as
      // "unknown".
      break;
  }
  return "unknown";
}

std::string subnet_of(std::string_view ip) {
  auto last = ip.rfind('.');
  if (last == std::string_view::npos) return std::string(ip) + ".*";
  return std::string(ip.substr(0, last + 1)) + "*";
}

}  // namespace pelmor::records
