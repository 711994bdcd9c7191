/*
 * Builds SQL text from entity definitions, binds values to it, and reads result rows back as typed
 * values. Identifiers are quoted into the text while values go through ? marks, so the order in
 * which values are collected must match the order of the marks. RowReader maps column names to
 * indexes once and then checks the storage class SQLite reports before converting. Inserts and
 * updates share the rule that the first entry is the key, a string, and treat a statement that
 * touched no row as a failure.
 */
#include "database/sql.hpp"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/result.hpp"

namespace pelmor::db {

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    // A quote inside the name is doubled, as SQL requires: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void bind_value(SQLite::Statement& st, int index, const SqlValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Binding an index without a value binds NULL.
          st.bind(index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          st.bind(index, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          st.bind(index, static_cast<int64_t>(x));
        } else {
          // The remaining kind is a time. It is bound in the stored form, so comparing such texts
          // in SQL follows time order.
          st.bind(index, to_stored_text(x));
        }
      },
      v);
}

// Values above the signed maximum stick to it, where a bare cast would turn them negative:
// 9223372036854775808 becomes 9223372036854775807.
std::int64_t clamp_to_i64(std::uint64_t v) {
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > MAX ? MAX : v);
}

// With the prefix "B_" a column reads "robot"."id" AS "B_id". Without a prefix no alias is
// written, and rows are then read with an empty prefix.
std::string select_columns(const EntityDef& def, std::string_view alias_prefix) {
  std::string out;
  const std::string table = quote_ident(def.table);
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    if (i) out += ", ";
    out += table + "." + quote_ident(def.columns[i]);
    if (!alias_prefix.empty()) out += " AS " + quote_ident(std::string(alias_prefix) + std::string(def.columns[i]));
  }
  return out;
}

std::string select_all_from(const EntityDef& def) {
  return "SELECT " + select_columns(def) + " FROM " + quote_ident(def.table);
}

// --- rows ----------------------------------------------------------------------------------------

namespace {

std::string null_text(const std::string& name) {
  return fmt::format("Type Error: A null value was encountered while decoding \"{}\"", name);
}
std::string missing_text(const std::string& name) { return "Query Error: no column found for name: " + name; }

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}
// Names the column with its prefix, for example: column "B_name" holds INTEGER, expected TEXT.
std::string mismatch_text(const std::string& name, int type, std::string_view expected) {
  return fmt::format("Type Error: mismatched types; column \"{}\" holds {}, expected {}", name, storage_name(type),
                     expected);
}

}  // namespace

RowReader::RowReader(SQLite::Statement& st) : m_st(st) {
  const int n = st.getColumnCount();
  // If two result columns share a name, try_emplace keeps the first, so joined tables need
  // distinct aliases.
  for (int i = 0; i < n; ++i) m_index.try_emplace(st.getColumnName(i), i);
}

// Fills `name` with prefix + column even when the result is -1, because callers put it into their
// error messages.
int RowReader::index_of(std::string_view prefix, std::string_view column, std::string& name) const {
  name.assign(prefix);
  name.append(column);
  auto it = m_index.find(name);
  return it == m_index.end() ? -1 : it->second;
}

Result<std::optional<std::string>> RowReader::opt_text(std::string_view prefix, std::string_view column) const {
  std::string name;
  const int i = index_of(prefix, column, name);
  // A column absent from the result reads as none, just like NULL; text() is the variant that
  // tells the two apart.
  if (i < 0) return std::optional<std::string>{};
  SQLite::Column c = m_st.getColumn(i);
  const int type = c.getType();
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return std::unexpected(mismatch_text(name, type, "TEXT"));
  // Built from pointer and byte count, so text with an embedded zero byte is kept whole.
  return std::optional<std::string>{std::string(static_cast<const char*>(c.getBlob()), c.getBytes())};
}

Result<std::string> RowReader::text(std::string_view prefix, std::string_view column) const {
  std::string name;
  const int i = index_of(prefix, column, name);
  // Checked before calling opt_text, which would return none for a missing column and lose the
  // difference from a NULL value.
  if (i < 0) return std::unexpected(missing_text(name));
  auto v = opt_text(prefix, column);
  PELMOR_TRY_VOID(v);
  if (!*v) return std::unexpected(null_text(name));
  return std::move(**v);
}

Result<std::optional<std::int64_t>> RowReader::opt_i64(std::string_view prefix, std::string_view column) const {
  std::string name;
  const int i = index_of(prefix, column, name);
  if (i < 0) return std::optional<std::int64_t>{};
  SQLite::Column c = m_st.getColumn(i);
  const int type = c.getType();
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  // SQLite would convert text or a REAL to an integer on request, so the storage class is checked
  // to report a mismatch instead.
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch_text(name, type, "INTEGER"));
  return std::optional<std::int64_t>{c.getInt64()};
}

Result<std::optional<std::int32_t>> RowReader::opt_i32(std::string_view prefix, std::string_view column) const {
  auto v = opt_i64(prefix, column);
  PELMOR_TRY_VOID(v);
  if (!*v) return std::optional<std::int32_t>{};
  // Tested on the 64-bit value before narrowing: 2147483648 is refused, 2147483647 passes.
  if (**v < std::numeric_limits<std::int32_t>::min() || **v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        fmt::format("Type Error: out of range integral type conversion attempted for \"{}{}\"", prefix, column));
  }
  return std::optional<std::int32_t>{static_cast<std::int32_t>(**v)};
}

// SQLite has no time type of its own, so the storage class of each value decides how it is read.
// One column may therefore mix text, integer and REAL times.
Result<std::optional<UtcTime>> RowReader::opt_time(std::string_view prefix, std::string_view column) const {
  std::string name;
  const int i = index_of(prefix, column, name);
  if (i < 0) return std::optional<UtcTime>{};
  SQLite::Column c = m_st.getColumn(i);
  const int type = c.getType();
  switch (type) {
    case SQLITE_NULL:
      return std::optional<UtcTime>{};
    case SQLITE_TEXT: {
      const std::string_view text(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
      auto t = parse_stored_date_time(text);
      if (!t)
        return std::unexpected(fmt::format("Type Error: column \"{}\" is not a date and time: {}", name, t.error()));
      return std::optional<UtcTime>{*t};
    }
    case SQLITE_INTEGER:
      // An integer counts whole seconds since 1970, so 60 is 1970-01-01T00:01:00Z.
      return std::optional<UtcTime>{UtcTime{c.getInt64(), 0}};
    case SQLITE_FLOAT: {
      auto t = from_julian_day(c.getDouble());
      if (!t)
        return std::unexpected(fmt::format("Type Error: column \"{}\" is not a date and time: {}", name, t.error()));
      return std::optional<UtcTime>{*t};
    }
    // Only a BLOB is left at this point.
    default:
      return std::unexpected(mismatch_text(name, type, "a date and time"));
  }
}

Result<UtcTime> RowReader::time(std::string_view prefix, std::string_view column) const {
  std::string name;
  const int i = index_of(prefix, column, name);
  if (i < 0) return std::unexpected(missing_text(name));
  auto v = opt_time(prefix, column);
  PELMOR_TRY_VOID(v);
  if (!*v) return std::unexpected(null_text(name));
  return **v;
}

// --- insert / update -----------------------------------------------------------------------------

Result<std::string> insert_row(Connection& conn, const EntityDef& def, const std::vector<ChangeEntry>& entries) {
  // The key must be present as a string because it is also the return value, by which the new row
  // can be read back.
  if (entries.empty() || entries.front().state == EntryState::NotSet ||
      !std::holds_alternative<std::string>(entries.front().value))
    return std::unexpected(std::string("Attribute id is NotSet"));
  std::string cols, marks;
  std::vector<const SqlValue*> values;
  for (std::size_t i = 0; i < entries.size() && i < def.columns.size(); ++i) {
    // Skipping the column leaves it out of the statement, so the schema default applies; unchanged
    // columns are written along with the set ones.
    if (entries[i].state == EntryState::NotSet) continue;
    if (!values.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += quote_ident(def.columns[i]);
    marks += "?";
    // Pointers avoid copying the values; they stay valid because `entries` outlives the statement.
    values.push_back(&entries[i].value);
  }
  const std::string sql = "INSERT INTO " + quote_ident(def.table) + " (" + cols + ") VALUES (" + marks + ")";
  auto r = conn.run([&](SQLite::Database&) -> Result<int> {
    auto st = conn.prepared(sql);
    for (std::size_t i = 0; i < values.size(); ++i) bind_value(*st, static_cast<int>(i + 1), *values[i]);
    return st->exec();
  });
  PELMOR_TRY_VOID(r);
  if (*r == 0) return std::unexpected(std::string("None of the records are inserted"));
  return std::get<std::string>(entries.front().value);
}

// With id unchanged and name and updated_at set, the statement is UPDATE "robot" SET "name" = ?,
// "updated_at" = ? WHERE "id" = ?. The result tells whether a statement ran.
Result<bool> update_row(Connection& conn, const EntityDef& def, const std::vector<ChangeEntry>& entries) {
  if (entries.empty() || entries.front().state == EntryState::NotSet ||
      !std::holds_alternative<std::string>(entries.front().value))
    return std::unexpected(std::string("Attribute id is NotSet"));
  std::string sets;
  std::vector<const SqlValue*> values;
  for (std::size_t i = 0; i < entries.size() && i < def.columns.size(); ++i) {
    if (entries[i].state != EntryState::Set) continue;
    // Tests `values` and not `i`, since the leading columns, usually the key, may have been
    // skipped.
    if (!values.empty()) sets += ", ";
    sets += quote_ident(def.columns[i]) + " = ?";
    values.push_back(&entries[i].value);
  }
  // An empty SET list is not valid SQL, so nothing is sent and false reports that.
  if (values.empty()) return false;
  // The key goes last because its ? mark is the last one in the text.
  values.push_back(&entries.front().value);
  const std::string sql =
      "UPDATE " + quote_ident(def.table) + " SET " + sets + " WHERE " + quote_ident(def.columns.front()) + " = ?";
  auto r = conn.run([&](SQLite::Database&) -> Result<int> {
    auto st = conn.prepared(sql);
    for (std::size_t i = 0; i < values.size(); ++i) bind_value(*st, static_cast<int>(i + 1), *values[i]);
    return st->exec();
  });
  PELMOR_TRY_VOID(r);
  // SQLite counts matched rows even if the new values equal the old ones, so rewriting the same
  // data does not end up here.
  if (*r == 0) return std::unexpected(std::string("None of the records are updated"));
  return true;
}

Result<std::uint64_t> execute(Connection& conn, const std::string& sql, const std::vector<SqlValue>& values) {
  return conn.run([&](SQLite::Database&) -> Result<std::uint64_t> {
    auto st = conn.prepared(sql);
    // SQLite numbers its parameters from 1, hence i + 1.
    for (std::size_t i = 0; i < values.size(); ++i) bind_value(*st, static_cast<int>(i + 1), values[i]);
    return static_cast<std::uint64_t>(st->exec());
  });
}

// Takes the database directly, without conn.run, and turns SQLite exceptions into error results
// itself. The count is read from the first column of the first row; further rows are not looked
// at.
Result<std::uint64_t> query_count(SQLite::Database& db, const std::string& sql, const std::vector<SqlValue>& values) {
  try {
    SQLite::Statement st(db, sql);
    for (std::size_t i = 0; i < values.size(); ++i) bind_value(st, static_cast<int>(i + 1), values[i]);
    if (!st.executeStep()) return std::unexpected(std::string("Query Error: no count returned"));
    return static_cast<std::uint64_t>(st.getColumn(0).getInt64());
  } catch (const SQLite::Exception& e) {
    return std::unexpected(std::string("Query Error: ") + e.what());
  }
}

}  // namespace pelmor::db
