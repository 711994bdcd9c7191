#include "database/ai_model.hpp"

#include "database/uuid.hpp"

namespace pelmor::db {

AiModelChangeset new_ai_model(std::string name, std::string model_path, std::optional<std::string> model_path_relative,
                              std::optional<std::int64_t> latest_checkpoint) {
  AiModelRow r;
  r.id = new_uuid_v7();
  r.name = std::move(name);
  r.model_path = std::move(model_path);
  r.model_path_relative = std::move(model_path_relative);
  r.latest_checkpoint = latest_checkpoint;
  r.created_at = utc_now();
  r.updated_at = utc_now();
  return AiModelChangeset::all_set(std::move(r));
}

Result<std::optional<AiModelRow>> ai_model_find_live(Connection& conn, const std::string& id) {
  return first_of(select_rows<AiModelRow>(
      conn, " WHERE \"ai_model\".\"id\" = ? AND \"ai_model\".\"deleted_at\" IS NULL LIMIT 1", {id}));
}

Result<std::optional<AiModelRow>> ai_model_find_any(Connection& conn, const std::string& id) {
  return first_of(select_rows<AiModelRow>(conn, " WHERE \"ai_model\".\"id\" = ? LIMIT 1", {id}));
}

Result<std::vector<AiModelRow>> ai_model_list_all(Connection& conn) { return select_rows<AiModelRow>(conn, "", {}); }

AiModelChangeset ai_model_soft_delete_changes(const std::string& id) {
  AiModelChangeset c;
  c.keep(&AiModelRow::id, id);
  c.set(&AiModelRow::deleted_at, utc_now());
  c.set(&AiModelRow::updated_at, utc_now());
  return c;
}

Result<AiModelRow> ai_model_soft_delete(Connection& conn, const std::string& id) {
  return ai_model_update(conn, ai_model_soft_delete_changes(id));
}

Result<AiModelPage> ai_model_page(Connection& conn, std::uint64_t limit, std::uint64_t offset) {
  return conn.run([&](SQLite::Database& db) -> Result<AiModelPage> {
    AiModelPage page;
    page.total =
        PELMOR_TRY(query_count(db, "SELECT COUNT(*) FROM \"ai_model\" WHERE \"ai_model\".\"deleted_at\" IS NULL", {}));
    const std::string sql = select_all_from(AI_MODEL_ENTITY) +
                            " WHERE \"ai_model\".\"deleted_at\" IS NULL ORDER BY \"ai_model\".\"created_at\" DESC"
                            " LIMIT ? OFFSET ?";
    page.items = PELMOR_TRY(query_rows<AiModelRow>(db, sql, {clamp_to_i64(limit), clamp_to_i64(offset)},
                                                   [](const RowReader& r) { return read_row<AiModelRow>(r, ""); }));
    return page;
  });
}

}  // namespace pelmor::db
