/*
 * Takes a finished recording's info file into the metadata queue and offers this to the recording
 * code as two callbacks. Queueing derives the dataset name from the repo id, finds it in a fresh
 * discovery report, reads the info file under that report's root and wraps its JSON with the
 * report's version and totals. Delivery is a separate callback: queueing needs only the database,
 * while delivery also needs the services to be alive.
 */
#include "modules/dataset_sync/services/recording_metadata.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "database/database_manager.hpp"
#include "modules/dataset_sync/services/upload_module.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"
#include "records/record.hpp"

namespace pelmor::dataset_sync {

namespace {

namespace fs = std::filesystem;

// Compares whole path components, so "/data/root2" is not inside "/data/root", as a text prefix
// test would say. The root itself counts as inside. Both paths must already be canonical, because
// ".." is not resolved here.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

Result<nlohmann::json> read_completed_dataset_metadata(const std::string& root_text, const std::string& info_text) {
  std::error_code ec;
  const fs::path root = fs::canonical(root_text, ec);
  if (ec) return std::unexpected(fmt::format("Failed to validate dataset root: {}", os_error_text(ec)));
  struct stat st {};
  // lstat runs on the path as given: after canonical() a final symlink would already be resolved
  // and could not be refused.
  if (::lstat(info_text.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Failed to inspect dataset metadata: {}", os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Dataset metadata must be a regular, non-symlink file"));
  // Exactly 1,048,576 bytes still passes.
  if (static_cast<std::uintmax_t>(st.st_size) > METADATA_LIMIT)
    return std::unexpected(std::string("Dataset metadata exceeds the 1 MiB safety limit"));
  // lstat judges only the last component; a symlinked parent directory that leads out of the root
  // shows up once the path is resolved here.
  const fs::path canonical = fs::canonical(info_text, ec);
  if (ec) return std::unexpected(fmt::format("Failed to validate dataset metadata path: {}", os_error_text(ec)));
  if (!inside(root, canonical))
    return std::unexpected(std::string("Dataset metadata path escapes the approved LeRobot root"));

  // Opened without following a final link and checked again on the open file, so a swap after the
  // checks above cannot make us read something else; the read is bounded as well.
  const UniqueFd fd(retry_on_eintr([&] { return ::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return std::unexpected(fmt::format("Failed to read completed dataset metadata: {}", os_error_text(errno)));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return std::unexpected(std::string("Dataset metadata must be a regular, non-symlink file"));
  auto read = read_all(fd.get(), METADATA_LIMIT);
  // A file that grew after the size check gets the same message as one that was too large from the
  // start.
  if (!read && read.error().value() == EFBIG)
    return std::unexpected(std::string("Dataset metadata exceeds the 1 MiB safety limit"));
  if (!read)
    return std::unexpected(fmt::format("Failed to read completed dataset metadata: {}", os_error_text(read.error())));
  auto doc = records::parse_text<nlohmann::json>(*read);
  if (!doc) return std::unexpected(fmt::format("Completed dataset metadata is invalid JSON: {}", doc.error()));
  return doc;
}

Result<std::string> queue_completed_recording(const directory::BaseDir& base, db::Connection& conn,
                                              const std::string& robot_id, const std::string& repo_id) {
  const auto name = PELMOR_TRY(hand_offs::dataset_name_from_repo_id(repo_id));
  // An exception from discovery becomes an error result, so callers handle one kind of failure.
  // The catch spells out the Result type because both returns of the lambda must deduce to the
  // same type.
  Result<records::DiscoveryReport> report = [&base] {
    try {
      return discover_upload_datasets_via_module(base);
    } catch (const std::exception& e) {
      return Result<records::DiscoveryReport>(
          std::unexpected(fmt::format("Dataset discovery task failed: {}", e.what())));
    }
  }();
  PELMOR_TRY_VOID(report);
  // Points into the report's list, so the report must stay alive and unchanged until the totals
  // are copied below. The first dataset with the name wins.
  const records::UploadDataset* match = nullptr;
  for (const auto& d : report->datasets) {
    if (d.name == name) {
      match = &d;
      break;
    }
  }
  // Nothing has been queued at this point, so the same recording can be handed over again later.
  if (!match)
    return std::unexpected(fmt::format("Dataset {} is not yet classified as complete by the sync module", name));
  auto info = PELMOR_TRY(read_completed_dataset_metadata(report->root, match->infoPath));
  // The trimmed id is used both in the document and as the dataset id, so surrounding spaces do
  // not lead to a second row for the same content.
  const std::string trimmed = trim_unicode(repo_id);
  nlohmann::json document = nlohmann::json::object();
  document["source"] = "lerobot-record";
  document["repoId"] = trimmed;
  document["info"] = std::move(info);
  document["codebaseVersion"] = match->codebaseVersion;
  document["totalEpisodes"] = match->totalEpisodes;
  document["totalFrames"] = match->totalFrames;
  auto queued = PELMOR_TRY(queue_dataset_metadata_upload(conn, robot_id, trimmed, document));
  // The key is returned for a duplicate as well; the caller cannot tell it from a new row.
  return queued.objectKey;
}

std::shared_ptr<hand_offs::CompletedRecordingSync> recording_hand_off(
    const std::shared_ptr<DatasetSyncServices>& services) {
  // Both are states of the one context and go with it in either order: the hand-off holds the
  // services weakly.
  std::weak_ptr<DatasetSyncServices> weak = services;
  auto sync = std::make_shared<hand_offs::CompletedRecordingSync>();
  // Captures nothing, so queueing still works after the services are gone.
  sync->queue = [](const directory::BaseDir& base, const hand_offs::CompletedRecordingSync::Db& db,
                   const std::string& robot_id, const std::string& repo_id) -> Result<std::string> {
    if (!db) return std::unexpected(std::string(db::DATABASE_NOT_INITIALIZED));
    return queue_completed_recording(base, *db->connection(), robot_id, repo_id);
  };
  sync->transmit = [weak](const hand_offs::CompletedRecordingSync::Db& db, unsigned limit) -> Result<void> {
    if (!db) return std::unexpected(std::string(db::DATABASE_NOT_INITIALIZED));
    // The locked pointer keeps the services alive until the run returns; once they are gone,
    // delivery reports an error.
    auto services = weak.lock();
    if (!services) return std::unexpected(std::string("Dataset sync is not available"));
    // The summary is dropped and only failure is passed on; a pass that is held back also arrives
    // here as an error.
    PELMOR_TRY(transmit_unless_holding_back(*services, *db->connection(), limit));
    return {};
  };
  return sync;
}

}  // namespace pelmor::dataset_sync
