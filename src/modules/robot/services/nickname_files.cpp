/*
 * Plans and makes the file-system moves of a nickname change in two phases. The planners only
 * look, returning PlannedMove entries; execute_move later makes one rename per entry and records
 * it in the caller's MoveJournal, whose undo reverses what was really done. The disk can change
 * between the phases, so the planning checks are backed by the no-replace rename, and execute_move
 * deals with a destination that turned up meanwhile.
 */
#include "modules/robot/services/nickname_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace pelmor::robot {

namespace {

enum class EntryKind { Missing, Folder, Other };

// The entry itself, not what a link points to.
EntryKind entry_kind(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return EntryKind::Missing;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

constexpr std::array<std::string_view, 2> LEADER_ARM_IDS = {"tandrell_left", "tandrell_right"};

bool is_leader_arm_file(const fs::path& type_folder, std::string_view name) {
  return type_folder.filename() == "tandrell_leader" &&
         std::find(LEADER_ARM_IDS.begin(), LEADER_ARM_IDS.end(), name) != LEADER_ARM_IDS.end();
}

std::string cache_exists_text(std::string_view old_nickname, std::string_view new_nickname) {
  return fmt::format("Cannot rename robot cache from '{}' to '{}': destination already exists", old_nickname,
                     new_nickname);
}

std::string move_failed_text(const fs::path& from, const fs::path& to, int err) {
  return fmt::format("Failed to move '{}' to '{}': {}", lossy_path_text(from), lossy_path_text(to), os_error_text(err));
}

// One of the two walks: every folder in `root` where the old file exists and the new one does not.
Result<void> plan_in_type_folders(const fs::path& root, const std::string& old_name, const std::string& new_name,
                                  std::vector<PlannedMove>& plan) {
  std::error_code ec;
  const auto list_failed = [&] {
    return fmt::format("Failed to list '{}': {}", lossy_path_text(root), os_error_text(ec));
  };
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(list_failed());
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(list_failed());
    folders.push_back(it->path());
  }
  // When increment fails it turns the iterator into the end iterator, so the loop stops as if the
  // folder were exhausted. Without this check a half-read listing would pass for a full one.
  if (ec) return std::unexpected(list_failed());
  // directory_iterator gives no fixed order; sorting makes the plan, and so the order of moves,
  // repeatable.
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    // A link to a folder elsewhere is not walked into.
    if (entry_kind(folder) != EntryKind::Folder) continue;
    // Both names count: the old one would take a leader arm's file away, the new one would put a
    // robot's file in its place. A robot named "tandrell_left" still has its files in other type
    // folders moved.
    if (is_leader_arm_file(folder, old_name) || is_leader_arm_file(folder, new_name)) continue;
    // The suffix is appended because replace_extension would cut a dotted name: "arm.v2" would
    // become "arm.json".
    const fs::path from = folder / (old_name + ".json");
    const fs::path to = folder / (new_name + ".json");
    if (entry_kind(from) == EntryKind::Missing || entry_kind(to) != EntryKind::Missing) continue;
    plan.push_back({.from = from, .to = to, .folder = false});
  }
  return {};
}

}  // namespace

Result<void> check_nickname(std::string_view nickname) {
  PELMOR_TRY_VOID(directory::validate_nickname(nickname));
  PELMOR_TRY_VOID(directory::validate_nickname(nickname, directory::AtSigns::Strip));
  return {};
}

// Gives 0 on success; execute_move tells EEXIST and ENOTEMPTY apart from other errors by this
// number.
int move_no_replace(const fs::path& from, const fs::path& to) { return rename_no_replace(from, to).value(); }

std::vector<std::string> MoveJournal::undo() {
  std::vector<std::string> failures;
  // A failed step does not stop the walk: with moves A, B, C and B stuck, C and A still go back
  // and one text is returned.
  for (auto it = m_moves.rbegin(); it != m_moves.rend(); ++it) {
    if (int err = move_no_replace(it->to, it->from); err != 0) {
      failures.push_back(
          fmt::format("Failed to move '{}' back to '{}': {}", it->to.string(), it->from.string(), os_error_text(err)));
    }
  }
  // Cleared even after failures, so a second undo does nothing.
  m_moves.clear();
  return failures;
}

Result<std::optional<PlannedMove>> plan_robot_cache_move(std::string_view old_nickname, std::string_view new_nickname) {
  auto old_path = directory::get_remote_config_path(old_nickname);
  PELMOR_TRY_VOID(old_path);
  auto new_path = directory::get_remote_config_path(new_nickname);
  PELMOR_TRY_VOID(new_path);
  if (!old_path->has_parent_path()) return std::unexpected(std::string("Failed to resolve old robot cache directory"));
  if (!new_path->has_parent_path()) return std::unexpected(std::string("Failed to resolve new robot cache directory"));
  const fs::path old_dir = old_path->parent_path();
  const fs::path new_dir = new_path->parent_path();
  // Moving one of these would carry every robot's calibration, settings or models along.
  for (const fs::path* dir : {&old_dir, &new_dir}) {
    const std::string name = dir->filename().string();
    if (directory::is_reserved_cache_folder(name)) {
      return std::unexpected(fmt::format("Invalid nickname: '{}' names one of the cache home's own folders", name));
    }
  }
  if (entry_kind(old_dir) == EntryKind::Missing) return std::nullopt;
  // Two different nicknames can lead to the same folder. This must come before the next check,
  // which would otherwise take the robot's own folder for an existing destination.
  if (old_dir == new_dir) return std::nullopt;
  if (entry_kind(new_dir) != EntryKind::Missing) return std::unexpected(cache_exists_text(old_nickname, new_nickname));
  return PlannedMove{.from = old_dir, .to = new_dir, .folder = true};
}

Result<std::vector<PlannedMove>> plan_calibration_moves(std::string_view old_nickname, std::string_view new_nickname) {
  std::vector<PlannedMove> plan;
  const std::string old_name = directory::nickname_file_name(old_nickname);
  const std::string new_name = directory::nickname_file_name(new_nickname);
  // Compared without leading '@': going from "@bob" to "bob" gives "bob" twice, so no calibration
  // file moves although the cache folder may.
  if (old_name.empty() || old_name == new_name) return plan;
  // "@" alone passes the folder check but would name the hidden file ".json".
  PELMOR_TRY_VOID(directory::validate_nickname(new_name, directory::AtSigns::Strip));
  PELMOR_TRY_VOID(directory::validate_nickname(old_name, directory::AtSigns::Strip));
  auto home = directory::get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  const fs::path calibration = *home / "calibration";
  if (entry_kind(calibration) != EntryKind::Folder) return plan;
  for (const char* sub : {"teleoperators", "robots"}) {
    const fs::path root = calibration / sub;
    if (entry_kind(root) != EntryKind::Folder) continue;
    PELMOR_TRY_VOID(plan_in_type_folders(root, old_name, new_name, plan));
  }
  return plan;
}

Result<void> execute_move(const PlannedMove& move, std::string_view old_nickname, std::string_view new_nickname,
                          MoveJournal& journal) {
  if (move.folder) {
    std::error_code ec;
    // Only the cache folder may need a new parent; a calibration file is renamed within the folder
    // it already sits in.
    fs::create_directories(move.to.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          fmt::format("Failed to create folder '{}': {}", lossy_path_text(move.to.parent_path()), os_error_text(ec)));
    }
  }
  const int err = move_no_replace(move.from, move.to);
  if (move.folder && (err == EEXIST || err == ENOTEMPTY))
    return std::unexpected(cache_exists_text(old_nickname, new_nickname));
  // Success without a journal entry: nothing moved, so undo must not touch the file that now has
  // the new name.
  if (!move.folder && err == EEXIST) return {};  // appeared meanwhile: both files stay as they are
  if (err != 0) return std::unexpected(move_failed_text(move.from, move.to, err));
  // Recorded only after the rename succeeded, so undo never tries to reverse a move that was not
  // made.
  journal.record(move.from, move.to);
  return {};
}

}  // namespace pelmor::robot
