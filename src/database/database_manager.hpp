#pragma once
// The shared database state: one connection for the whole run, opened and migrated at start.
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

class DatabaseManager {
 public:
  static constexpr const char* STATE_NAME = "DatabaseManager";

  explicit DatabaseManager(std::shared_ptr<Connection> connection) : m_connection(std::move(connection)) {}

  // The handle every command works on; copies share the one connection.
  std::shared_ptr<Connection> connection() const { return m_connection; }

 private:
  std::shared_ptr<Connection> m_connection;
};

// Resolves the app data folder (creating it), opens "pelmor-studio.db" there, runs the pending
// migrations and ensures the installation identity row. Failure texts:
//   "Failed to get app data directory: {}", "Failed to create app data directory: {}",
//   "Connection Error: {}", the migration runner's texts, "Execution Error: {}".
DbResult<std::shared_ptr<DatabaseManager>> database_manager_new(const AppContext& app);
// The same, given the folder (nullopt: no folder could be named).
DbResult<std::shared_ptr<DatabaseManager>> database_manager_new(
    const std::optional<std::filesystem::path>& app_data_dir);

// For command handlers: the registered DatabaseManager, or "Database not initialized".
DbResult<std::shared_ptr<DatabaseManager>> require_database(const AppContext& app);
DbResult<std::shared_ptr<Connection>> require_connection(const AppContext& app);

}  // namespace pelmor::db

namespace pelmor {
using db::DatabaseManager;
}
