/*
 * Holds the result of one update check as a plain record whose fields() table drives the JSON
 * encoding.
 */
#pragma once
// The desktop update check's answer, with its fixed JSON form (keys in the declared order, absent
// values as null).
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"
#include "records/record.hpp"

namespace pelmor::updater {

// The defaults describe a check that found nothing: no update, nothing forced, no error.
struct DesktopUpdateCheckResult {
  bool update_available = false;
  std::optional<std::string> current_version;
  std::optional<std::string> target_version;
  std::optional<std::string> release_notes;
  bool parity_passed = true;
  bool force = false;
  // Set when the check failed; update_available then keeps its default of false.
  std::optional<std::string> error;
  static constexpr std::string_view RECORD_NAME = "DesktopUpdateCheckResult";
  // Pairs each JSON key with its member. A new member must be added here too, or the encoder will
  // not see it.
  static constexpr auto fields() {
    using R = DesktopUpdateCheckResult;
    return std::tuple{records::field("updateAvailable", &R::update_available),
                      records::field("currentVersion", &R::current_version),
                      records::field("targetVersion", &R::target_version),
                      records::field("releaseNotes", &R::release_notes),
                      records::field("parityPassed", &R::parity_passed),
                      records::field("force", &R::force),
                      records::field("error", &R::error)};
  }
};
Json encode(const DesktopUpdateCheckResult& r);

}  // namespace pelmor::updater
