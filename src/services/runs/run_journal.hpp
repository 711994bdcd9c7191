#pragma once
// The runs journal: what each running instance of the program has started, on disk, so that the
// next start can end what a crashed instance left running (a robot must not keep moving with
// nothing able to stop it).
//
// Each instance writes its own file, <app data>/run-journal/<pid>-<start time>.json, atomically on
// every change, and deletes it once its last run has ended. Every run's environment carries a
// random mark (RUN_MARK_ENV) that its descendants inherit, whatever session or group they move to.
// At start, the file of every instance that no longer lives is read: the processes of its runs
// (found by mark, and the leader by pid and start time, so a reused pid is never signalled) are
// killed, the runs' command-log records completed as failed, and the file removed.
//
// All functions may be called from any thread; journal failures are printed, never fatal.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "database/database_manager.hpp"
#include "records/record.hpp"

namespace pelmor::runs {

inline constexpr const char* RUN_MARK_ENV = "PELMOR_RUN_MARK";
// The command-log text of a run ended at start because its instance had gone.
inline constexpr const char* LEFT_RUN_TEXT =
    "The application that started this run ended without stopping it; the run was ended at the next start.";

struct JournalRun {
  std::string mark;  // 32 hex digits
  std::string kind;  // run kind name ("teleop", …)
  std::string nickname;
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // of the leader, clock ticks after boot
  std::string command_log_id;
  // A key the file lacks reads as empty.
  static constexpr std::string_view RECORD_NAME = "JournalRun";
  static constexpr auto fields() {
    using R = JournalRun;
    return std::tuple{records::defaulted("mark", &R::mark),
                      records::defaulted("kind", &R::kind),
                      records::defaulted("nickname", &R::nickname),
                      records::defaulted("pid", &R::pid),
                      records::defaulted("start_time", &R::start_time),
                      records::defaulted("command_log_id", &R::command_log_id)};
  }
};

// A new random mark for a run's environment.
std::string new_run_mark();

// <app data>/run-journal, or `folder` when set (tests).
std::optional<std::filesystem::path> run_journal_folder();

// One run in this instance's file: added before its command starts (mark, kind, nickname and the id
// its command-log record has or will have: anything carrying the mark is then found; the leader's
// pid and start time too when a held guard leads it already), completed once spawned when it was
// added without them (pid; the leader's start time is read here), removed when its leader has ended.
void journal_run_starting(JournalRun run);
void journal_run_spawned(const std::string& mark, std::uint32_t pid);
// The same with the leader's start time read at its spawn by the caller, which may then have the
// file written later, off its own path (a run already ended by then is left out).
void journal_run_spawned(const std::string& mark, std::uint32_t pid, std::uint64_t start_time);
void journal_run_ended(const std::string& mark);
// The command-log record `command_log_id` has been completed (or no longer exists).
void journal_command_log_completed(const std::string& command_log_id);

// Ends what is left of a run whose leader ended by a signal, so perhaps without ending the run (a run
// guard killed -9): every member of its process group and session `group` (the leader's pid), every
// process carrying `mark` and every orphan that came to the program (adopted_children.hpp), killed
// and looked for again until none is left or `wait` has passed. Processes
// still there then keep the run in the journal (journal_run_ended leaves it), so the next start ends
// them. Returns how many are left. Blocks; any thread.
std::size_t end_run_remains(const std::string& mark, std::uint32_t group, std::chrono::milliseconds wait);

struct LeftRunsReport {
  std::size_t runs = 0;       // runs found in the files of instances that are gone
  std::size_t processes = 0;  // processes killed
  std::size_t still_alive = 0;
  std::vector<JournalRun> left;  // those runs, so their features can tell what was cut short
};

// Ends everything instances that are gone left running, completes their records as failed (when
// `db` is given) and removes their files (kept without `db`, so a later call with the database still
// completes the records). Waits at most `wait` for the killed processes to vanish.
LeftRunsReport end_runs_left_by_gone_instances(const std::shared_ptr<DatabaseManager>& db,
                                               std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace pelmor::runs
