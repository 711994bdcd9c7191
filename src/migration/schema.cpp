/*
 * Builds SQLite schema statements as text and runs them. Column and key definitions are rendered
 * first, then joined into table statements, and run_all executes the finished list in order. Names
 * are quoted, but types, clauses and ON DELETE actions go in as written, so they must already be
 * valid SQL.
 */
#include "migration/schema.hpp"

namespace pelmor::migration::schema {

// Doubles an embedded quote, so a"b becomes "a""b" and stays one identifier.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string column(std::string_view name, std::string_view type, std::initializer_list<std::string_view> clauses,
                   bool primary_key) {
  std::string out = quoted(name);
  if (!type.empty()) {
    out += ' ';
    out += type;
  }
  for (auto c : clauses) {
    out += ' ';
    out += c;
  }
  if (primary_key) out += " PRIMARY KEY";
  return out;
}

std::string foreign_key(std::string_view col, std::string_view table, std::string_view ref_col,
                        std::string_view on_delete) {
  std::string out = "FOREIGN KEY (" + quoted(col) + ") REFERENCES " + quoted(table) + " (" + quoted(ref_col) + ")";
  if (!on_delete.empty()) out += " ON DELETE " + std::string(on_delete);
  return out;
}

// A table that already exists under this name is left as it is, even if its columns differ;
// create_index has no such guard and fails on a name in use.
std::string create_table(std::string_view table, std::initializer_list<std::string> definitions) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + quoted(table) + " ( ";
  bool first = true;
  for (const auto& d : definitions) {
    if (!first) out += ", ";
    first = false;
    out += d;
  }
  return out + " )";
}

std::string create_index(std::string_view name, std::string_view table, std::initializer_list<std::string_view> columns,
                         bool unique) {
  std::string out = unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  out += quoted(name) + " ON " + quoted(table) + " (";
  bool first = true;
  for (auto c : columns) {
    if (!first) out += ", ";
    first = false;
    out += quoted(c);
  }
  return out + ")";
}

std::string drop_index(std::string_view name) { return "DROP INDEX " + quoted(name); }

std::string drop_table(std::string_view table, bool if_exists) {
  return std::string("DROP TABLE ") + (if_exists ? "IF EXISTS " : "") + quoted(table);
}

std::string add_column(std::string_view table, const std::string& definition) {
  return "ALTER TABLE " + quoted(table) + " ADD COLUMN " + definition;
}

// SQLite refuses this while an index still uses the column, so drop that index first.
std::string drop_column(std::string_view table, std::string_view col) {
  return "ALTER TABLE " + quoted(table) + " DROP COLUMN " + quoted(col);
}

// Stops at the first error and returns it. Earlier statements have already run; undoing them is
// left to the transaction or savepoint the migrator holds.
Result<void> run_all(SchemaManager& sm, std::initializer_list<std::string> statements) {
  for (const auto& s : statements) {
    auto r = sm.execute(s);
    if (!r) return r;
  }
  return {};
}

}  // namespace pelmor::migration::schema
