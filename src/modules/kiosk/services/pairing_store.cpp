/*
 * Keeps the pairing state and the device credentials as two JSON files in a folder chosen by the
 * kiosk environment. Loading tells a file that is not there, which gives an empty state, from one
 * that is damaged, which gives an error naming the path. Both saves first make the folder private
 * and then replace the file whole. The credentials file is written only from a complete claim, and
 * its presence alone settles that no refresh is needed before the host starts.
 */
#include "modules/kiosk/services/pairing_store.hpp"

#include <fcntl.h>

#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "modules/kiosk/services/kiosk_rules.hpp"
#include "services/environment/environment_settings.hpp"
#include "services/log/log_writer.hpp"

namespace pelmor::kiosk {

namespace {

namespace fs = std::filesystem;

constexpr const char* STATE_FILE = "cloud_pairing_state.json";
constexpr const char* CREDENTIALS_FILE = "cloud_device_credentials.json";

// The folder and its "pairing" parent are the owner's alone.
Result<void> create_private_folder(const fs::path& dir) {
  if (auto ec = create_dir_all(dir)) return std::unexpected(os_error_text(ec));
  // The mode is set on folders that already exist too, which narrows ones created earlier with
  // wider rights. The parent is touched only when it is named "pairing", so no unrelated folder
  // loses its access rights.
  for (const fs::path& p : {dir.parent_path(), dir}) {
    if (p.filename() == "pairing" || p == dir) ::chmod(p.c_str(), 0700);
  }
  return {};
}

void append_pairing_log(const directory::BaseDir& base, std::string_view message) {
  auto root = directory::get_project_root(base);
  // Without a project root there is no place for the log, and the line is dropped.
  if (!root) return;
  append_log_line(*root / "logs" / "pairing.log", std::string_view("pairing"), message);
}

}  // namespace

bool holds_text(const std::optional<std::string>& s) { return s && !trim_unicode(*s).empty(); }

Result<void> write_secret_file(const fs::path& path, std::string_view bytes) {
  // The mode goes in with the write because a chmod afterwards would leave a moment in which
  // others could read the token.
  if (auto ec = replace_file_durably(path, bytes, {.mode = 0600})) return std::unexpected(os_error_text(ec));
  return {};
}

void remove_pairing_leftovers() {
  auto home = directory::get_lerobot_home_dir();
  if (!home) return;
  std::error_code ec;
  // With the error code a missing "pairing" folder gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator(*home / "pairing", ec)) {
    std::error_code st;
    // symlink_status looks at the entry itself, so a link to a folder is skipped. O_NOFOLLOW below
    // refuses an entry that became a link after this check, and the cleaning then works on the
    // opened folder, not on its name.
    if (!fs::is_directory(fs::symlink_status(e.path(), st))) continue;
    const UniqueFd dir(::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) remove_dead_writers_temps(dir.get());
  }
}

// The environment key is part of the path, so changing the environment switches to another pairing
// and leaves the earlier one on disk.
Result<fs::path> cloud_pairing_dir() {
  auto home = PELMOR_TRY(directory::get_lerobot_home_dir());
  auto key = PELMOR_TRY(environment::kiosk_environment_key());
  return home / "pairing" / key;
}

Result<fs::path> cloud_device_credentials_path() { return PELMOR_TRY(cloud_pairing_dir()) / CREDENTIALS_FILE; }

Result<PersistedCloudPairingState> load_cloud_pairing_state() {
  const fs::path path = PELMOR_TRY(cloud_pairing_dir()) / STATE_FILE;
  struct stat st {};
  // Any failure of stat, not only a missing file, gives the empty state; errors are reported only
  // from the reading on.
  if (::stat(path.c_str(), &st) != 0) return PersistedCloudPairingState{};
  auto read = read_file(path);
  if (!read) {
    return std::unexpected(
        fmt::format("Failed to read cloud pairing state file {}: {}", path.string(), os_error_text(read.error())));
  }
  const std::string text = std::move(*read);
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        fmt::format("Failed to read cloud pairing state file {}: stream did not contain valid UTF-8", path.string()));
  }
  // A byte-order mark is no JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        fmt::format("Failed to parse cloud pairing state file {}: expected value at line 1 column 1", path.string()));
  }
  auto state = records::parse_text<PersistedCloudPairingState>(text);
  if (!state) {
    return std::unexpected(
        fmt::format("Failed to parse cloud pairing state file {}: {}", path.string(), state.error()));
  }
  return *state;
}

// The folder comes first, since the replacement file can only be written into an existing one.
// Each error names the path and the system's text, not the contents.
Result<void> save_cloud_pairing_state(const PersistedCloudPairingState& state) {
  const fs::path dir = PELMOR_TRY(cloud_pairing_dir());
  const fs::path path = dir / STATE_FILE;
  if (auto made = create_private_folder(dir); !made) {
    return std::unexpected(
        fmt::format("Failed to create cloud pairing state directory {}: {}", dir.string(), made.error()));
  }
  if (auto written = write_secret_file(path, records::to_pretty_text(state)); !written) {
    return std::unexpected(
        fmt::format("Failed to write cloud pairing state file {}: {}", path.string(), written.error()));
  }
  return {};
}

Result<void> save_cloud_device_credentials(const directory::BaseDir& base, const PersistedCloudPairingState& s) {
  // A pending or ended pairing is no error here, and a credentials file already on disk stays as
  // it is.
  if (!s.status || *s.status != "claimed") return {};
  const std::pair<const char*, const std::optional<std::string>*> required[] = {
      {"device_id", &s.device_id},
      {"owned_robot_id", &s.owned_robot_id},
      {"api_base_url", &s.api_base_url},
      {"device_auth_token", &s.device_auth_token}};
  // Stops at the first member that is absent or blank and logs its name, not its value. With
  // neither device_id nor device_auth_token, only device_id is reported. The skip returns success,
  // so the caller logs no failed save.
  for (const auto& [key, value] : required) {
    if (!holds_text(*value)) {
      append_pairing_log(base, fmt::format("Cloud pairing claim is missing {}; skipping credential file update.", key));
      return {};
    }
  }
  const auto c = records::credentials_from_state(s, wall_clock_ms());
  if (!c) return {};
  const fs::path path = PELMOR_TRY(cloud_device_credentials_path());
  const fs::path dir = path.parent_path();
  if (auto made = create_private_folder(dir); !made) {
    return std::unexpected(
        fmt::format("Failed to create cloud device credential directory {}: {}", dir.string(), made.error()));
  }
  if (auto written = write_secret_file(path, records::to_pretty_text(*c)); !written) {
    return std::unexpected(
        fmt::format("Failed to write cloud device credentials file {}: {}", path.string(), written.error()));
  }
  return {};
}

Result<bool> pairing_refresh_needed() {
  const fs::path dir = PELMOR_TRY(cloud_pairing_dir());
  struct stat st {};
  // Existing credentials settle the answer before the state file is read.
  if (::stat((dir / CREDENTIALS_FILE).c_str(), &st) == 0) return false;
  auto state = load_cloud_pairing_state();
  // An unreadable state counts as empty and so gives false. A state that holds only a pairing code
  // gives true.
  const PersistedCloudPairingState s = state ? *state : PersistedCloudPairingState{};
  return holds_text(s.active_session_id) || holds_text(s.pairing_code) || (s.status && *s.status == "pending");
}

}  // namespace pelmor::kiosk
