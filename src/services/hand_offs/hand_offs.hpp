#pragma once
// What one feature hands another, as shared states: the giver registers the state at start, the taker
// looks it up in the application's states and does without it when it is missing (a build or a test
// without the giver). No feature includes another's headers for these.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/directory.hpp"
#include "database/database_manager.hpp"

namespace pelmor::hand_offs {

// The desktop environment settings' update-manifest address, given by the settings feature to the
// desktop update check; an error when the settings cannot be read.
struct DesktopManifestAddress {
  static constexpr const char* STATE_NAME = "DesktopManifestAddress";
  std::function<Result<std::string>()> read;
};

// The completed-recording hand-off, given by dataset sync to the recording run. Without it the
// recording reports that the dataset was not queued.
struct CompletedRecordingSync {
  static constexpr const char* STATE_NAME = "CompletedRecordingSync";
  using Db = std::shared_ptr<DatabaseManager>;
  // (base folder, db, robot id, repo id) -> object key of the queued upload, or the error text.
  std::function<Result<std::string>(const directory::BaseDir&, Db, const std::string&, const std::string&)> queue;
  // (db, limit) -> nothing or the error text of the transmission as a whole.
  std::function<Result<void>(Db, unsigned)> transmit;
};

// The dataset a recording's repo id names, its last part: "Recording repo ID does not contain a valid
// dataset name" when that is empty, "." or "..". Both sides of the hand-off read it.
Result<std::string> dataset_name_from_repo_id(std::string_view repo_id);

}  // namespace pelmor::hand_offs
