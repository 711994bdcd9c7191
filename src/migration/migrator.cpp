#include "migration/migrator.hpp"

#include <ctime>
#include <map>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "migration/schema.hpp"

namespace pelmor::migration {

namespace {

std::string execution_error(const SQLite::Exception& e) {
  return fmt::format("Execution Error: error returned from database: (code: {}) {}", e.getExtendedErrorCode(),
                     e.what());
}

// Violations of foreign keys, counted per (child table, parent table).
std::expected<std::map<std::pair<std::string, std::string>, long>, std::string> foreign_key_violations(
    SQLite::Database& db) {
  std::map<std::pair<std::string, std::string>, long> out;
  try {
    SQLite::Statement st(db, "PRAGMA foreign_key_check");
    while (st.executeStep()) ++out[{st.getColumn(0).getString(), st.getColumn(2).getString()}];
  } catch (const SQLite::Exception& e) {
    return std::unexpected(execution_error(e));
  }
  return out;
}

void exec_quietly(SQLite::Database& db, const char* sql) {
  try {
    db.exec(sql);
  } catch (const SQLite::Exception&) {
  }
}

// One migration and its history row, in one transaction.
StepResult apply_one(SQLite::Database& db, const Migration& m) {
  SchemaManager sm(db);
  std::map<std::pair<std::string, std::string>, long> before;
  if (m.rebuilds_table) {
    if (auto r = sm.execute("PRAGMA foreign_keys=OFF"); !r) return r;
    auto v = foreign_key_violations(db);
    if (!v) {
      exec_quietly(db, "PRAGMA foreign_keys=ON");
      return std::unexpected(v.error());
    }
    before = std::move(*v);
  }
  auto finish = [&](StepResult r) {
    if (!r) exec_quietly(db, "ROLLBACK");
    if (m.rebuilds_table) exec_quietly(db, "PRAGMA foreign_keys=ON");
    return r;
  };
  if (auto r = sm.execute("BEGIN"); !r) return finish(r);
  if (auto r = m.up(sm); !r) return finish(r);
  if (m.rebuilds_table) {
    // Rows that already broke a key before the rebuild are kept; the rebuild itself must break none.
    auto after = foreign_key_violations(db);
    if (!after) return finish(std::unexpected(after.error()));
    for (const auto& [key, count] : *after) {
      auto it = before.find(key);
      if (count > (it == before.end() ? 0 : it->second)) {
        return finish(std::unexpected(fmt::format(
            "Execution Error: foreign key check failed after migration {}: table {} refers to missing rows of {}",
            m.name, key.first, key.second)));
      }
    }
  }
  try {
    SQLite::Statement st(
        db, "INSERT INTO " + schema::quoted(HISTORY_TABLE) + " (\"version\", \"applied_at\") VALUES (?, ?)");
    st.bind(1, std::string(m.name));
    st.bind(2, static_cast<int64_t>(std::time(nullptr)));
    st.exec();
  } catch (const SQLite::Exception& e) {
    return finish(std::unexpected(execution_error(e)));
  }
  if (auto r = sm.execute("COMMIT"); !r) return finish(r);
  return finish({});
}

}  // namespace

StepResult SchemaManager::execute(const std::string& sql) {
  try {
    m_db.exec(sql);
    return {};
  } catch (const SQLite::Exception& e) {
    return std::unexpected(execution_error(e));
  }
}

std::vector<Migration> migration_list() {
  return {
      m20250714_000601_initial_migration(),
      m20250715_000001_add_command_log_table(),
      m20250723_000001_add_training_run_table(),
      m20250724_000001_add_unique_nickname_index_to_owned_robot(),
      m20250725_000001_add_robot_type_to_robot(),
      m20250726_000001_add_command_log_foreign_key_indexes(),
      m20250109_000001_drop_cart_item_table(),
      m20250727_000001_add_owned_robot_indexes(),
      m20260219_000001_drop_owned_robot_profile_id(),
      m20260219_000002_add_ai_model_table(),
      m20260220_000001_add_ai_model_metadata(),
      m20260913_000001_add_dataset_sync_tables(),
      m20261215_000001_add_command_log_deleted_started_index(),
  };
}

StepResult apply_pending_migrations(SQLite::Database& db, std::optional<std::size_t> limit) {
  return apply_pending_migrations(db, migration_list(), limit);
}

StepResult apply_pending_migrations(SQLite::Database& db, const std::vector<Migration>& list,
                                    std::optional<std::size_t> limit) {
  SchemaManager sm(db);
  if (auto r = sm.execute("CREATE TABLE IF NOT EXISTS " + schema::quoted(HISTORY_TABLE) +
                          " ( \"version\" varchar NOT NULL PRIMARY KEY, \"applied_at\" bigint NOT NULL )");
      !r)
    return r;

  std::set<std::string> recorded;
  std::vector<std::string> recorded_in_order;
  try {
    // Scoped: a statement left open would make later DROP statements fail with "table is locked".
    SQLite::Statement st(
        db, "SELECT \"version\", \"applied_at\" FROM " + schema::quoted(HISTORY_TABLE) + " ORDER BY rowid");
    while (st.executeStep()) {
      auto name = st.getColumn(0).getString();
      if (recorded.insert(name).second) recorded_in_order.push_back(std::move(name));
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(execution_error(e));
  }

  std::set<std::string_view> known;
  for (const auto& m : list) known.insert(m.name);
  std::string missing;
  for (const auto& name : recorded_in_order) {
    if (known.contains(name)) continue;
    if (!missing.empty()) missing += "\n";
    missing += fmt::format(
        "Migration file of version '{}' is missing, this migration has been applied but its file is missing", name);
  }
  if (!missing.empty()) return std::unexpected("Custom Error: " + missing);

  std::size_t applied = 0;
  for (const auto& m : list) {
    if (recorded.contains(std::string(m.name))) continue;
    if (limit && applied >= *limit) break;
    if (auto r = apply_one(db, m); !r) return r;
    ++applied;
  }
  return {};
}

}  // namespace pelmor::migration
