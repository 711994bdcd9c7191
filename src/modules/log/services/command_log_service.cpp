/*
 * Stands between the command-log commands and the database layer: turns filters and page
 * parameters into a query, records into changesets, and rows into the page's JSON. The functions
 * keep no state of their own and work on the connection the caller passes in. Database errors are
 * handed on as text, except that an update which finds no row gets one fixed text.
 */
#include "modules/log/services/command_log_service.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/diagnostic.hpp"

namespace pelmor {

// Copies field by field, so a filter added to CommandLogFilters has no effect until it is copied
// here too.
db::CommandLogQuery command_log_query(const records::CommandLogFilters& f) {
  db::CommandLogQuery q;
  q.robot_id = f.robot_id;
  q.owned_robot_id = f.owned_robot_id;
  q.status = f.status;
  q.command = f.command;
  q.started_after = f.started_after;
  q.started_before = f.started_before;
  q.completed_after = f.completed_after;
  q.completed_before = f.completed_before;
  return q;
}

Result<std::optional<db::CommandLogRow>> find_command_log(db::Connection& conn, const std::string& id) {
  return db::command_log_find_live(conn, id);
}

Result<Json> list_command_logs_paginated(db::Connection& conn, const records::CommandLogFilters& filters,
                                         const records::PaginationParameters& pagination) {
  // The same window sets the limit and offset of the query and goes into make_page below, so the
  // page numbers reported match the rows that were read.
  const records::PageWindow w = records::page_window(pagination);
  auto page = db::command_log_page(conn, command_log_query(filters), static_cast<std::uint64_t>(w.limit),
                                   static_cast<std::uint64_t>(w.offset));
  if (!page) {
    write_console_line(stdout, fmt::format("Error in service: {}", page.error()));
    return std::unexpected(page.error());
  }
  std::vector<Json> data;
  data.reserve(page->items.size());
  // Uses the serializer that includes the robot, unlike the single-record commands, which use
  // serialize_command_log.
  for (const auto& item : page->items) data.push_back(db::serialize_command_log_with_robot(item));
  // The total comes from the query's result and not from the size of data, which holds this page's
  // rows only.
  return records::encode(records::make_page(std::move(data), page->total, w));
}

Result<db::CommandLogRow> insert_command_log(db::Connection& conn, const db::CommandLogRow& row) {
  // all_set marks every field as sent, the id included, while the update below leaves the id out.
  return db::command_log_insert(conn, db::CommandLogChangeset::all_set(row));
}

Result<db::CommandLogRow> modify_command_log(db::Connection& conn, const db::CommandLogRow& row) {
  auto existing = db::command_log_find_any(conn, row.id);
  // Two layers are checked in turn: a failed look-up returns its own error here, and only then is
  // it valid to look inside for an empty optional, which means an unknown id.
  PELMOR_TRY_VOID(existing);
  if (!*existing) return std::unexpected(std::string("RecordNotFound Error: Failed to find updated item"));
  // The id only selects the row and is not written. The check below compares the error's exact
  // text, so the wording must stay the same as the database layer's, or a row removed in between
  // would answer with that raw text.
  auto updated = db::command_log_update(conn, db::CommandLogChangeset::all_set_but_id(row));
  // Removed between the look-up and the write: the same answer as an unknown id.
  if (!updated && updated.error() == "None of the records are updated") {
    return std::unexpected(std::string("RecordNotFound Error: Failed to find updated item"));
  }
  return updated;
}

Result<bool> remove_command_log(db::Connection& conn, const std::string& id) {
  auto n = db::command_log_delete(conn, id);
  // Only an error matters here; the count in n is dropped, so the result is either true or an
  // error, never false.
  PELMOR_TRY_VOID(n);
  return true;
}

Result<bool> remove_all_command_logs(db::Connection& conn) {
  auto n = db::command_log_delete_all(conn);
  PELMOR_TRY_VOID(n);
  return true;
}

}  // namespace pelmor
