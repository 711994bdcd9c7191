/*
 * Reads and writes the marker file that ties a model folder to one repository, and decides whether
 * a download may use a folder. claim_download_folder reads the marker first, looks at the folder's
 * contents only when there is none, and writes a new unfinished marker last. Refusals come back as
 * text meant for the user.
 */
#include "modules/models/services/download_marker.hpp"

#include <fmt/format.h>

#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

namespace pelmor::models {

namespace fs = std::filesystem;

std::optional<DownloadMarker> read_download_marker(const fs::path& dir) {
  const fs::path file = dir / DOWNLOAD_MARKER_NAME;
  std::error_code ec;
  // Looks at the entry itself and does not follow a link, so a dangling link under the marker's
  // name still counts as a marker, one that cannot be read.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  // A failed read becomes empty text, which does not parse, so both failures end in the default
  // marker: empty repo_id, not complete. Such a folder is then refused to a download with a real
  // repository id.
  auto m = records::parse_text<DownloadMarker>(read_file(file).value_or(""));
  return m ? *m : DownloadMarker{};
}

Result<void> write_download_marker(const fs::path& dir, const DownloadMarker& m) {
  const fs::path file = dir / DOWNLOAD_MARKER_NAME;
  // A non-zero error code means the write failed; the message names both the file and the system's
  // reason.
  if (auto ec =
          replace_file_durably(file, records::to_pretty_text(m), {.mode = std::nullopt, .sweep_dead_writers = true}))
    return std::unexpected(fmt::format("Failed to write download marker: Failed to write '{}': {}",
                                       lossy_path_text(file), os_error_text(ec)));
  return {};
}

Result<void> claim_download_folder(const fs::path& dir, const std::string& repo_id) {
  if (auto marker = read_download_marker(dir)) {
    // The same repository may use its folder again. The marker is left untouched, so its complete
    // flag keeps the value it had.
    if (marker->repo_id == repo_id) return {};
    return std::unexpected(fmt::format(
        "The model folder {} already holds a download of {}. Give this download a model name so it gets a "
        "folder of its own.",
        lossy_path_text(dir), marker->repo_id.empty() ? std::string("another repository") : marker->repo_id));
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened, such as one that does not exist yet, sets ec and is treated as
  // empty. A single entry of any kind is enough to refuse.
  if (!ec && it != fs::directory_iterator()) {
    return std::unexpected(
        fmt::format("The model folder {} already holds files that were not downloaded from {}. Give this download "
                    "a model name so it gets a folder of its own.",
                    lossy_path_text(dir), repo_id));
  }
  // Marks the folder as unfinished at the moment it is claimed, so a later call for the same
  // repository passes the check above even if files have arrived since.
  return write_download_marker(dir, DownloadMarker{.repo_id = repo_id, .complete = false});
}

}  // namespace pelmor::models
