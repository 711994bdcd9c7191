#pragma once
// The schema as one ordered list of migrations, and the runner that applies the pending ones. Each
// migration and its history row commit together (consecutive ones share a transaction, each under
// its own savepoint); a table rebuild turns foreign keys off outside any transaction and checks
// them before its commit.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/result.hpp"

namespace pelmor::migration {

// Renders schema statements in the SQLite forms and executes them, one statement each.
class SchemaManager {
 public:
  explicit SchemaManager(SQLite::Database& db) : m_db(db) {}
  // Any statement; errors become "Execution Error: error returned from database: (code: N) msg".
  Result<void> execute(const std::string& sql);
  SQLite::Database& db() { return m_db; }

 private:
  SQLite::Database& m_db;
};

struct Migration {
  std::string_view name;
  std::function<Result<void>(SchemaManager&)> up;
  std::function<Result<void>(SchemaManager&)> down;
  // Rebuilds a table: run with foreign-key enforcement off (set outside the transaction).
  bool rebuilds_table = false;
};

// The migrations in list order (never sorted).
std::vector<Migration> migration_list();

// The history table's on-disk name; fixed for good.
inline constexpr std::string_view HISTORY_TABLE = "pelmor_migration_history";

// Applies the pending migrations of `list` in order (at most `limit` of them). A recorded name the
// list lacks fails with "Custom Error: Migration file of version '{}' is missing, this migration has
// been applied but its file is missing" (one line per name, "\n"-joined) and applies nothing.
// Another program migrating the same file at once is waited for (on the busy handler), and what it
// recorded meanwhile is not applied again.
Result<void> apply_pending_migrations(SQLite::Database& db, std::optional<std::size_t> limit = std::nullopt);
Result<void> apply_pending_migrations(SQLite::Database& db, const std::vector<Migration>& list,
                                      std::optional<std::size_t> limit = std::nullopt);
// How many migrations of the list the file has not recorded (reads only).
Result<std::size_t> pending_migration_count(SQLite::Database& db);

}  // namespace pelmor::migration
