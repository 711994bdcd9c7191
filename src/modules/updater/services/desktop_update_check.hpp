#pragma once
// The desktop application's update check (desktop_update_check): reads the desktop manifest and
// tells whether it offers a newer version than this one. Blocking (one request); any thread.
#include <cstddef>
#include <string>
#include <string_view>

#include "modules/updater/models/update_check_records.hpp"
#include "services/http/http_client.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::updater {

// Release notes reach a page: longer notes are cut (on a character boundary) and marked.
inline constexpr std::size_t RELEASE_NOTES_LIMIT = 16u << 10;

// The lenient version comparison of the desktop application's update check.
bool is_newer_version(std::string_view current, std::string_view candidate);

// The manifest address: the desktop environment settings' one (`hand_offs::DesktopManifestAddress`); when they
// cannot be read (or no feature gives them), TANDRELL_UPDATER_URL, else the built-in address.
DesktopUpdateCheckResult desktop_update_check(AppContext& app, http::HttpClient& http,
                                              const std::string& current_version);

}  // namespace pelmor::updater
