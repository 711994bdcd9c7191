/*
 * Writes a run's command-log record at its two ends: inserted as running, then completed with a
 * status, exit code, error text and duration. Each completion goes through complete_on, which
 * updates the row and tells the run journal; its callers differ in the thread they use and in how
 * a failure is told. complete_command_log_now and complete_running_command_log hand the error
 * back, while complete_command_log_with queues the work on the connection's thread and prints it.
 * The id returned by the creation is what ties the two ends together.
 */
#include "services/runs/command_log_lifecycle.hpp"

#include <cstdio>

#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "database/command_log.hpp"
#include "database/owned_robot.hpp"
#include "database/robot.hpp"
#include "services/runs/run_journal.hpp"

namespace pelmor::runs {

namespace {

void print_err(const std::string& line) { write_diagnostic_line(line); }

}  // namespace

std::int64_t elapsed_ms(const UtcTime& started, const UtcTime& now) {
  // Counted in 128 bits, as 64 bits of nanoseconds hold only about 292 years. A nanosecond part
  // that goes backwards is settled by the sum: from 10 s 900,000,000 ns to 12 s 100,000,000 ns is
  // 2,000,000,000 - 800,000,000 ns, so 1200 ms.
  const __int128 ns = static_cast<__int128>(now.seconds - started.seconds) * 1'000'000'000 +
                      (static_cast<__int128>(now.nanos) - static_cast<__int128>(started.nanos));
  const __int128 ms = ns / 1'000'000;  // integer division truncates toward zero
  constexpr __int128 MAX = INT64_MAX, MIN = INT64_MIN;
  // Clamped before the cast, since narrowing a value outside the 64-bit range would wrap it to an
  // unrelated number.
  return static_cast<std::int64_t>(ms > MAX ? MAX : (ms < MIN ? MIN : ms));
}

Result<std::string> create_command_log(DatabaseManager& dbm, std::string_view command,
                                       std::optional<std::string> robot_type, std::optional<std::string> nickname,
                                       std::string id) {
  auto conn = dbm.connection();
  // One job on the connection's thread and one transaction: the look-ups, the insert and its read
  // back, instead of a hand-off and a lock of the file for each.
  return conn->run([&](SQLite::Database& database) -> Result<std::string> {
    // Its destructor rolls back on a return before commit(), so a failed step leaves no half-made
    // record.
    SQLite::Transaction transaction(database);
    std::optional<std::string> robot_id, owned_robot_id;
    if (robot_type) {
      auto robot = db::robot_find_live_by_type(*conn, *robot_type);
      PELMOR_TRY_VOID(robot);
      // Finding no live match is not an error: the id stays empty and the record is still created.
      if (*robot) robot_id = (*robot)->id;
    }
    if (nickname) {
      auto owned = db::owned_robot_find_live_by_nickname(*conn, *nickname);
      PELMOR_TRY_VOID(owned);
      if (*owned) owned_robot_id = (*owned)->id;
    }
    auto cs = db::new_command_log();
    // An empty id keeps the one new_command_log() chose; a given one replaces it before the
    // insert.
    if (!id.empty()) cs.set(&db::CommandLogRow::id, std::move(id));
    cs.set(&db::CommandLogRow::command, std::string(command));
    cs.set(&db::CommandLogRow::status, std::string("running"));
    cs.set(&db::CommandLogRow::robot_id, robot_id);
    cs.set(&db::CommandLogRow::owned_robot_id, owned_robot_id);
    auto row = db::command_log_insert(*conn, cs);
    PELMOR_TRY_VOID(row);
    transaction.commit();
    return row->id;
  });
}

Result<std::string> add_remote_command_log(const directory::BaseDir& base, const std::string& command,
                                           std::string robot_type, std::string nickname, RunKind kind,
                                           const std::shared_ptr<DatabaseManager>& db, std::string preset_id) {
  // The plain strings become optionals that hold a value, so both look-ups run even for an empty
  // string. A missing database becomes an error here, so that it is logged and returned like a
  // failed insert.
  Result<std::string> id =
      db ? create_command_log(*db, command, std::move(robot_type), std::move(nickname), std::move(preset_id))
         : std::unexpected(std::string(db::DATABASE_NOT_INITIALIZED));
  if (id) return id;
  std::string text = fmt::format("Failed to add command log: {}", id.error());
  append_session_log(base, kind, text);
  return std::unexpected(std::move(text));
}

CommandLogOutcome outcome_of(const std::optional<ExitStatus>& status) {
  if (!status) return {"success", std::nullopt, std::nullopt};
  // Tests that a code is present before its value, as exit 0 is a real code. A status without one
  // falls through to the text of exit_status_text, and its exit_code stays null.
  if (status->code) {
    if (*status->code == 0) return {"success", 0, std::nullopt};
    return {"failed", status->code, fmt::format("Process exited with code: {}", *status->code)};
  }
  return {"failed", std::nullopt, fmt::format("Process exited with {}", exit_status_text(*status))};
}

// The exit code stays null: the caller has only a text to give, no exit status.
CommandLogOutcome failed_command_log_outcome(std::string error_message) {
  return {"failed", std::nullopt, std::move(error_message)};
}

namespace {

Result<void> complete_on(db::Connection& conn, const std::string& id, const CommandLogOutcome& outcome) {
  auto found = db::command_log_find_any(conn, id);
  if (!found) return std::unexpected(fmt::format("Failed to update command log: {}", found.error()));
  // With no record left to complete, the journal is told it is done while the caller still gets an
  // error. A failed look-up or update returns without telling the journal.
  if (!*found) {
    journal_command_log_completed(id);
    return std::unexpected(std::string("Failed to update command log: RecordNotFound Error: Command log not found"));
  }
  // Refers into `found`, which must outlive the changeset's last use of started_at below.
  const db::CommandLogRow& row = **found;
  auto cs = db::CommandLogChangeset::from_row(row);
  cs.set(&db::CommandLogRow::status, outcome.status);
  cs.set(&db::CommandLogRow::exit_code, outcome.exit_code);
  cs.set(&db::CommandLogRow::error_message, outcome.error_message);
  cs.set(&db::CommandLogRow::completed_at, utc_now());
  cs.set(&db::CommandLogRow::execution_time_ms, elapsed_ms(row.started_at, utc_now()));
  cs.set(&db::CommandLogRow::updated_at, utc_now());
  auto updated = db::command_log_update(conn, cs);
  if (!updated) return std::unexpected(fmt::format("Failed to update command log: {}", updated.error()));
  // The run's journal entry may go now (once its leader has ended too).
  journal_command_log_completed(id);
  return {};
}

}  // namespace

Result<void> complete_command_log_now(DatabaseManager& dbm, const std::string& id, const CommandLogOutcome& outcome) {
  return complete_on(*dbm.connection(), id, outcome);
}

Result<bool> complete_running_command_log(DatabaseManager& dbm, const std::string& id,
                                          const CommandLogOutcome& outcome) {
  auto conn = dbm.connection();
  auto found = db::command_log_find_any(*conn, id);
  if (!found) return std::unexpected(fmt::format("Failed to update command log: {}", found.error()));
  // False covers a missing record as well as one no longer running. Neither reaches complete_on,
  // so nothing is written and the journal is not told.
  if (!*found || (*found)->status != "running") return false;
  PELMOR_TRY_VOID(complete_on(*conn, id, outcome));
  return true;
}

void complete_command_log_with(const std::shared_ptr<DatabaseManager>& db, std::string id, CommandLogOutcome outcome) {
  if (!db) {
    print_err("Failed to update command log: No database connection or command log ID");
    return;
  }
  // A job of the connection's own thread, which the database state owns and which finishes its
  // queue before the connection closes. It holds no handle, so the connection never closes itself.
  std::shared_ptr<db::Connection> conn = db->connection();
  db::Connection* raw = conn.get();
  raw->post([raw, id = std::move(id), outcome = std::move(outcome)](SQLite::Database&) {
    // Nobody waits for a posted job's result, so a returned error and an exception both end as a
    // printed line here.
    try {
      if (auto r = complete_on(*raw, id, outcome); !r) print_err(r.error());
    } catch (const std::exception& e) {
      print_err(fmt::format("Failed to update command log: {}", e.what()));
    }
  });
}

void complete_process_command_log(std::uint32_t pid, const std::shared_ptr<DatabaseManager>& db,
                                  std::optional<std::string> command_log_id) {
  if (!db || !command_log_id) {
    print_err("Failed to update command log: No database connection or command log ID");
    return;
  }
  // The outcome is settled by this call, not when the queued job runs: a child still running now
  // is recorded as a success without a code, whatever its later end.
  complete_command_log_with(db, std::move(*command_log_id), outcome_of(get_process_exit(pid)));
}

}  // namespace pelmor::runs
