#pragma once
// The thin typed layer over SQLite: bound values, changeset entries, rows read by column name, and the one
// insert / update with read-back that every entity table uses. Identifiers come only from the
// compile-time column tables of the entities; every value is bound.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "base/date_time.hpp"
#include "database/connection.hpp"

namespace pelmor::db {

// Row times are the one time type of base; callers may also name it and its clock through db::.
using pelmor::utc_now;
using pelmor::UtcTime;

using SqlValue = std::variant<std::monostate, std::string, std::int64_t, UtcTime>;

// "name" with inner double quotes doubled.
std::string quote_ident(std::string_view name);
// 1-based index; a time is bound in the stored form.
void bind_value(SQLite::Statement& st, int index, const SqlValue& v);
// u64 counts and offsets clamp to INT64_MAX before binding (a negative LIMIT would mean "all").
std::int64_t clamp_to_i64(std::uint64_t v);

// Turns a field value into a bound value.
inline SqlValue to_sql(const std::string& v) { return v; }
inline SqlValue to_sql(const UtcTime& v) { return v; }
inline SqlValue to_sql(std::int64_t v) { return v; }
inline SqlValue to_sql(std::int32_t v) { return static_cast<std::int64_t>(v); }
template <class T>
SqlValue to_sql(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return to_sql(*v);
}

// One column of a changeset: a value to write (set), a value as read (unchanged), or nothing (not
// set). Changesets themselves come from the row descriptions (row.hpp: Changeset<Row>).
enum class EntryState { NotSet, Unchanged, Set };

// A changeset flattened in column order, for the generic statements.
struct ChangeEntry {
  EntryState state = EntryState::NotSet;
  SqlValue value;
};

// A table and its columns in entity order; the first column is the key `id`.
struct EntityDef {
  std::string_view table;
  std::span<const std::string_view> columns;
};

// The columns of `def`, qualified and aliased with prefix: "t"."c" AS "A_c", ...
std::string select_columns(const EntityDef& def, std::string_view alias_prefix = {});
// SELECT "t"."c1", ... FROM "t"
std::string select_all_from(const EntityDef& def);

// Reads the columns of one result row by name (the name map is built once per statement).
// Errors: `Type Error: A null value was encountered while decoding "<name>"` (required NULL),
// "Query Error: no column found for name: <name>" (required missing), "Type Error: mismatched types
// ..." (wrong storage class / unreadable time). Optional missing or NULL gives none.
class RowReader {
 public:
  explicit RowReader(SQLite::Statement& st);

  Result<std::string> text(std::string_view prefix, std::string_view column) const;
  Result<std::optional<std::string>> opt_text(std::string_view prefix, std::string_view column) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view prefix, std::string_view column) const;
  Result<std::optional<std::int32_t>> opt_i32(std::string_view prefix, std::string_view column) const;
  Result<UtcTime> time(std::string_view prefix, std::string_view column) const;
  Result<std::optional<UtcTime>> opt_time(std::string_view prefix, std::string_view column) const;

 private:
  // -1 when absent.
  int index_of(std::string_view prefix, std::string_view column, std::string& name) const;
  SQLite::Statement& m_st;
  std::unordered_map<std::string, int> m_index;
};

// INSERT of the set and unchanged columns (one job), then the read-back by id (another job).
// Errors: "Attribute id is NotSet", "Execution Error: ...", "None of the records are inserted",
// "Query Error: ...", the reader's error, "RecordNotFound Error: Failed to find inserted item".
// The read-back statement is handed to `read` positioned on the row.
template <class Row>
using RowReadFn = Result<Row> (*)(const RowReader&, std::string_view prefix);

Result<std::string> insert_row(Connection& conn, const EntityDef& def, const std::vector<ChangeEntry>& entries);
// Writes only the set columns. Returns false when nothing was set (no statement ran).
// Errors: "Attribute id is NotSet", "Execution Error: ...", "None of the records are updated".
Result<bool> update_row(Connection& conn, const EntityDef& def, const std::vector<ChangeEntry>& entries);

template <class Row>
Result<std::optional<Row>> read_row_by_id(Connection& conn, const EntityDef& def, const std::string& id,
                                          RowReadFn<Row> read) {
  return conn.run([&](SQLite::Database&) -> Result<std::optional<Row>> {
    const std::string sql =
        select_all_from(def) + " WHERE " + quote_ident(def.table) + "." + quote_ident("id") + " = ? LIMIT 1";
    try {
      auto st = conn.prepared(sql);
      st->bind(1, id);
      if (!st->executeStep()) return std::optional<Row>{};
      RowReader reader(*st);
      auto row = read(reader, "");
      PELMOR_TRY_VOID(row);
      return std::optional<Row>{std::move(*row)};
    } catch (const SQLite::Exception& e) {
      return std::unexpected(std::string("Query Error: ") + e.what());
    }
  });
}

template <class Row>
Result<Row> insert_with_read_back(Connection& conn, const EntityDef& def, const std::vector<ChangeEntry>& entries,
                                  RowReadFn<Row> read) {
  auto id = insert_row(conn, def, entries);
  PELMOR_TRY_VOID(id);
  auto row = read_row_by_id<Row>(conn, def, *id, read);
  PELMOR_TRY_VOID(row);
  if (!*row) return std::unexpected(std::string("RecordNotFound Error: Failed to find inserted item"));
  return std::move(**row);
}

template <class Row>
Result<Row> update_with_read_back(Connection& conn, const EntityDef& def, const std::vector<ChangeEntry>& entries,
                                  RowReadFn<Row> read) {
  auto wrote = update_row(conn, def, entries);
  PELMOR_TRY_VOID(wrote);
  const auto& key = std::get<std::string>(entries.front().value);
  auto row = read_row_by_id<Row>(conn, def, key, read);
  PELMOR_TRY_VOID(row);
  if (!*row) return std::unexpected(std::string("RecordNotFound Error: Failed to find updated item"));
  return std::move(**row);
}

// Runs a SELECT with bound values and reads every row with `read`.
template <class Row, class ReadFn>
Result<std::vector<Row>> query_rows(SQLite::Database& db, const std::string& sql, const std::vector<SqlValue>& values,
                                    ReadFn&& read) {
  std::optional<SQLite::Statement> st;
  std::vector<Row> out;
  try {
    st.emplace(db, sql);
    for (std::size_t i = 0; i < values.size(); ++i) bind_value(*st, static_cast<int>(i + 1), values[i]);
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string("Query Error: ") + e.what());
  }
  std::optional<RowReader> reader;
  while (true) {
    try {
      if (!st->executeStep()) break;
    } catch (const SQLite::Exception& e) {
      return std::unexpected(std::string("Query Error: ") + e.what());
    }
    if (!reader) reader.emplace(*st);
    auto row = read(*reader);
    PELMOR_TRY_VOID(row);
    out.push_back(std::move(*row));
  }
  return out;
}

// SELECT COUNT(*) with bound values.
Result<std::uint64_t> query_count(SQLite::Database& db, const std::string& sql, const std::vector<SqlValue>& values);

// Raw statements with bound values on the shared connection (the dataset-sync queue uses these):
// the number of rows changed, or "Execution Error: ...".
Result<std::uint64_t> execute(Connection& conn, const std::string& sql, const std::vector<SqlValue>& values = {});

}  // namespace pelmor::db
