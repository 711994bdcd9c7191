#include "database/ai_model.hpp"

#include "database/uuid.hpp"

namespace pelmor::db {

AiModelChangeset AiModelChangeset::from_row(const AiModelRow& r) {
  AiModelChangeset c;
  c.id = Entry<std::string>::unchanged_as(r.id);
  c.name = Entry<std::string>::unchanged_as(r.name);
  c.model_path = Entry<std::string>::unchanged_as(r.model_path);
  c.model_path_relative = decltype(c.model_path_relative)::unchanged_as(r.model_path_relative);
  c.latest_checkpoint = decltype(c.latest_checkpoint)::unchanged_as(r.latest_checkpoint);
  c.created_at = decltype(c.created_at)::unchanged_as(r.created_at);
  c.updated_at = decltype(c.updated_at)::unchanged_as(r.updated_at);
  c.deleted_at = decltype(c.deleted_at)::unchanged_as(r.deleted_at);
  return c;
}

AiModelChangeset AiModelChangeset::all_set_but_id(const AiModelRow& r) {
  AiModelChangeset c;
  c.id = Entry<std::string>::unchanged_as(r.id);
  c.name.set(r.name);
  c.model_path.set(r.model_path);
  c.model_path_relative.set(r.model_path_relative);
  c.latest_checkpoint.set(r.latest_checkpoint);
  c.created_at.set(r.created_at);
  c.updated_at.set(r.updated_at);
  c.deleted_at.set(r.deleted_at);
  return c;
}

std::vector<ChangeEntry> AiModelChangeset::entries() const {
  return {change_entry(id),
          change_entry(name),
          change_entry(model_path),
          change_entry(model_path_relative),
          change_entry(latest_checkpoint),
          change_entry(created_at),
          change_entry(updated_at),
          change_entry(deleted_at)};
}

AiModelChangeset new_ai_model(std::string name, std::string model_path, std::optional<std::string> model_path_relative,
                              std::optional<std::int64_t> latest_checkpoint) {
  AiModelChangeset c;
  c.id.set(new_uuid_v7());
  c.name.set(std::move(name));
  c.model_path.set(std::move(model_path));
  c.model_path_relative.set(std::move(model_path_relative));
  c.latest_checkpoint.set(latest_checkpoint);
  c.created_at.set(utc_now());
  c.updated_at.set(utc_now());
  c.deleted_at.set(std::nullopt);
  return c;
}

DbResult<AiModelRow> ai_model_insert(Connection& conn, AiModelChangeset cs) {
  return insert_with_read_back<AiModelRow>(conn, AI_MODEL_ENTITY, cs.entries(), &ai_model_from_query_result);
}

DbResult<AiModelRow> ai_model_update(Connection& conn, AiModelChangeset cs) {
  return update_with_read_back<AiModelRow>(conn, AI_MODEL_ENTITY, cs.entries(), &ai_model_from_query_result);
}

namespace {

DbResult<std::vector<AiModelRow>> select_models(Connection& conn, const std::string& tail,
                                                const std::vector<SqlValue>& values) {
  const std::string sql = select_all_from(AI_MODEL_ENTITY) + tail;
  return conn.run([&](SQLite::Database& db) {
    return query_rows<AiModelRow>(db, sql, values,
                                  [](const RowReader& r) { return ai_model_from_query_result(r, ""); });
  });
}

DbResult<std::optional<AiModelRow>> first_of(DbResult<std::vector<AiModelRow>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<AiModelRow>{};
  return std::optional<AiModelRow>{std::move(rows->front())};
}

}  // namespace

DbResult<std::optional<AiModelRow>> ai_model_find_live(Connection& conn, const std::string& id) {
  return first_of(
      select_models(conn, " WHERE \"ai_model\".\"id\" = ? AND \"ai_model\".\"deleted_at\" IS NULL LIMIT 1", {id}));
}

DbResult<std::optional<AiModelRow>> ai_model_find_any(Connection& conn, const std::string& id) {
  return first_of(select_models(conn, " WHERE \"ai_model\".\"id\" = ? LIMIT 1", {id}));
}

DbResult<std::vector<AiModelRow>> ai_model_list_all(Connection& conn) { return select_models(conn, "", {}); }

DbResult<AiModelRow> ai_model_soft_delete(Connection& conn, const std::string& id) {
  AiModelChangeset c;
  c.id = Entry<std::string>::unchanged_as(id);
  c.deleted_at.set(utc_now());
  c.updated_at.set(utc_now());
  return ai_model_update(conn, std::move(c));
}

DbResult<AiModelPage> ai_model_page(Connection& conn, std::uint64_t limit, std::uint64_t offset) {
  return conn.run([&](SQLite::Database& db) -> DbResult<AiModelPage> {
    AiModelPage page;
    page.total =
        PELMOR_TRY(query_count(db, "SELECT COUNT(*) FROM \"ai_model\" WHERE \"ai_model\".\"deleted_at\" IS NULL", {}));
    const std::string sql = select_all_from(AI_MODEL_ENTITY) +
                            " WHERE \"ai_model\".\"deleted_at\" IS NULL ORDER BY \"ai_model\".\"created_at\" DESC"
                            " LIMIT ? OFFSET ?";
    page.items =
        PELMOR_TRY(query_rows<AiModelRow>(db, sql, {clamp_to_i64(limit), clamp_to_i64(offset)},
                                          [](const RowReader& r) { return ai_model_from_query_result(r, ""); }));
    return page;
  });
}

}  // namespace pelmor::db
