#include "database/database_manager.hpp"

#include <system_error>

#include <SQLiteCpp/Statement.h>

#include "base/date_time.hpp"
#include "command/app_context.hpp"
#include "database/uuid.hpp"
#include "migration/migrator.hpp"

namespace pelmor::db {

DbResult<std::shared_ptr<DatabaseManager>> database_manager_new(const AppContext& app) {
  return database_manager_new(app.app_data_dir());
}

DbResult<std::shared_ptr<DatabaseManager>> database_manager_new(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::unexpected(std::string("Failed to get app data directory: no home folder is known"));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec || !std::filesystem::is_directory(*dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected("Failed to create app data directory: " + ec.message());
  }
  auto conn = Connection::open(*dir / DATABASE_FILE_NAME);
  if (!conn) return std::unexpected(conn.error());

  auto migrated = (*conn)->run([](SQLite::Database& db) -> DbResult<bool> {
    auto r = migration::apply_pending_migrations(db);
    if (!r) return std::unexpected(r.error());
    return true;
  });
  if (!migrated) return std::unexpected(migrated.error());

  auto identity = (*conn)->run([](SQLite::Database& db) -> DbResult<bool> {
    const std::string now = to_stored_text(utc_now());  // one reading serves both times
    SQLite::Statement st(db,
                         "INSERT OR IGNORE INTO installation_identity (singleton_key, installation_id, customer_id, "
                         "created_at, updated_at) VALUES (1, ?, NULL, ?, ?)");
    st.bind(1, new_uuid_v7());
    st.bind(2, now);
    st.bind(3, now);
    st.exec();
    return true;
  });
  if (!identity) return std::unexpected(identity.error());
  return std::make_shared<DatabaseManager>(std::move(*conn));
}

DbResult<std::shared_ptr<DatabaseManager>> require_database(const AppContext& app) {
  auto m = app.states().get<DatabaseManager>();
  if (!m) return std::unexpected(std::string(DATABASE_NOT_INITIALIZED));
  return m;
}

DbResult<std::shared_ptr<Connection>> require_connection(const AppContext& app) {
  auto m = require_database(app);
  if (!m) return std::unexpected(m.error());
  return (*m)->connection();
}

}  // namespace pelmor::db
