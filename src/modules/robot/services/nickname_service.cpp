#include "modules/robot/services/nickname_service.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/date_time.hpp"
#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "database/sql.hpp"
#include "modules/robot/services/nickname_files.hpp"
#include "modules/robot/services/rename_journal.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor::robot {

namespace {

// Another row (deleted ones included: the unique index covers them) already holding the nickname.
Result<bool> nickname_taken_by_other(db::Connection& conn, const std::string& id, const std::string& nickname) {
  return conn.run([&](SQLite::Database& sql) -> Result<bool> {
    auto n = db::query_count(sql, "SELECT COUNT(*) FROM \"owned_robot\" WHERE \"nickname\" = ? AND \"id\" <> ?",
                             {nickname, id});
    PELMOR_TRY_VOID(n);
    return *n > 0;
  });
}

// True when everything moved back; else the journal on disk stays for the next start to finish.
bool undo_moves(MoveJournal& journal) {
  const auto failures = journal.undo();
  for (const auto& failure : failures) log_diagnostic("{}", failure);
  return failures.empty();
}

}  // namespace

RunsRegisteredFn registry_lookup(AppContext& app) {
  return [supervisor = app.states().get<runs::RunSupervisor>()](std::string_view nickname) {
    return supervisor && supervisor->live_on(nickname).has_value();
  };
}

NicknameRequest nickname_request(records::UpdateOwnedRobotNicknameRequest received) {
  return NicknameRequest{std::move(received.id), trim_unicode(received.nickname)};
}

Result<db::OwnedRobotRow> update_owned_robot_nickname(db::Connection& conn, const NicknameRequest& request,
                                                      const RunsRegisteredFn& runs_registered) {
  auto found = db::read_row_by_id<db::OwnedRobotRow>(conn, db::OWNED_ROBOT_ENTITY, request.id,
                                                     &db::owned_robot_from_query_result);
  PELMOR_TRY_VOID(found);
  if (!*found) return std::unexpected(fmt::format("Owned robot not found for id {}", request.id));
  const db::OwnedRobotRow& row = **found;
  const std::string old_nickname = row.nickname.value_or(std::string());
  const std::string& new_nickname = request.nickname;
  if (new_nickname.empty()) return std::unexpected(std::string("Nickname cannot be empty"));
  PELMOR_TRY_VOID(check_nickname(new_nickname));
  // A nickname stored before the rule held names no files any command made, so only the row
  // changes; that is how such a robot gets a usable name.
  const bool old_has_files = !old_nickname.empty() && check_nickname(old_nickname).has_value();

  MoveJournal journal;
  bool journaled = false;
  if (!old_nickname.empty() && old_nickname != new_nickname) {
    // Refused before anything moves, so a taken nickname never leaves files under another robot's name.
    auto taken = nickname_taken_by_other(conn, row.id, new_nickname);
    PELMOR_TRY_VOID(taken);
    if (*taken) {
      return std::unexpected(
          std::string("Execution Error: error returned from database: (code: 2067) UNIQUE constraint failed: "
                      "owned_robot.nickname"));
    }
    if (runs_registered && runs_registered(old_nickname)) {
      return std::unexpected(
          fmt::format("Cannot rename robot '{}' while a run is active for it. Stop the run first.", old_nickname));
    }
    // Everything that will move is known, and journalled on disk, before the first move.
    RenameJournal plan{row.id, old_nickname, new_nickname, {}};
    if (old_has_files) {
      auto cache = plan_robot_cache_move(old_nickname, new_nickname);
      PELMOR_TRY_VOID(cache);
      if (*cache) plan.moves.push_back(**cache);
      auto calibration = plan_calibration_moves(old_nickname, new_nickname);
      PELMOR_TRY_VOID(calibration);
      plan.moves.insert(plan.moves.end(), calibration->begin(), calibration->end());
    }
    if (!plan.moves.empty()) {
      PELMOR_TRY_VOID(write_rename_journal(plan));
      journaled = true;
    }
    for (const auto& move : plan.moves) {
      if (auto moved = execute_move(move, old_nickname, new_nickname, journal); !moved) {
        if (undo_moves(journal)) remove_rename_journal(row.id);
        return std::unexpected(moved.error());
      }
    }
  }

  db::OwnedRobotChangeset cs;
  cs.keep(&db::OwnedRobotRow::id, row.id);
  cs.set(&db::OwnedRobotRow::nickname, new_nickname);
  cs.set(&db::OwnedRobotRow::updated_at, utc_now());
  auto written = db::owned_robot_update(conn, cs);
  const bool settled = written || undo_moves(journal);
  if (journaled && settled) remove_rename_journal(row.id);
  return written;
}

}  // namespace pelmor::robot
