#include "database/ai_model.hpp"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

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

namespace {

// The live rows as the triggers keep their number; nullopt on a file whose schema has no kept count
// (older than this build's).
std::optional<std::uint64_t> kept_live_count(SQLite::Database& db) {
  try {
    SQLite::Statement st(db, "SELECT \"live\" FROM \"ai_model_live_count\" WHERE \"singleton_key\" = 1");
    if (!st.executeStep()) return std::nullopt;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.getColumn(0).getInt64()));
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

Result<AiModelPage> ai_model_page(Connection& conn, std::uint64_t limit, std::uint64_t offset) {
  return conn.run([&](SQLite::Database& db) -> Result<AiModelPage> {
    AiModelPage page;
    const auto kept = kept_live_count(db);
    if (kept) {
      page.total = *kept;
    } else {
      page.total = PELMOR_TRY(
          query_count(db, "SELECT COUNT(*) FROM \"ai_model\" WHERE \"ai_model\".\"deleted_at\" IS NULL", {}));
    }
    // Rows of one created_at come oldest row first, as the listing always gave them; the index keeps
    // created_at descending, so walking it forward gives that order and backward its exact reverse.
    const std::string live = select_all_from(AI_MODEL_ENTITY) + " WHERE \"ai_model\".\"deleted_at\" IS NULL";
    const auto read = [](const RowReader& r) { return read_row<AiModelRow>(r, ""); };
    if (kept) {
      if (limit == 0 || offset >= page.total) return page;
      const std::uint64_t take = std::min(limit, page.total - offset);
      const std::uint64_t after = page.total - offset - take;
      if (after < offset) {
        // Nearer the far end: walk from the oldest row and turn the rows round.
        page.items = PELMOR_TRY(query_rows<AiModelRow>(
            db, live + " ORDER BY \"ai_model\".\"created_at\" ASC, \"ai_model\".rowid DESC LIMIT ? OFFSET ?",
            {clamp_to_i64(take), clamp_to_i64(after)}, read));
        std::reverse(page.items.begin(), page.items.end());
        return page;
      }
    }
    page.items = PELMOR_TRY(query_rows<AiModelRow>(
        db, live + " ORDER BY \"ai_model\".\"created_at\" DESC, \"ai_model\".rowid ASC LIMIT ? OFFSET ?",
        {clamp_to_i64(limit), clamp_to_i64(offset)}, read));
    return page;
  });
}

}  // namespace pelmor::db
