#pragma once
// The ai_model record commands: add, update, soft delete, look-up and the paged listing.
// Blocking database work; any thread.
#include <expected>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "database/ai_model.hpp"
#include "records/paging.hpp"

namespace pelmor::models {

// Stores the record exactly as given and answers the row read back.
Result<db::AiModelRow> add_ai_model(db::Connection& conn, const db::AiModelRow& row);
// Writes name, paths, checkpoint and deleted_at of the record; created_at stays as stored and
// updated_at is the clock's. "RecordNotFound Error: Failed to find updated item" for an unknown id.
Result<db::AiModelRow> update_ai_model(db::Connection& conn, const db::AiModelRow& row);
// Marks the row deleted; true also for an id no row has.
Result<bool> delete_ai_model(db::Connection& conn, const std::string& id);
// The live row, or null.
Result<Json> get_ai_model(db::Connection& conn, const std::string& id);
// The PaginatedResponse object of live rows, newest first.
Result<Json> get_ai_models_paginated(db::Connection& conn, const records::PaginationParameters& pagination);

}  // namespace pelmor::models
