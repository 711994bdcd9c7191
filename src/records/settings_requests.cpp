/*
 * Turns loosely typed setting text into a small set of canonical names. Each public function trims
 * and lower-cases its input, answers the canonical name on a match, and otherwise answers an error
 * that quotes the text in its trimmed, lower-case form.
 */
#include "records/settings_requests.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace pelmor::records {

namespace {
std::string trim_lower(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  // The loops above only narrow the view; the text is copied here, once.
  return ascii_lower(s);
}
}  // namespace

Result<std::string> normalize_desktop_environment(std::string_view text) {
  std::string e = trim_lower(text);
  if (e == "production" || e == "staging") return e;
  // For example, " Dev " is trimmed and lowered to "dev" and comes back as "local".
  if (e == "local" || e == "dev" || e == "developer" || e == "custom") return std::string("local");
  return std::unexpected(fmt::format("Unknown desktop environment '{}'", e));
}

Result<std::string> normalize_kiosk_environment(std::string_view text) {
  std::string e = trim_lower(text);
  if (e == "production" || e == "staging") return e;
  // Narrower than the desktop list: "dev" and "developer" are refused here.
  if (e == "local" || e == "custom") return std::string("local");
  return std::unexpected(fmt::format("Unknown kiosk environment '{}'", e));
}

Result<std::string> normalize_teleop_log_level(std::string_view text) {
  std::string l = trim_lower(text);
  if (l == "debug" || l == "info" || l == "warning" || l == "error") return l;
  if (l == "warn") return std::string("warning");
  return std::unexpected(fmt::format("Invalid teleop log level '{}'. Expected debug, info, warning, or error.", l));
}

}  // namespace pelmor::records
