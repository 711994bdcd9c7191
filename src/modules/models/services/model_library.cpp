/*
 * Carries out the ai_model record commands on the connection the caller passes in, keeping nothing
 * between calls. Errors from the database layer end the command at once through PELMOR_TRY and
 * reach the caller unchanged. Update and delete first look the row up by id, so a missing row gets
 * its own answer before anything is written.
 */
#include "modules/models/services/model_library.hpp"

namespace pelmor::models {

Result<db::AiModelRow> add_ai_model(db::Connection& conn, const db::AiModelRow& row) {
  return db::ai_model_insert(conn, db::AiModelChangeset::all_set(row));
}

Result<db::AiModelRow> update_ai_model(db::Connection& conn, const db::AiModelRow& row) {
  auto existing = PELMOR_TRY(db::ai_model_find_any(conn, row.id));
  if (!existing) return std::unexpected(std::string("RecordNotFound Error: Failed to find updated item"));
  // Starts from the stored row, so a field not set below keeps its stored value. The caller's
  // created_at and updated_at are ignored.
  auto cs = db::AiModelChangeset::from_row(*existing);
  cs.set(&db::AiModelRow::name, row.name);
  cs.set(&db::AiModelRow::model_path, row.model_path);
  cs.set(&db::AiModelRow::model_path_relative, row.model_path_relative);
  cs.set(&db::AiModelRow::latest_checkpoint, row.latest_checkpoint);
  cs.set(&db::AiModelRow::deleted_at, row.deleted_at);
  cs.set(&db::AiModelRow::updated_at, utc_now());
  return db::ai_model_update(conn, cs);
}

Result<bool> delete_ai_model(db::Connection& conn, const std::string& id) {
  auto existing = PELMOR_TRY(db::ai_model_find_any(conn, id));
  // A missing row is a success without a write; failures come as errors, never as false.
  if (!existing) return true;
  PELMOR_TRY_VOID(db::ai_model_soft_delete(conn, id));
  return true;
}

Result<Json> get_ai_model(db::Connection& conn, const std::string& id) {
  auto row = PELMOR_TRY(db::ai_model_find_live(conn, id));
  if (!row) return Json(nullptr);
  return db::serialize_ai_model(*row);
}

Result<Json> get_ai_models_paginated(db::Connection& conn, const records::PaginationParameters& pagination) {
  const records::PageWindow w = records::page_window(pagination);
  auto page =
      PELMOR_TRY(db::ai_model_page(conn, static_cast<std::uint64_t>(w.limit), static_cast<std::uint64_t>(w.offset)));
  std::vector<Json> data;
  data.reserve(page.items.size());
  for (const auto& row : page.items) data.push_back(db::serialize_ai_model(row));
  return records::encode(records::make_page(std::move(data), page.total, w));
}

}  // namespace pelmor::models
