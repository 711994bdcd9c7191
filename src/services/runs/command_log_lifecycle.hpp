#pragma once
// The command-log record of a robot-side run: created "running" when the run starts, completed with
// its real outcome when it ends.
//
// Completion outcome (exit codes are real):
//   exited 0                -> "success", exit_code 0, error_message null
//   exited N != 0           -> "failed",  exit_code N, "Process exited with code: N"
//   killed by signal S      -> "failed",  exit_code null, "Process exited with signal: S (NAME)"
//   still running / unknown -> "success", exit_code null (a stop completing before it ends the run)
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/date_time.hpp"
#include "base/result.hpp"
#include "database/database_manager.hpp"
#include "platform/process.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor::runs {

// Looks up the live template whose robot_type is exactly `robot_type` (one row, no order) and the live
// owned robot whose nickname is exactly `nickname` (none when not given), then inserts a new record
// (new UUIDv7, status "running", three clock readings) and reads it back. Returns its id; the error is
// the database layer's text, unprefixed. Runs on the caller's thread. `id`, when given, is the
// record's id (chosen ahead so a journal can name the record before it exists).
Result<std::string> create_command_log(DatabaseManager& db, std::string_view command,
                                       std::optional<std::string> robot_type, std::optional<std::string> nickname,
                                       std::string id = {});

// The remote runs' form: on failure appends "Failed to add command log: {}" to the kind's run log (found
// from the base folder) and answers that same text.
Result<std::string> add_remote_command_log(const directory::BaseDir& base, const std::string& command,
                                           std::string robot_type, std::string nickname, RunKind kind,
                                           const std::shared_ptr<DatabaseManager>& db, std::string id = {});

// The outcome written by a completion.
struct CommandLogOutcome {
  std::string status;  // "success" / "failed"
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_message;
};
CommandLogOutcome outcome_of(const std::optional<ExitStatus>& status);

// Reads the pid's exit status now (this thread), then queues the completion on the database
// connection's own thread (it runs even if the connection closes first) and returns:
// status, exit_code, error_message, completed_at, execution_time_ms (started_at -> now, truncated
// toward zero), updated_at. Failures are printed on stderr as "Failed to update command log: {}"
// ("... RecordNotFound Error: Command log not found" for an unknown id). Without a database or an id
// it prints "Failed to update command log: No database connection or command log ID".
void complete_process_command_log(std::uint32_t pid, const std::shared_ptr<DatabaseManager>& db,
                                  std::optional<std::string> command_log_id);

// The same with an outcome the caller already knows (a run it waited for, or a start that failed
// after its record was created: failed_command_log_outcome(text)).
void complete_command_log_with(const std::shared_ptr<DatabaseManager>& db, std::string command_log_id,
                               CommandLogOutcome outcome);
CommandLogOutcome failed_command_log_outcome(std::string error_message);

// The database step of a completion, synchronous (the queued completion does the same). Returns the
// printed failure text, if any.
Result<void> complete_command_log_now(DatabaseManager& db, const std::string& command_log_id,
                                      const CommandLogOutcome& outcome);

// Completes the record only while it is still "running" (a record that does not exist, or that its
// run already completed, is left as it is). Answers whether it completed it.
Result<bool> complete_running_command_log(DatabaseManager& db, const std::string& command_log_id,
                                          const CommandLogOutcome& outcome);

// Whole milliseconds from `started` to `now`, truncated toward zero (may be negative), clamped to
// the 64-bit range: a record's execution time.
std::int64_t elapsed_ms(const UtcTime& started, const UtcTime& now);

}  // namespace pelmor::runs
