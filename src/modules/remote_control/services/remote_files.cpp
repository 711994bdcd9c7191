/*
 * Builds the paths of the key-state and rollout stop files and reads, replaces and removes such
 * files. write_keyboard_state ties the parts together: it derives the path from the nickname,
 * encodes the keys and hands both to write_private_file. Processes meet through these paths, so
 * writer and reader must derive them from the same nickname.
 */
#include "modules/remote_control/services/remote_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs_util.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/private_dir.hpp"
#include "base/sys_call.hpp"
#include "base/unique_fd.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "records/decode.hpp"

namespace pelmor::remote {

namespace {
// Every nickname a request may carry names these files, and their temporary names while they are
// replaced (".<name>.tmp-<pid>-<counter>"), within the system's file-name limit.
constexpr std::string_view KEY_STATE_PREFIX = "tandrell-keyboard-", KEY_STATE_SUFFIX = ".json";
constexpr std::string_view STOP_PREFIX = "pelmor-studio-rollout-", STOP_SUFFIX = ".stop";
// The fixed characters of a temporary name: 1 for the first dot, 5 for ".tmp-" and 1 for the dash
// between pid and counter, 7 in all.
constexpr std::size_t TEMP_TEXT = std::string_view(".").size() + std::string_view(".tmp-").size() + 1;
// The added 7 and 10 leave room for the digits of the pid and the counter. The stop file needs 22
// + 5 + 7 + 17 = 51 characters beside the nickname, the key-state file 18 + 5 + 7 + 17 = 47. A
// longer prefix fails the build here instead of failing later on a long nickname.
static_assert(STOP_PREFIX.size() + STOP_SUFFIX.size() + TEMP_TEXT + 7 + 10 <= records::NICKNAME_FILE_NAME_OVERHEAD);
static_assert(KEY_STATE_PREFIX.size() + KEY_STATE_SUFFIX.size() + TEMP_TEXT + 7 + 10 <=
              records::NICKNAME_FILE_NAME_OVERHEAD);
}  // namespace

fs::path keyboard_state_path(std::string_view nickname) {
  return private_temp_dir() /
         fmt::format("{}{}{}", KEY_STATE_PREFIX, sanitize_key_state_name(nickname), KEY_STATE_SUFFIX);
}

fs::path rollout_stop_file_path(std::string_view nickname) {
  return private_temp_dir() / fmt::format("{}{}{}", STOP_PREFIX, sanitize_rollout_name(nickname), STOP_SUFFIX);
}

std::string encode_keyboard_state(const std::vector<std::string>& keys) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out.push_back(',');
    // Dumping through Json escapes quotes and control characters, and the replace handler turns
    // invalid UTF-8 into a replacement character where the default would throw.
    out += Json(keys[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out.push_back(']');
  return out;
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  // Only a direct child of the private folder is accepted, because the write below uses just the
  // file name, relative to the opened folder.
  if (path.parent_path() != private_temp_dir()) return std::unexpected(std::string("not a private file"));
  auto dir = open_private_dir();
  PELMOR_TRY_VOID(dir);
  // Readers poll these files: a rename shows them the old or the new content, never a cut one.
  if (auto ec =
          replace_file_durably_at(dir->get(), path.filename().string(), bytes, {.mode = 0600, .refuse_link = true}))
    return std::unexpected(os_error_text(ec));
  return {};
}

std::optional<std::string> read_private_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the file itself is a link, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile. Callers get the same nullopt for a missing file
  // and an unreadable one.
  const UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  auto text = read_all(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

void remove_private_file(const fs::path& path) { (void)::unlink(path.c_str()); }

Result<void> write_keyboard_state(std::string_view nickname, const std::vector<std::string>& keys) {
  const fs::path path = keyboard_state_path(nickname);
  auto ok = write_private_file(path, encode_keyboard_state(keys));
  if (!ok) return std::unexpected(fmt::format("Failed to update keyboard state at {}: {}", path.string(), ok.error()));
  return {};
}

}  // namespace pelmor::remote
