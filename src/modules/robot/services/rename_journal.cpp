/*
 * Stores a planned rename as one JSON file per robot row and settles the files that an interrupted
 * change left behind. Writing turns a RenameJournal into a JournalFile and refuses text that would
 * not survive the round trip; reading goes the opposite way. Recovery lets the database row pick
 * the direction and passes over moves that need no work, so a recovery that is itself cut short
 * can run again.
 */
#include "modules/robot/services/rename_journal.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "database/owned_robot.hpp"
#include "database/sql.hpp"
#include "records/record.hpp"

namespace pelmor::robot {

namespace {

constexpr const char* FOLDER = "nickname-rename";

// Row ids are ours (UUIDs); anything else would not be a plain file name.
bool plain_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // With no '.' or '/' allowed, an id such as "../x" fails, and the path built from an id stays
    // inside the journal folder.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Empty both without an app data folder and for an id that is not plain. Writing reports that as
// an error, removal quietly does nothing.
std::optional<fs::path> journal_path(const std::string& id) {
  auto folder = rename_journal_folder();
  if (!folder || !plain_id(id)) return std::nullopt;
  return *folder / (id + ".json");
}

enum class Side { Missing, Present };
Side side(const fs::path& p) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link is Present. Only not_found gives Missing; an
  // entry whose status cannot be read also counts as Present.
  return fs::symlink_status(p, ec).type() == fs::file_type::not_found ? Side::Missing : Side::Present;
}

// The file's form; a key it lacks reads as empty.
struct JournalMove {
  std::string from, to;
  bool folder = false;
  static constexpr std::string_view RECORD_NAME = "JournalMove";
  static constexpr auto fields() {
    return std::tuple{records::defaulted("from", &JournalMove::from), records::defaulted("to", &JournalMove::to),
                      records::defaulted("folder", &JournalMove::folder)};
  }
};

struct JournalFile {
  std::string id, old_nickname, new_nickname;
  std::vector<JournalMove> moves;
  static constexpr std::string_view RECORD_NAME = "JournalFile";
  static constexpr auto fields() {
    // The keys differ from the member names. Renaming a key would make that field of a journal
    // already on disk read as empty.
    return std::tuple{records::defaulted("id", &JournalFile::id), records::defaulted("old", &JournalFile::old_nickname),
                      records::defaulted("new", &JournalFile::new_nickname),
                      records::defaulted("moves", &JournalFile::moves)};
  }
};

std::optional<RenameJournal> read_journal(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto file = records::parse_text<JournalFile>(*text);
  if (!file) return std::nullopt;
  RenameJournal r{std::move(file->id), std::move(file->old_nickname), std::move(file->new_nickname), {}};
  for (auto& m : file->moves) r.moves.push_back({fs::path(std::move(m.from)), fs::path(std::move(m.to)), m.folder});
  return r;
}

}  // namespace

std::optional<fs::path> rename_journal_folder() {
  auto base = directory::app_data_dir();
  if (!base) return std::nullopt;
  return *base / FOLDER;
}

Result<void> write_rename_journal(const RenameJournal& journal) {
  auto path = journal_path(journal.id);
  if (!path) return std::unexpected(fmt::format("Failed to write the rename journal for robot '{}'", journal.id));
  JournalFile file{journal.id, journal.old_nickname, journal.new_nickname, {}};
  for (const auto& m : journal.moves) file.moves.push_back({m.from.string(), m.to.string(), m.folder});
  if (auto ec = create_dir_all(path->parent_path())) {
    return std::unexpected(
        fmt::format("Failed to create folder '{}': {}", lossy_path_text(path->parent_path()), os_error_text(ec)));
  }
  // A replaced byte would name another file at recovery: such a path is refused before any move.
  const bool utf8 = is_valid_utf8(file.id) && is_valid_utf8(file.old_nickname) && is_valid_utf8(file.new_nickname) &&
                    std::all_of(file.moves.begin(), file.moves.end(),
                                [](const JournalMove& m) { return is_valid_utf8(m.from) && is_valid_utf8(m.to); });
  if (!utf8) {
    return std::unexpected(
        fmt::format("Failed to write the rename journal '{}': a path is not valid UTF-8", lossy_path_text(*path)));
  }
  const std::string text = records::to_compact_text(file);
  if (auto ec = replace_file_durably(*path, text)) {
    return std::unexpected(
        fmt::format("Failed to write the rename journal '{}': {}", lossy_path_text(*path), os_error_text(ec)));
  }
  return {};
}

void remove_rename_journal(const std::string& id) {
  auto path = journal_path(id);
  if (!path) return;
  std::error_code ec;
  // Removing a file that is already gone is not an error here, so repeated calls log nothing.
  fs::remove(*path, ec);
  if (ec) log_diagnostic("Failed to remove the rename journal '{}': {}", path->c_str(), ec.message());
}

RenameRecovery recover_nickname_renames(db::Connection& conn) {
  RenameRecovery out;
  auto folder = rename_journal_folder();
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return out;
  // Gathered first and handled after the walk, since handling a journal can delete it.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(*folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) {
      fs::remove(entry.path(), ec);  // a journal never completed: nothing had moved yet
      continue;
    }
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  for (const auto& file : files) {
    // Counted before reading, so unreadable journals are included: one unreadable, one completed
    // and one undone give journals 3, rolled_forward 1 and rolled_back 1.
    ++out.journals;
    auto journal = read_journal(file);
    // A journal without an "id" key parses with an empty id, which plain_id refuses, so it is
    // reported and kept.
    if (!journal || !plain_id(journal->id)) {
      out.failures.push_back(fmt::format("Unreadable rename journal '{}'", lossy_path_text(file)));
      continue;
    }
    auto row = db::read_row_by_id<db::OwnedRobotRow>(conn, db::OWNED_ROBOT_ENTITY, journal->id,
                                                     &db::owned_robot_from_query_result);
    // Without an answer from the database neither direction is certain, so nothing moves and the
    // journal waits for a later recovery.
    if (!row) {
      out.failures.push_back(fmt::format("Rename journal '{}': {}", lossy_path_text(file), row.error()));
      continue;
    }
    // The row is written after every move: holding the new nickname, the moves all happened and
    // only the journal's removal was cut short; otherwise they are undone.
    const bool forward = *row && (*row)->nickname == journal->new_nickname;
    // Kept per journal because out.failures gathers the texts of all of them; testing that list
    // instead would let one stuck journal hold back those after it.
    std::size_t failed = 0;
    auto move = [&](const fs::path& from, const fs::path& to) {
      // When both sides exist neither is touched, which matches execute_move leaving a calibration
      // file alone if its new name is taken.
      if (side(from) == Side::Missing || side(to) == Side::Present) return;  // not made, or already made
      if (int err = move_no_replace(from, to); err != 0) {
        ++failed;
        out.failures.push_back(fmt::format("Failed to move '{}' to '{}': {}", lossy_path_text(from),
                                           lossy_path_text(to), os_error_text(err)));
      }
    };
    if (forward) {
      for (const auto& m : journal->moves) move(m.from, m.to);
    } else {
      // Newest first, as in MoveJournal::undo: for a plan of cache folder then calibration file,
      // the file goes back before the folder.
      for (auto it = journal->moves.rbegin(); it != journal->moves.rend(); ++it) move(it->to, it->from);
    }
    if (failed == 0) {
      fs::remove(file, ec);
      ++(forward ? out.rolled_forward : out.rolled_back);
    }
  }
  return out;
}

}  // namespace pelmor::robot
