#pragma once
// The ai_model record commands: add, update, soft delete, look-up and the paged listing.
// Blocking database work; any thread.
#include <expected>
#include <string>

#include "base/json.hpp"
#include "database/ai_model.hpp"
#include "records/paging.hpp"

namespace pelmor::models {

// Stores the record exactly as given and answers the row read back.
std::expected<db::AiModelRow, std::string> add_ai_model(db::Connection& conn, const db::AiModelRow& row);
// Writes name, paths, checkpoint and deleted_at of the record; created_at stays as stored and
// updated_at is the clock's. "RecordNotFound Error: Failed to find updated item" for an unknown id.
std::expected<db::AiModelRow, std::string> update_ai_model(db::Connection& conn, const db::AiModelRow& row);
// Marks the row deleted; true also for an id no row has.
std::expected<bool, std::string> delete_ai_model(db::Connection& conn, const std::string& id);
// The live row, or null.
std::expected<Json, std::string> get_ai_model(db::Connection& conn, const std::string& id);
// The PaginatedResponse object of live rows, newest first.
std::expected<Json, std::string> get_ai_models_paginated(db::Connection& conn,
                                                         const records::PaginationParameters& pagination);

}  // namespace pelmor::models
