#pragma once
// The shared database state: one connection for the whole run, opened and migrated at start.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

  explicit DatabaseManager(std::shared_ptr<Connection> connection, std::optional<SetAsideFile> set_aside = {})
      : m_connection(std::move(connection)), m_set_aside(std::move(set_aside)) {}

  // The handle every command works on; copies share the one connection.
  std::shared_ptr<Connection> connection() const { return m_connection; }
  // Set when this start replaced a damaged file by a new, empty database.
  const std::optional<SetAsideFile>& set_aside() const { return m_set_aside; }

 private:
  std::shared_ptr<Connection> m_connection;
  std::optional<SetAsideFile> m_set_aside;
};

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
// `options.lock_wait`; a file that is not a database or fails its quick integrity check is renamed
// to "pelmor-studio.db.corrupt-<UTC time>" (with its journal files) and a new database is started.
// Failure texts:
//   "Failed to get app data directory: {}", "Failed to create app data directory: {}",
//   "Connection Error: {}", the migration runner's texts, "Execution Error: {}", and when the cause
//   is known, "The database file '{}' is locked by another program (waited {} s)",
//   "The disk holding '{}' is full: {}", "The folder '{}' is read-only: {}",
//   "The database file '{}' is damaged and could not be set aside: {}".
DbResult<std::shared_ptr<DatabaseManager>> database_manager_new(const AppContext& app, OpenOptions options = {});
// The same, given the folder (nullopt: no folder could be named).
DbResult<std::shared_ptr<DatabaseManager>> database_manager_new(
    const std::optional<std::filesystem::path>& app_data_dir, OpenOptions options = {});

// "Database not initialized", followed by ": {cause}" when the start registered its failure.
std::string not_initialized_text(const AppContext& app);

// For command handlers: the registered DatabaseManager, or not_initialized_text.
DbResult<std::shared_ptr<DatabaseManager>> require_database(const AppContext& app);
DbResult<std::shared_ptr<Connection>> require_connection(const AppContext& app);

}  // namespace pelmor::db

namespace pelmor {
using db::DatabaseManager;
}
