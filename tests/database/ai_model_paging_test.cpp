// The AI models page through its (deleted_at, created_at) index and the kept count answers exactly
// what the count and the sorting query over the whole table answered: same totals, same rows, same
// order (ties in created_at and rows without one included), before and after writes between pages.
#include <gtest/gtest.h>

#include "database/ai_model.hpp"
#include "database/connection.hpp"
#include "db_fixture.hpp"
#include "migration/migrator.hpp"

namespace pelmor::test::ai_model_paging {
namespace {

using namespace pelmor::db;

constexpr int ROWS = 600;

// How many migrations come before the one that adds the paging state.
std::size_t migrations_before_paging_state() {
  const auto list = migration::migration_list();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].name == "m20261218_000002_add_ai_model_paging_state") return i;
  ADD_FAILURE() << "no paging-state migration";
  return list.size();
}

// The page as it was read before the index: a count of the live rows, then the sorted page. NOT
// INDEXED keeps that plan on a file that has the index.
Json old_page(SQLite::Database& db, std::uint64_t limit, std::uint64_t offset) {
  auto total = query_count(db, "SELECT COUNT(*) FROM \"ai_model\" WHERE \"ai_model\".\"deleted_at\" IS NULL", {});
  EXPECT_TRUE(total) << total.error();
  auto items = query_rows<AiModelRow>(
      db,
      select_all_from(AI_MODEL_ENTITY) +
          " NOT INDEXED WHERE \"ai_model\".\"deleted_at\" IS NULL ORDER BY \"ai_model\".\"created_at\" DESC"
          " LIMIT ? OFFSET ?",
      {clamp_to_i64(limit), clamp_to_i64(offset)}, [](const RowReader& r) { return read_row<AiModelRow>(r, ""); });
  EXPECT_TRUE(items) << items.error();
  Json out = Json::array();
  for (const auto& i : items.value_or(std::vector<AiModelRow>{})) out.push_back(serialize_ai_model(i));
  return Json{{"total", total.value_or(0)}, {"items", std::move(out)}};
}

Json new_page(Connection& conn, std::uint64_t limit, std::uint64_t offset) {
  auto page = ai_model_page(conn, limit, offset);
  EXPECT_TRUE(page) << page.error();
  if (!page) return Json();
  Json out = Json::array();
  for (const auto& i : page->items) out.push_back(serialize_ai_model(i));
  return Json{{"total", page->total}, {"items", std::move(out)}};
}

// Rows inserted out of time order; three share every created_at, one in eleven has none, one in
// seven is deleted.
void seed(SQLite::Database& db) {
  db.exec("BEGIN");
  SQLite::Statement ins(db,
                        "INSERT INTO ai_model (id, name, model_path, created_at, deleted_at, latest_checkpoint) "
                        "VALUES (?, ?, ?, ?, ?, ?)");
  for (int k = 0; k < ROWS; ++k) {
    const int i = static_cast<int>((static_cast<long>(k) * 7919) % ROWS);
    const UtcTime created = UtcTime{from_civil(2026, 2, 19, 8, 0, 0).seconds + i / 3, 0};
    ins.bind(1, "model-" + std::to_string(i));
    ins.bind(2, "policy" + std::to_string(i));
    ins.bind(3, "/cache/ai_models/policy" + std::to_string(i));
    if (i % 11 != 0) ins.bind(4, to_stored_text(created));
    if (i % 7 == 0) ins.bind(5, to_stored_text(created));
    ins.bind(6, i);
    ins.exec();
    ins.reset();
    ins.clearBindings();
  }
  db.exec("COMMIT");
}

struct PageCase {
  const char* what;
  std::uint64_t limit, offset;
};
std::vector<PageCase> page_cases(std::uint64_t total) {
  return {{"first page", 20, 0},
          {"page cutting through ties", 7, 101},
          {"middle", 20, total / 2},
          {"past the middle", 20, total / 2 + 20},
          {"last partial page", 20, total - total % 20},
          {"last row", 20, total - 1},
          {"past the end", 20, total + 5},
          {"everything", UINT64_MAX, 0},
          {"huge offset", 20, UINT64_MAX},
          {"zero limit", 0, 0}};
}

TEST(AiModelPaging, IndexedPagesAnswerExactlyAsTheSortedQueryDid) {
  TempHome home;
  auto raw = open_raw(db_path(home));
  ASSERT_TRUE(migration::apply_pending_migrations(*raw, migrations_before_paging_state()));
  seed(*raw);
  const auto total = old_page(*raw, 0, 0)["total"].get<std::uint64_t>();
  ASSERT_EQ(total, static_cast<std::uint64_t>(ROWS - (ROWS + 6) / 7));
  const auto cases = page_cases(total);
  std::vector<Json> before;
  for (const auto& c : cases) before.push_back(old_page(*raw, c.limit, c.offset));
  {
    // A file still without the paging state pages as before.
    auto old_schema = Connection::open(db_path(home));
    ASSERT_TRUE(old_schema) << old_schema.error();
    for (std::size_t i = 0; i < before.size(); ++i) {
      const auto& c = cases[i];
      EXPECT_EQ(new_page(**old_schema, c.limit, c.offset).dump(), before[i].dump()) << "old schema, " << c.what;
    }
  }
  ASSERT_TRUE(migration::apply_pending_migrations(*raw));
  EXPECT_EQ(scalar(*raw, "SELECT live FROM ai_model_live_count"), std::to_string(total));

  auto conn = Connection::open(db_path(home));
  ASSERT_TRUE(conn) << conn.error();
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(new_page(**conn, c.limit, c.offset).dump(), before[i].dump()) << c.what;
  }
  // Both walks come off the index without a sort.
  for (const char* order : {"\"created_at\" DESC, rowid ASC", "\"created_at\" ASC, rowid DESC"}) {
    const auto plan = rows(*raw, "EXPLAIN QUERY PLAN SELECT * FROM ai_model WHERE deleted_at IS NULL ORDER BY " +
                                     std::string(order) + " LIMIT 20 OFFSET 5");
    std::string steps;
    for (const auto& r : plan) steps += r.back() + "\n";
    EXPECT_NE(steps.find("idx_ai_model_deleted_at_created_at"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

// Pages keep answering as the sorting query does while rows come, go, are soft-deleted and restored
// between them: the kept count follows every write.
TEST(AiModelPaging, PagesStayExactAcrossWritesBetweenThem) {
  TempHome home;
  auto raw = open_raw(db_path(home));
  ASSERT_TRUE(migration::apply_pending_migrations(*raw));
  seed(*raw);
  auto conn = Connection::open(db_path(home));
  ASSERT_TRUE(conn) << conn.error();
  const std::vector<std::pair<const char*, const char*>> writes = {
      {"nothing yet", nullptr},
      {"a new newest row",
       "INSERT INTO ai_model (id, name, model_path, created_at) VALUES ('new-1', 'n', '/n1', "
       "'2030-01-01T00:00:00+00:00')"},
      {"a row tying another",
       "INSERT INTO ai_model (id, name, model_path, created_at) SELECT 'new-2', 'n', '/n2', created_at FROM ai_model "
       "WHERE id = 'model-301'"},
      {"a deleted row added",
       "INSERT INTO ai_model (id, name, model_path, deleted_at) VALUES ('new-3', 'n', '/n3', "
       "'2030-01-01T00:00:00+00:00')"},
      {"soft deletes", "UPDATE ai_model SET deleted_at = created_at WHERE id IN ('model-1', 'model-2', 'new-1')"},
      {"deleted rows back", "UPDATE ai_model SET deleted_at = NULL WHERE id IN ('model-7', 'model-14')"},
      {"a name changed", "UPDATE ai_model SET name = 'renamed' WHERE id = 'model-5'"},
      {"hard deletes", "DELETE FROM ai_model WHERE id LIKE 'model-2%'"},
      {"everything gone", "DELETE FROM ai_model"},
  };
  for (const auto& [what, sql] : writes) {
    SCOPED_TRACE(what);
    if (sql) raw->exec(sql);
    const auto total = old_page(*raw, 0, 0)["total"].get<std::uint64_t>();
    for (const auto& c : page_cases(total))
      EXPECT_EQ(new_page(**conn, c.limit, c.offset).dump(), old_page(*raw, c.limit, c.offset).dump()) << c.what;
  }
}

}  // namespace
}  // namespace pelmor::test::ai_model_paging
