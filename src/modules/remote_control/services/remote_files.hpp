#pragma once
// The key-state and rollout stop files. They live in a private per-user folder
// ($XDG_RUNTIME_DIR/pelmor-studio, else /tmp/pelmor-studio-<uid>, 0700, ours, not a link) and are
// opened without following links, so no other local user can plant, read or redirect them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/private_dir.hpp"
#include "base/result.hpp"

namespace pelmor::remote {

namespace fs = std::filesystem;

// The folder itself (base/private_dir.hpp).
using pelmor::ensure_private_temp_dir;
using pelmor::private_temp_dir;

// <private temp>/tandrell-keyboard-<sanitised nickname>.json; touches no file.
fs::path keyboard_state_path(std::string_view nickname);
// <private temp>/pelmor-studio-rollout-<sanitize_rollout_name>.stop; touches no file.
fs::path rollout_stop_file_path(std::string_view nickname);

// Compact JSON array of the key names, e.g. ["w","space"]; [] for none.
std::string encode_keyboard_state(const std::vector<std::string>& keys);
// Errors: "Failed to encode keyboard state: {}", "Failed to update keyboard state at {}: {}".
Result<void> write_keyboard_state(std::string_view nickname, const std::vector<std::string>& keys);

// Replaces `path` (inside the private folder) with `bytes` durably (base/fs_util), 0600: a link
// there is replaced, not followed, and a reader sees the old or the new content whole.
// Error: the cause text ("Permission denied (os error 13)", ...).
Result<void> write_private_file(const fs::path& path, std::string_view bytes);
// Reads a private file (links not followed); nullopt when it cannot be read.
std::optional<std::string> read_private_file(const fs::path& path);
// unlink; every failure, a missing file included, is ignored.
void remove_private_file(const fs::path& path);

}  // namespace pelmor::remote
