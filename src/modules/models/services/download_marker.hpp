#pragma once
// A small file a download leaves in its target folder: which repository the folder holds and whether
// that download has finished. It keeps two repositories from sharing one folder and keeps a folder
// out of the model table until its download is complete.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "records/record.hpp"

namespace pelmor::models {

inline constexpr const char* DOWNLOAD_MARKER_NAME = ".pelmor-download.json";

struct DownloadMarker {
  std::string repo_id;
  bool complete = false;
  static constexpr std::string_view RECORD_NAME = "DownloadMarker";
  static constexpr auto fields() {
    return std::tuple{records::defaulted("repo_id", &DownloadMarker::repo_id),
                      records::defaulted("complete", &DownloadMarker::complete)};
  }
};

// nullopt when there is no marker; an unreadable or malformed one reads as an unfinished download of
// an unknown repository.
std::optional<DownloadMarker> read_download_marker(const std::filesystem::path& dir);
Result<void> write_download_marker(const std::filesystem::path& dir, const DownloadMarker& m);

// Refuses a folder that holds another repository's download, or files not put there by a download.
Result<void> claim_download_folder(const std::filesystem::path& dir, const std::string& repo_id);

}  // namespace pelmor::models
