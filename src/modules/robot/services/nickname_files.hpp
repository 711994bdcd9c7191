#pragma once
// The file half of a nickname change: the robot cache folder and the calibration files move to the
// new nickname. Every move is a no-replace rename of the entry itself (links are moved, never
// followed), and each one is written to a journal so that a later failure can move everything back.
// Blocking file-system calls; any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace pelmor::robot {

namespace fs = std::filesystem;

// The moves done so far, undone newest first.
class MoveJournal {
 public:
  void record(fs::path from, fs::path to) { m_moves.push_back({std::move(from), std::move(to)}); }
  bool empty() const { return m_moves.empty(); }
  std::size_t size() const { return m_moves.size(); }
  // Moves every entry back (no-replace); returns one text per move that could not be undone.
  std::vector<std::string> undo();

 private:
  struct Move {
    fs::path from, to;
  };
  std::vector<Move> m_moves;
};

// One move of a nickname change, planned before anything moves.
struct PlannedMove {
  fs::path from, to;
  bool folder = false;  // the robot cache folder (else a calibration file)
};

// The move of <cache home>/<old> to <cache home>/<new>, if there is one. Fails with the nickname texts
// (old first, see directory::validate_nickname), "Invalid nickname: '{}' names one of the cache home's
// own folders" or "Cannot rename robot cache from '{}' to '{}': destination already exists".
Result<std::optional<PlannedMove>> plan_robot_cache_move(std::string_view old_nickname, std::string_view new_nickname);
// The renames of <type folder>/<old>.json to <new>.json in every folder of calibration/teleoperators
// and calibration/robots where the old file exists and the new one does not (sorted by folder). The
// names are trimmed and freed of leading '@'. The desktop leader-arm files are never moved.
Result<std::vector<PlannedMove>> plan_calibration_moves(std::string_view old_nickname, std::string_view new_nickname);
// Makes one planned move and records it in `journal`. A calibration file whose new name appeared
// meanwhile is left as it is; a cache folder's gives the cache text above. Else the system's I/O text.
Result<void> execute_move(const PlannedMove& move, std::string_view old_nickname, std::string_view new_nickname,
                          MoveJournal& journal);

// The rule every nickname a command stores obeys: it names the robot's folder (trimmed) and its
// calibration files and runtime id (trimmed, leading '@' removed), so both forms must pass
// directory::validate_nickname. Its texts are that rule's.
Result<void> check_nickname(std::string_view nickname);

// rename_no_replace: never over another file; the errno on failure.
int move_no_replace(const fs::path& from, const fs::path& to);

}  // namespace pelmor::robot
