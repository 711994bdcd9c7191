#pragma once
// Helpers for database tests: a temp data folder, raw SQL on a fixture file, and the schema read back
// by structure through PRAGMAs (never from the stored SQL text).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "database/connection.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {

// A forked child that reports through a pipe: `body(fd)` runs in it with the pipe's write end and
// ends it with _exit. The parent keeps the read end; pid -1 when the pipe or the fork failed.
struct ReportingChild {
  pid_t pid = -1;
  int reports = -1;
};
template <class Body>
ReportingChild start_reporting_child(Body&& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Waits up to `deadline` for every child to end; the ones still running then are killed. Each one's
// wait status (a killed one's too) in `statuses`; false when some had to be killed.
inline bool wait_for_children(const std::vector<pid_t>& pids, std::vector<int>& statuses,
                              std::chrono::seconds deadline) {
  statuses.assign(pids.size(), -1);
  const bool ended = eventually(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < pids.size(); ++i) {
          if (statuses[i] == -1 && waitpid(pids[i], &statuses[i], WNOHANG) != pids[i]) statuses[i] = -1;
          all = all && statuses[i] != -1;
        }
        return all;
      },
      deadline);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (statuses[i] != -1) continue;
    kill(pids[i], SIGKILL);
    waitpid(pids[i], &statuses[i], 0);
  }
  return ended;
}

inline std::filesystem::path db_path(const TempHome& home) { return home.app_data() / "pelmor-studio.db"; }

// A raw connection to a fixture file (foreign keys on, like the application's).
inline std::unique_ptr<SQLite::Database> open_raw(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  auto db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->exec("PRAGMA foreign_keys = ON");
  return db;
}

inline std::vector<std::vector<std::string>> rows(SQLite::Database& db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  SQLite::Statement st(db, sql);
  while (st.executeStep()) {
    std::vector<std::string> r;
    for (int i = 0; i < st.getColumnCount(); ++i) {
      r.push_back(st.getColumn(i).isNull() ? "NULL" : st.getColumn(i).getString());
    }
    out.push_back(std::move(r));
  }
  return out;
}

inline std::string scalar(SQLite::Database& db, const std::string& sql) {
  auto r = rows(db, sql);
  return r.empty() || r[0].empty() ? "<none>" : r[0][0];
}

inline std::vector<std::string> history(SQLite::Database& db) {
  std::vector<std::string> out;
  for (auto& r : rows(db, "SELECT version FROM pelmor_migration_history ORDER BY rowid")) out.push_back(r[0]);
  return out;
}

// One line per column, key and index, per table, in a stable order.
struct TableShape {
  std::vector<std::string> columns;       // "name|type|notnull|default|pk"
  std::vector<std::string> foreign_keys;  // "from->table.to|on_update|on_delete"
  std::vector<std::string> indexes;       // "name|unique|origin|col,col"
  bool operator==(const TableShape&) const = default;
};

inline std::map<std::string, TableShape> schema_shape(SQLite::Database& db) {
  std::map<std::string, TableShape> out;
  for (auto& t : rows(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")) {
    TableShape s;
    const std::string name = t[0];
    for (auto& c : rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + name + "')"))
      s.columns.push_back(c[0] + "|" + c[1] + "|" + c[2] + "|" + c[3] + "|" + c[4]);
    for (auto& f : rows(db, "SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" +
                                name + "') ORDER BY id, seq"))
      s.foreign_keys.push_back(f[0] + "->" + f[1] + "." + f[2] + "|" + f[3] + "|" + f[4]);
    for (auto& i : rows(db, "SELECT name, \"unique\", origin FROM pragma_index_list('" + name + "') ORDER BY name")) {
      std::string cols;
      for (auto& c : rows(db, "SELECT name FROM pragma_index_info('" + i[0] + "') ORDER BY seqno"))
        cols += (cols.empty() ? "" : ",") + c[0];
      // Automatic index names carry a counter that depends on creation history; keep only the origin.
      const std::string iname = i[0].rfind("sqlite_autoindex_", 0) == 0 ? "<auto>" : i[0];
      s.indexes.push_back(iname + "|" + i[1] + "|" + i[2] + "|" + cols);
    }
    std::sort(s.indexes.begin(), s.indexes.end());
    out.emplace(name, std::move(s));
  }
  return out;
}

}  // namespace pelmor::test
