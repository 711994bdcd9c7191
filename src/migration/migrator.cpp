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
Result<std::map<std::pair<std::string, std::string>, long>> foreign_key_violations(SQLite::Database& db) {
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

// Whether the history holds the name (inside the caller's transaction).
Result<bool> is_recorded(SQLite::Database& db, std::string_view name) {
  try {
    SQLite::Statement st(db, "SELECT COUNT(*) FROM " + schema::quoted(HISTORY_TABLE) + " WHERE \"version\" = ?");
    st.bind(1, std::string(name));
    return st.executeStep() && st.getColumn(0).getInt() > 0;
  } catch (const SQLite::Exception& e) {
    return std::unexpected(execution_error(e));
  }
}

// One migration and its history row: in a transaction of its own, or nested in the transaction the
// caller holds open, under a savepoint that undoes it alone when it fails. False when, in a
// transaction of its own, it found the migration already recorded (by another program) and did nothing.
Result<bool> apply_one(SQLite::Database& db, const Migration& m, bool nested) {
  SchemaManager sm(db);
  std::map<std::pair<std::string, std::string>, long> before;
  if (m.rebuilds_table) {
    PELMOR_TRY_VOID(sm.execute("PRAGMA foreign_keys=OFF"));
  }
  auto finish = [&](Result<void> r) -> Result<bool> {
    if (!r) {
      if (nested) {
        exec_quietly(db, "ROLLBACK TO \"pelmor_migration\"");
        exec_quietly(db, "RELEASE \"pelmor_migration\"");
      } else {
        exec_quietly(db, "ROLLBACK");
      }
    }
    if (m.rebuilds_table) exec_quietly(db, "PRAGMA foreign_keys=ON");
    PELMOR_TRY_VOID(r);
    return true;
  };
  // Immediate: the write lock is waited for here, on the busy handler, before anything is read.
  if (auto r = sm.execute(nested ? "SAVEPOINT \"pelmor_migration\"" : "BEGIN IMMEDIATE"); !r) {
    if (m.rebuilds_table) exec_quietly(db, "PRAGMA foreign_keys=ON");
    return std::unexpected(r.error());
  }
  if (!nested) {
    // What was pending was read before this transaction; another program may have applied it since.
    auto recorded = is_recorded(db, m.name);
    if (!recorded) return finish(std::unexpected(recorded.error()));
    if (*recorded) {
      exec_quietly(db, "ROLLBACK");
      if (m.rebuilds_table) exec_quietly(db, "PRAGMA foreign_keys=ON");
      return false;
    }
  }
  if (m.rebuilds_table) {
    auto v = foreign_key_violations(db);
    if (!v) return finish(std::unexpected(v.error()));
    before = std::move(*v);
  }
  if (auto r = m.up(sm); !r) return finish(r);
  if (m.rebuilds_table) {
    // Rows that already broke a key before the rebuild are kept; the rebuild itself must break none.
    auto after = foreign_key_violations(db);
    if (!after) return finish(std::unexpected(after.error()));
    for (const auto& [key, count] : *after) {
      auto it = before.find(key);
      if (count > (it == before.end() ? 0 : it->second)) {
        return finish(
            std::unexpected(fmt::format("Execution Error: foreign key check failed after "
                                        "migration {}: table {} refers to missing rows of {}",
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
  if (auto r = sm.execute(nested ? "RELEASE \"pelmor_migration\"" : "COMMIT"); !r) return finish(r);
  return finish({});
}

// The recorded names in the order they were recorded.
Result<std::vector<std::string>> recorded_names(SQLite::Database& db) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  try {
    // Scoped: a statement left open would make later DROP statements fail with "table is locked".
    SQLite::Statement st(
        db, "SELECT \"version\", \"applied_at\" FROM " + schema::quoted(HISTORY_TABLE) + " ORDER BY rowid");
    while (st.executeStep()) {
      auto name = st.getColumn(0).getString();
      if (seen.insert(name).second) out.push_back(std::move(name));
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(execution_error(e));
  }
  return out;
}

}  // namespace

Result<void> SchemaManager::execute(const std::string& sql) {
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
      m20261217_000001_add_command_log_paging_state(),
      m20261218_000001_add_dataset_metadata_upload_due_index(),
      m20261218_000002_add_ai_model_paging_state(),
      m20261224_000001_split_dataset_metadata_upload_due_index(),
      m20261225_000001_add_dataset_metadata_upload_failed_created_index(),
      m20261225_000002_add_dataset_metadata_upload_due_marks(),
  };
}

Result<void> apply_pending_migrations(SQLite::Database& db, std::optional<std::size_t> limit) {
  return apply_pending_migrations(db, migration_list(), limit);
}

Result<void> apply_pending_migrations(SQLite::Database& db, const std::vector<Migration>& list,
                                      std::optional<std::size_t> limit) {
  SchemaManager sm(db);
  std::size_t applied = 0;
  // The history table, its reading and every migration that needs no switch of foreign keys share
  // one transaction (each under a savepoint of its own): a new database costs a few durable commits
  // instead of one per migration, and a failed migration still leaves the ones before it applied.
  // Each transaction is immediate and reads the history under its write lock: another program
  // migrating the same file at once is waited for, never met at a first write, and what it
  // recorded meanwhile is not applied again.
  while (true) {
    if (auto r = sm.execute("BEGIN IMMEDIATE"); !r) return r;
    bool batch_open = true;
    auto commit_batch = [&]() -> Result<void> {
      if (!batch_open) return {};
      batch_open = false;
      auto r = sm.execute("COMMIT");
      if (!r) exec_quietly(db, "ROLLBACK");
      return r;
    };
    auto abandon = [&](Result<void> r) {
      if (batch_open) exec_quietly(db, "ROLLBACK");
      return r;
    };
    if (auto r = sm.execute("CREATE TABLE IF NOT EXISTS " + schema::quoted(HISTORY_TABLE) +
                            " ( \"version\" varchar NOT NULL PRIMARY KEY, "
                            "\"applied_at\" bigint NOT NULL )");
        !r)
      return abandon(r);

    auto recorded_in_order = recorded_names(db);
    if (!recorded_in_order) return abandon(std::unexpected(recorded_in_order.error()));
    const std::set<std::string> recorded(recorded_in_order->begin(), recorded_in_order->end());

    std::set<std::string_view> known;
    for (const auto& m : list) known.insert(m.name);
    std::string missing;
    for (const auto& name : *recorded_in_order) {
      if (known.contains(name)) continue;
      if (!missing.empty()) missing += "\n";
      missing += fmt::format(
          "Migration file of version '{}' is missing, this "
          "migration has been applied but its file is missing",
          name);
    }
    if (!missing.empty()) return abandon(std::unexpected("Custom Error: " + missing));

    bool read_again = false;
    for (const auto& m : list) {
      if (recorded.contains(std::string(m.name))) continue;
      if (limit && applied >= *limit) break;
      if (m.rebuilds_table) {
        // Foreign keys can be switched only outside a transaction; the history is read again after.
        if (auto r = commit_batch(); !r) return r;
        auto done = apply_one(db, m, false);
        PELMOR_TRY_VOID(done);
        applied += *done;
        read_again = true;
        break;
      }
      if (auto done = apply_one(db, m, true); !done) {
        // The ones before it stay applied.
        if (auto c = commit_batch(); !c) return c;
        return std::unexpected(done.error());
      }
      ++applied;
    }
    if (!read_again) return commit_batch();
  }
}

Result<std::size_t> pending_migration_count(SQLite::Database& db) {
  try {
    SQLite::Statement exists(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    exists.bind(1, std::string(HISTORY_TABLE));
    if (!exists.executeStep() || exists.getColumn(0).getInt() == 0) return migration_list().size();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(execution_error(e));
  }
  auto names = recorded_names(db);
  PELMOR_TRY_VOID(names);
  const std::set<std::string> recorded(names->begin(), names->end());
  std::size_t pending = 0;
  for (const auto& m : migration_list()) pending += !recorded.contains(std::string(m.name));
  return pending;
}

}  // namespace pelmor::migration
