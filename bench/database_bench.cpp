// Command-log writes and paging through the entity layer, side by side with the same statements run
// through the sqlite3 C API directly. Files live in a memory-backed folder when there is one, so the
// figures show the layer's own cost rather than the disk's fsync time.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "base/result.hpp"
#include "database/command_log.hpp"
#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "database/uuid.hpp"
#include "migration/migrator.hpp"

namespace {

using namespace pelmor::db;
using pelmor::Result;

// The paging benchmarks rest on this count: 100,000 live rows at 20 a page make exactly 5,000 full
// pages, so the Arg(5000) cases read the last one, at offset 99,980. A smaller count would leave
// that page short and fail their size checks.
constexpr int ROWS = 100'000;
constexpr std::uint64_t PAGE_SIZE = 20;

// Made on the first call and the same for the whole run, so each database here sits under one
// folder that main can remove in one go.
std::filesystem::path bench_folder() {
  static const std::filesystem::path dir = [] {
    std::string tmpl =
        (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) +
        "/pelmor-bench-XXXXXX";
    // mkdtemp writes the unique suffix over the X's in place, so it needs the string's own buffer,
    // and the path can be built from tmpl only afterwards.
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// Opened on first use and then shared: BM_LayerPageNewestFirst reads the rows
// BM_LayerInsertCommandLogs left here. Run alone, through a benchmark filter, it meets an empty
// table and reports "page read failed".
std::shared_ptr<DatabaseManager>& layer_db() {
  static std::shared_ptr<DatabaseManager> m = [] {
    auto r = database_manager_new(bench_folder() / "layer");
    if (!r) {
      fprintf(stderr, "%s\n", r.error().c_str());
      std::abort();
    }
    return *r;
  }();
  return m;
}

// The C API counterpart of layer_db, in a folder of its own so that neither side's rows reach the
// other. The handle belongs to this function's static; callers finalize their statements but must
// not close it.
sqlite3* c_api_db() {
  static sqlite3* db = [] {
    // Same schema as the layer's, made by the layer, then opened directly.
    if (!database_manager_new(bench_folder() / "capi")) std::abort();
    sqlite3* h = nullptr;
    const auto path = (bench_folder() / "capi" / "pelmor-studio.db").string();
    // SQLITE_OPEN_CREATE is left out, so a file name that differs from the one the layer made
    // aborts here instead of quietly opening an empty database without the schema.
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    // SQLite keeps this setting per connection, not in the file, so a handle opened directly has
    // to ask for it itself.
    sqlite3_exec(h, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    return h;
  }();
  return db;
}

void BM_LayerInsertCommandLogs(benchmark::State& state) {
  auto conn = layer_db()->connection();
  for (auto _ : state) {
    for (int i = 0; i < ROWS; ++i) {
      auto cs = new_command_log();
      cs.set(&CommandLogRow::command, "uv run tandrell-record");
      auto r = command_log_insert(*conn, cs);
      if (!r) state.SkipWithError(r.error().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}

// INSERT of the 15 columns, then SELECT ... WHERE id = ? LIMIT 1, each prepared once and reused.
void BM_CApiInsertCommandLogs(benchmark::State& state) {
  sqlite3* db = c_api_db();
  std::string cols, marks;
  // Parameter n stands for entry n - 1 of COMMAND_LOG_COLUMNS, so the literal positions bound
  // below depend on that array's order. Two columns a and b would give "a", "b" and ?, ?, the
  // comma being skipped at i = 0.
  for (std::size_t i = 0; i < COMMAND_LOG_COLUMNS.size(); ++i) {
    cols += std::string(i ? ", " : "") + "\"" + std::string(COMMAND_LOG_COLUMNS[i]) + "\"";
    marks += i ? ", ?" : "?";
  }
  const std::string insert_sql = "INSERT INTO \"command_log\" (" + cols + ") VALUES (" + marks + ")";
  const std::string select_sql = select_all_from(COMMAND_LOG_ENTITY) + " WHERE \"command_log\".\"id\" = ? LIMIT 1";
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, insert_sql.c_str(), -1, &ins, nullptr);
  sqlite3_prepare_v2(db, select_sql.c_str(), -1, &sel, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < ROWS; ++i) {
      const std::string id = new_uuid_v7();
      const std::string t1 = to_stored_text(utc_now()), t2 = to_stored_text(utc_now()), t3 = to_stored_text(utc_now());
      // SQLITE_TRANSIENT has SQLite copy text held in this pass's local strings; the literals
      // outlive the statement and go in as SQLITE_STATIC, uncopied.
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, "uv run tandrell-record", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 4, "running", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 11, t1.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 13, t2.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 14, t3.c_str(), -1, SQLITE_TRANSIENT);
      // These nine and the six bound above make up the 15 parameters. A column added at the end
      // would be stored as NULL without an error, while one added in the middle would shift the
      // positions after it.
      for (int n : {3, 5, 6, 7, 8, 9, 10, 12, 15}) sqlite3_bind_null(ins, n);
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      // A statement that has been stepped refuses new bindings until it is reset. With no BEGIN
      // around the loop, each insert is also a transaction of its own.
      sqlite3_reset(ins);
      sqlite3_bind_text(sel, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      // Result columns count from 0, unlike parameters, which count from 1. Only one step is
      // taken, so the reset below is what ends this read before the next insert.
      if (sqlite3_step(sel) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(sel, 10));
      sqlite3_reset(sel);
    }
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_LayerPageNewestFirst(benchmark::State& state) {
  auto conn = layer_db()->connection();
  const auto page = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto r = command_log_page(*conn, {}, PAGE_SIZE, (page - 1) * PAGE_SIZE);
    if (!r || r->items.size() != PAGE_SIZE) state.SkipWithError("page read failed");
    benchmark::DoNotOptimize(r);
  }
}

// The statements the listing used before the (deleted_at, started_at) index, through the C API (rows
// read column by column), on the indexed file.
void BM_CApiPageNewestFirst(benchmark::State& state) {
  sqlite3* db = c_api_db();
  const auto page = static_cast<std::int64_t>(state.range(0));
  // Shared by the count and the page so that both cover the same rows; the LEFT JOIN keeps logs
  // that have no matching robot.
  const std::string from =
      " FROM \"command_log\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = \"command_log\".\"robot_id\" WHERE "
      "\"command_log\".\"deleted_at\" IS NULL";
  const std::string count_sql = "SELECT COUNT(*) FROM (SELECT \"command_log\".\"id\"" + from + ")";
  const std::string page_sql = "SELECT " + select_columns(COMMAND_LOG_ENTITY, "A_") + ", " +
                               select_columns(ROBOT_ENTITY, "B_") + from +
                               " ORDER BY \"command_log\".\"started_at\" DESC LIMIT ? OFFSET ?";
  for (auto _ : state) {
    sqlite3_stmt* cnt = nullptr;
    sqlite3_stmt* pg = nullptr;
    // Both statements are prepared and finalized inside the timed loop, so compiling the SQL is
    // part of each page's figure, unlike in the insert benchmark above.
    sqlite3_prepare_v2(db, count_sql.c_str(), -1, &cnt, nullptr);
    sqlite3_step(cnt);
    benchmark::DoNotOptimize(sqlite3_column_int64(cnt, 0));
    sqlite3_finalize(cnt);
    sqlite3_prepare_v2(db, page_sql.c_str(), -1, &pg, nullptr);
    sqlite3_bind_int64(pg, 1, PAGE_SIZE);
    // SQLite steps over the skipped rows one by one: page 5000 passes 99,980 of them to return 20.
    sqlite3_bind_int64(pg, 2, (page - 1) * static_cast<std::int64_t>(PAGE_SIZE));
    int n = 0;
    while (sqlite3_step(pg) == SQLITE_ROW) {
      // Asking for each column makes SQLite decode the whole row, as a caller that uses it would.
      for (int c = 0; c < sqlite3_column_count(pg); ++c) benchmark::DoNotOptimize(sqlite3_column_text(pg, c));
      ++n;
    }
    sqlite3_finalize(pg);
    if (n != static_cast<int>(PAGE_SIZE)) state.SkipWithError("page read failed");
  }
}

// Paging before and after the (deleted_at, started_at) index, on two files holding the same 100,000
// rows (one in twenty deleted, ties in started_at): "before" is the file without the index and the
// COUNT over the LEFT JOIN with the joined page, "after" is the listing as it is now.
constexpr std::size_t MIGRATIONS_BEFORE_INDEX = 12;

// Builds the file through a raw handle, then opens it as a layer Connection. The inner block
// closes the raw handle, and finalizes its statement, before that second open.
std::shared_ptr<Connection> paging_db(bool indexed) {
  const auto file = bench_folder() / (indexed ? "paging-after.db" : "paging-before.db");
  {
    SQLite::Database raw(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    if (!pelmor::migration::apply_pending_migrations(
            raw, indexed ? std::nullopt : std::optional<std::size_t>(MIGRATIONS_BEFORE_INDEX)))
      std::abort();
    // One transaction for all 105,000 inserts; otherwise each would commit separately and the
    // setup would take far longer.
    raw.exec("BEGIN");
    SQLite::Statement ins(raw,
                          "INSERT INTO command_log (id, command, status, started_at, created_at, updated_at, "
                          "deleted_at) VALUES (?, 'uv run tandrell-record', 'success', ?, ?, ?, ?)");
    const UtcTime start = pelmor::from_civil(2026, 1, 1);
    for (int i = 0; i < ROWS * 21 / 20; ++i) {
      // Rows come in pairs with equal times, 200 to a second: i = 199 gives 0 s and 990,000,000, i
      // = 200 and 201 give 1 s and 0, i = 202 gives 1 s and 10,000,000. Times never go back as i
      // grows.
      const std::string t =
          to_stored_text(UtcTime{start.seconds + i / 200, static_cast<std::uint32_t>(i / 2 % 100) * 10'000'000u});
      ins.bind(1, "row-" + std::to_string(i));
      ins.bind(2, t);
      ins.bind(3, t);
      ins.bind(4, t);
      // True for i = 20, 41 and so on: 5,000 of the 105,000 rows, which leaves exactly ROWS live,
      // the total BM_PageWithIndex checks.
      if (i % 21 == 20) ins.bind(5, t);
      ins.exec();
      ins.reset();
      // A reset keeps the bound values, so without this the row after a deleted one (i = 21) would
      // inherit its deleted_at.
      ins.clearBindings();
    }
    raw.exec("COMMIT");
  }
  auto conn = Connection::open(file);
  if (!conn) std::abort();
  return *conn;
}

// Runs the count and then the page inside one conn.run and returns the number of rows on the page;
// an error in either ends it early and reaches the caller.
Result<std::size_t> page_before_index(Connection& conn, std::uint64_t limit, std::uint64_t offset) {
  const std::string from =
      " FROM \"command_log\" LEFT JOIN \"robot\" ON \"robot\".\"id\" = \"command_log\".\"robot_id\" WHERE "
      "\"command_log\".\"deleted_at\" IS NULL";
  const std::string count_sql = "SELECT COUNT(*) FROM (SELECT \"command_log\".\"id\"" + from + ")";
  const std::string page_sql = "SELECT " + select_columns(COMMAND_LOG_ENTITY, "A_") + add_robot_columns_to_select() +
                               from + " ORDER BY \"command_log\".\"started_at\" DESC LIMIT ? OFFSET ?";
  return conn.run([&](SQLite::Database& db) -> Result<std::size_t> {
    auto total = query_count(db, count_sql, {});
    PELMOR_TRY_VOID(total);
    // The values follow the order of the placeholders, LIMIT then OFFSET. SQLite integers are
    // signed 64-bit, hence the clamping of the unsigned arguments.
    auto items = query_rows<CommandLogWithRobot>(
        db, page_sql, {clamp_to_i64(limit), clamp_to_i64(offset)},
        [](const RowReader& r) { return read_joined(r, &CommandLogWithRobot::log, &CommandLogWithRobot::robot); });
    PELMOR_TRY_VOID(items);
    benchmark::DoNotOptimize(*total);
    return items->size();
  });
}

void BM_PageBeforeIndex(benchmark::State& state) {
  // Static because the library calls this function again for each Arg and while it settles the
  // iteration count; the file is filled once, ahead of the timed loop.
  static auto conn = paging_db(false);
  const auto page = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto r = page_before_index(*conn, PAGE_SIZE, (page - 1) * PAGE_SIZE);
    if (!r || *r != PAGE_SIZE) state.SkipWithError("page read failed");
  }
}

void BM_PageWithIndex(benchmark::State& state) {
  static auto conn = paging_db(true);
  const auto page = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto r = command_log_page(*conn, {}, PAGE_SIZE, (page - 1) * PAGE_SIZE);
    if (!r || r->items.size() != PAGE_SIZE || r->total != static_cast<std::uint64_t>(ROWS)) {
      state.SkipWithError("page read failed");
    }
    benchmark::DoNotOptimize(r);
  }
}

// A single iteration fixes the table at ROWS rows, where a count chosen by the library would keep
// growing it. The inserts are registered ahead of the paging cases because those read what they
// wrote.
BENCHMARK(BM_LayerInsertCommandLogs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CApiInsertCommandLogs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerPageNewestFirst)->Arg(1)->Arg(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CApiPageNewestFirst)->Arg(1)->Arg(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageBeforeIndex)->Arg(1)->Arg(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageWithIndex)->Arg(1)->Arg(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code form does not throw, so a failed removal leaves the exit code at 0. Files in
  // /dev/shm would otherwise keep taking memory after the program ends.
  std::filesystem::remove_all(bench_folder(), ec);
  return 0;
}
