#pragma once
// The on-disk journal of a nickname change, so that a kill at any moment leaves the robot's name
// the same everywhere: the planned moves are written (durably) before the first one is made and
// the file is removed after the row is written. At start, an unfinished change is completed in the
// direction that is certain: forward when the row already holds the new nickname, else back.
//
// One file per robot row: <app data>/nickname-rename/<row id>.json. Blocking file calls; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "modules/robot/services/nickname_files.hpp"

namespace pelmor::db {
class Connection;
}

namespace pelmor::robot {

struct RenameJournal {
  std::string id;  // the owned robot's row id
  std::string old_nickname, new_nickname;
  std::vector<PlannedMove> moves;
};

// <app data>/nickname-rename; nullopt without a home folder.
std::optional<fs::path> rename_journal_folder();

// Written before the first move; the error names the journal file.
Result<void> write_rename_journal(const RenameJournal& journal);
void remove_rename_journal(const std::string& id);

struct RenameRecovery {
  std::size_t journals = 0;
  std::size_t rolled_back = 0, rolled_forward = 0;
  std::vector<std::string> failures;  // moves that could not be made; the journal is kept then
};

// Completes every unfinished change found (before any command runs).
RenameRecovery recover_nickname_renames(db::Connection& conn);

}  // namespace pelmor::robot
