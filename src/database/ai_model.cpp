#include "database/ai_model.hpp"

#include "database/detail.hpp"
#include "database/uuid.hpp"

namespace pelmor::db {

using detail::opt_json;
using detail::opt_time_json;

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
  return {change_entry(id),         change_entry(name),          change_entry(model_path),
          change_entry(model_path_relative), change_entry(latest_checkpoint), change_entry(created_at),
          change_entry(updated_at), change_entry(deleted_at)};
}

std::optional<std::size_t> ai_model_column_from_str(std::string_view name) {
  return detail::field_from_str<AiModelRow>(AI_MODEL_COLUMNS, name);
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

DbResult<AiModelRow> ai_model_from_query_result(const RowReader& row, std::string_view p) {
  AiModelRow r;
  r.id = PELMOR_DB_READ(row.text(p, "id"));
  r.name = PELMOR_DB_READ(row.text(p, "name"));
  r.model_path = PELMOR_DB_READ(row.text(p, "model_path"));
  r.model_path_relative = PELMOR_DB_READ(row.opt_text(p, "model_path_relative"));
  r.latest_checkpoint = PELMOR_DB_READ(row.opt_i64(p, "latest_checkpoint"));
  r.created_at = PELMOR_DB_READ(row.opt_time(p, "created_at"));
  r.updated_at = PELMOR_DB_READ(row.opt_time(p, "updated_at"));
  r.deleted_at = PELMOR_DB_READ(row.opt_time(p, "deleted_at"));
  return r;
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
    return query_rows<AiModelRow>(db, sql, values, [](const RowReader& r) { return ai_model_from_query_result(r, ""); });
  });
}

DbResult<std::optional<AiModelRow>> first_of(DbResult<std::vector<AiModelRow>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<AiModelRow>{};
  return std::optional<AiModelRow>{std::move(rows->front())};
}

}  // namespace

DbResult<std::optional<AiModelRow>> ai_model_find_live(Connection& conn, const std::string& id) {
  return first_of(select_models(
      conn, " WHERE \"ai_model\".\"id\" = ? AND \"ai_model\".\"deleted_at\" IS NULL LIMIT 1", {id}));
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
    page.total = PELMOR_DB_READ(
        query_count(db, "SELECT COUNT(*) FROM \"ai_model\" WHERE \"ai_model\".\"deleted_at\" IS NULL", {}));
    const std::string sql = select_all_from(AI_MODEL_ENTITY) +
                            " WHERE \"ai_model\".\"deleted_at\" IS NULL ORDER BY \"ai_model\".\"created_at\" DESC"
                            " LIMIT ? OFFSET ?";
    page.items = PELMOR_DB_READ(query_rows<AiModelRow>(
        db, sql, {clamp_to_i64(limit), clamp_to_i64(offset)},
        [](const RowReader& r) { return ai_model_from_query_result(r, ""); }));
    return page;
  });
}

Json serialize_ai_model(const AiModelRow& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["model_path"] = r.model_path;
  j["model_path_relative"] = opt_json(r.model_path_relative);
  j["latest_checkpoint"] = opt_json(r.latest_checkpoint);
  j["created_at"] = opt_time_json(r.created_at);
  j["updated_at"] = opt_time_json(r.updated_at);
  j["deleted_at"] = opt_time_json(r.deleted_at);
  return j;
}

std::expected<AiModelRow, std::string> decode_record(const Json& v, std::type_identity<AiModelRow>) {
  static const std::array<detail::FieldSpec<AiModelRow>, 8> FIELDS = {
      PELMOR_DB_FIELD_TEXT(AiModelRow, id, true),
      PELMOR_DB_FIELD_TEXT(AiModelRow, name, true),
      PELMOR_DB_FIELD_TEXT(AiModelRow, model_path, true),
      PELMOR_DB_FIELD_OPT(AiModelRow, model_path_relative, std::string, records::decode_string),
      PELMOR_DB_FIELD_OPT(AiModelRow, latest_checkpoint, std::int64_t, records::decode_i64),
      PELMOR_DB_FIELD_OPT_TIME(AiModelRow, created_at),
      PELMOR_DB_FIELD_OPT_TIME(AiModelRow, updated_at),
      PELMOR_DB_FIELD_OPT_TIME(AiModelRow, deleted_at),
  };
  return detail::decode_fields(v, "Model", FIELDS);
}

}  // namespace pelmor::db
