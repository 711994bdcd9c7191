#pragma once
// The shared database state: one connection for the whole run, opened and migrated at start.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace pelmor {
class AppContext;
class Invocation;
}  // namespace pelmor

namespace pelmor::db {

inline constexpr const char* DATABASE_FILE_NAME = "pelmor-studio.db";
inline constexpr const char* DATABASE_NOT_INITIALIZED = "Database not initialized";
// How long a start waits for another program to release a lock on the database file.
inline constexpr std::chrono::milliseconds DEFAULT_LOCK_WAIT{15'000};

// A database file that failed its integrity check at start and was kept aside.
struct SetAsideFile {
  std::filesystem::path original;
  std::filesystem::path kept_at;
};

class DatabaseManager {
 public:
  static constexpr const char* STATE_NAME = "DatabaseManager";

  explicit DatabaseManager(std::shared_ptr<Connection> connection, std::optional<SetAsideFile> set_aside = {},
                           std::optional<SetAsideFile> recovery_notice = {})
      : m_connection(std::move(connection)),
        m_set_aside(std::move(set_aside)),
        m_recovery_notice(std::move(recovery_notice)) {}

  // The handle every command works on; copies share the one connection.
  std::shared_ptr<Connection> connection() const { return m_connection; }
  // Set when this start replaced a damaged file by a new, empty database.
  const std::optional<SetAsideFile>& set_aside() const { return m_set_aside; }
  // The replacement the user has not yet dismissed, made by this start or an earlier one.
  std::optional<SetAsideFile> recovery_notice() const;
  // Forgets the notice for this run and the next ones.
  void dismiss_recovery_notice();
  // Opened read-only because its folder cannot be written: reads work, writes are refused.
  bool read_only() const { return m_connection->read_only(); }

 private:
  std::shared_ptr<Connection> m_connection;
  std::optional<SetAsideFile> m_set_aside;
  mutable std::mutex m_mutex;
  std::optional<SetAsideFile> m_recovery_notice;
};

// Where the notice of a replaced database waits for the user, beside the database file: it holds
// the path the damaged file was kept at.
inline constexpr const char* RECOVERY_NOTICE_FILE_NAME = "pelmor-studio.db.recovered";
// Left beside the database when its last connection closed normally: the file's identity, size and
// change time then. A start that finds it matching skips the integrity check.
inline constexpr const char* CLEAN_CLOSE_FILE_NAME = "pelmor-studio.db.closed";

inline constexpr const char* DATABASE_WAITING_TEXT = "Waiting for the database: another program holds it";

// Registered while the start waits, in the background, for another program to release the file.
struct DatabaseWaiting {
  static constexpr const char* STATE_NAME = "DatabaseWaiting";
  std::atomic<bool> waiting{true};
};

// A start's failure that only means another program holds the file's lock.
bool is_lock_failure(std::string_view text);

// Registered when the database could not be opened at start: why, in words a user can act on.
struct DatabaseStartFailure {
  static constexpr const char* STATE_NAME = "DatabaseStartFailure";
  std::string cause;
};

struct OpenOptions {
  // A lock held by another program is retried until this much time has passed.
  std::chrono::milliseconds lock_wait = DEFAULT_LOCK_WAIT;
};

// Resolves the app data folder (creating it), opens "pelmor-studio.db" there, runs the pending
// migrations and ensures the installation identity row. A locked file is retried for
// `options.lock_wait`; a file that is not a database, fails its quick integrity check or has a
// write-ahead log whose commits would be passed over is renamed to "pelmor-studio.db.corrupt-<UTC
// time>" (with its journal and log files) and a new database is started.
// The check runs only when the file may be damaged: unless its last connection closed normally and
// nothing touched it since. A folder that cannot be written opens a current database read-only.
// Failure texts:
//   "Failed to get app data directory: {}", "Failed to create app data directory: {}",
//   "Connection Error: {}", the migration runner's texts, "Execution Error: {}", and when the cause
//   is known, "The database file '{}' is locked by another program (waited {} s)",
//   "The disk holding '{}' is full: {}", "The folder '{}' is read-only: {}",
//   "The database file '{}' is damaged and could not be set aside: {}".
Result<std::shared_ptr<DatabaseManager>> database_manager_new(const AppContext& app, OpenOptions options = {});
// The same, given the folder (nullopt: no folder could be named).
Result<std::shared_ptr<DatabaseManager>> database_manager_new(const std::optional<std::filesystem::path>& app_data_dir,
                                                              OpenOptions options = {});

// The journal files that move with a damaged file when it is set aside, before the file itself
// (set_aside_plan): a run that dies between two renames leaves the file (if not yet moved) to be
// judged again, and never a journal file of it at the file's name where the next start makes a new
// database: SQLite would delete a log it meets beside an empty file, or replay it into a foreign one.
inline constexpr const char* JOURNAL_FILES[] = {"-journal", "-wal", "-shm"};

// "Database not initialized", followed by ": {cause}" when the start registered its failure;
// DATABASE_WAITING_TEXT while the start waits for the file.
std::string not_initialized_text(const AppContext& app);

// For command handlers: the registered DatabaseManager, or not_initialized_text.
Result<std::shared_ptr<DatabaseManager>> require_database(const AppContext& app);
Result<std::shared_ptr<Connection>> require_connection(const AppContext& app);

}  // namespace pelmor::db

namespace pelmor {
using db::DatabaseManager;
}
