#pragma once
// The command-log commands' logic: reads, paging, and the direct write commands. Every function runs
// on the caller's thread (a command task) and returns the database layer's text on failure.
#include <expected>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/command_log.hpp"
#include "database/connection.hpp"
#include "records/paging.hpp"

namespace pelmor {

// The live record, or none.
Result<std::optional<db::CommandLogRow>> find_command_log(db::Connection& conn, const std::string& id);

// The PaginatedResponse JSON object. On a count/page/row failure prints "Error in service: {}" on
// stdout and returns the bare text.
Result<Json> list_command_logs_paginated(db::Connection& conn, const records::CommandLogFilters& filters,
                                         const records::PaginationParameters& pagination);

// Stores the record exactly as sent, then reads it back.
Result<db::CommandLogRow> insert_command_log(db::Connection& conn, const db::CommandLogRow& row);
// Writes every field sent to the row of the record's id, then reads it back; an unknown id gives
// "RecordNotFound Error: Failed to find updated item" and creates nothing.
Result<db::CommandLogRow> modify_command_log(db::Connection& conn, const db::CommandLogRow& row);
Result<bool> remove_command_log(db::Connection& conn, const std::string& id);
Result<bool> remove_all_command_logs(db::Connection& conn);

db::CommandLogQuery command_log_query(const records::CommandLogFilters& filters);

}  // namespace pelmor
