#pragma once
// The kiosk's cloud pairing on disk: one folder per kiosk environment holding the pairing state and
// the device credentials the robot host reads. Both files hold the device token: they are written
// atomically, 0600 from creation, in 0700 folders, and the token is never logged.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "records/cloud_pairing.hpp"

namespace pelmor::kiosk {

using records::PersistedCloudPairingState;

// <LeRobot home>/pairing/<environment key>; nothing created.
Result<std::filesystem::path> cloud_pairing_dir();
Result<std::filesystem::path> cloud_device_credentials_path();

// The empty state when there is no file.
Result<PersistedCloudPairingState> load_cloud_pairing_state();
Result<void> save_cloud_pairing_state(const PersistedCloudPairingState& state);
// Writes the credentials of a complete claim; otherwise nothing (a skip line in pairing.log when a
// claimed state lacks a member).
Result<void> save_cloud_device_credentials(const directory::BaseDir& base, const PersistedCloudPairingState& state);
// False once credentials exist; true for a session, a code or a "pending" status.
Result<bool> pairing_refresh_needed();

// True when the text holds more than Unicode white space.
bool holds_text(const std::optional<std::string>& s);

// At start: the temporaries that killed writers left in every environment's pairing folder (each
// may hold the device token); the folders themselves are left as they are.
void remove_pairing_leftovers();

// Replaces `path` atomically with a 0600 file holding `bytes`; the error is the system's text.
Result<void> write_secret_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelmor::kiosk
