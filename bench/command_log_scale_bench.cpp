// How the database's costs grow with the command log: files of 10, 100,000 and 1,000,000 rows (one in
// twenty deleted, a third of them "failed", ties in started_at), side by side at each size.
//  - Start: open the file as a start does (checks, migrations, identity) and answer the first page,
//    after a normal end of the run before and after one that did not close the file. The file of 10
//    rows is the reference the others are read against.
//  - Pages of 20, newest first: page 1, the last page and the middle one, unfiltered and filtered by
//    status. "Cold" variants first change a row outside the timing, so nothing a page remembered of
//    an earlier one can serve it; "Next" reads the page after the one read just before it.
//  - A fresh folder: the first start's migrations on the disk (not in memory), the fsync cost.
// Files live in a memory-backed folder when there is one, so the figures show the work rather than
// the disk (the fresh-folder case excepted).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include "database/command_log.hpp"
#include "database/connection.hpp"
#include "database/database_manager.hpp"

namespace {

using namespace pelmor::db;
using pelmor::Result;

constexpr std::uint64_t PAGE_SIZE = 20;

std::filesystem::path bench_folder() {
  static const std::filesystem::path dir = [] {
    std::string tmpl =
        (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) +
        "/pelmor-scale-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

std::filesystem::path disk_folder() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/pelmor-scale-bench-disk-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

std::shared_ptr<DatabaseManager> open_folder(const std::filesystem::path& dir) {
  auto m = database_manager_new(dir);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().c_str());
    std::abort();
  }
  return *m;
}

// The folder holding a database of `rows` live rows, made once per size.
std::filesystem::path folder_with(std::int64_t rows) {
  static std::map<std::int64_t, std::filesystem::path> made;
  if (auto it = made.find(rows); it != made.end()) return it->second;
  const auto dir = bench_folder() / ("rows-" + std::to_string(rows));
  open_folder(dir).reset();  // the schema as this build makes it
  {
    SQLite::Database raw(dir / DATABASE_FILE_NAME, SQLite::OPEN_READWRITE);
    raw.exec("BEGIN");
    SQLite::Statement ins(raw,
                          "INSERT INTO command_log (id, command, status, started_at, created_at, updated_at, "
                          "deleted_at) VALUES (?, 'uv run tandrell-record', ?, ?, ?, ?, ?)");
    const UtcTime start = pelmor::from_civil(2026, 1, 1);
    const char* statuses[] = {"success", "failed", "running"};
    for (std::int64_t i = 0; i < rows * 21 / 20; ++i) {
      const std::string t =
          to_stored_text(UtcTime{start.seconds + i / 200, static_cast<std::uint32_t>(i / 2 % 100) * 10'000'000u});
      ins.bind(1, "row-" + std::to_string(i));
      ins.bind(2, statuses[i % 3]);
      ins.bind(3, t);
      ins.bind(4, t);
      ins.bind(5, t);
      if (i % 21 == 20) ins.bind(6, t);
      ins.exec();
      ins.reset();
      ins.clearBindings();
    }
    raw.exec("COMMIT");
  }
  open_folder(dir).reset();  // a start and a normal end, as after any run of the program
  made[rows] = dir;
  return dir;
}

void BM_StartAndFirstPage(benchmark::State& state) {
  const auto dir = folder_with(state.range(0));
  for (auto _ : state) {
    auto m = open_folder(dir);
    auto page = command_log_page(*m->connection(), {}, PAGE_SIZE, 0);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}

// The same after a run that ended without closing the database (a crash, a kill): the one case that
// still reads the whole file.
void BM_StartAfterUncleanEnd(benchmark::State& state) {
  const auto dir = folder_with(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir / CLEAN_CLOSE_FILE_NAME);
    state.ResumeTiming();
    auto m = open_folder(dir);
    auto page = command_log_page(*m->connection(), {}, PAGE_SIZE, 0);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}

void BM_FreshFolderStart(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const auto dir = disk_folder() / ("fresh-" + std::to_string(n++));
    auto m = open_folder(dir);
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    m.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}

enum Where : int { First, Middle, Last, Next };

struct PageCase {
  std::shared_ptr<DatabaseManager> manager;
  std::uint64_t total = 0;
};

PageCase& page_case(std::int64_t rows) {
  static std::map<std::int64_t, PageCase> open;
  auto& c = open[rows];
  if (!c.manager) c.manager = open_folder(folder_with(rows));
  return c;
}

// A change that moves nothing in any listing but is a write to the table all the same.
void touch(Connection& conn) {
  (void)conn.run([](SQLite::Database& db) -> Result<bool> {
    db.exec("UPDATE command_log SET started_at = started_at WHERE rowid = (SELECT MIN(rowid) FROM command_log)");
    return true;
  });
}

void run_pages(benchmark::State& state, const CommandLogQuery& q, bool cold) {
  auto& c = page_case(state.range(0));
  auto& conn = *c.manager->connection();
  const auto where = static_cast<Where>(state.range(1));
  auto total = command_log_page(conn, q, 1, 0);
  if (!total) {
    state.SkipWithError(total.error().c_str());
    return;
  }
  const std::uint64_t pages = (total->total + PAGE_SIZE - 1) / PAGE_SIZE;
  const std::uint64_t page = where == First ? 1 : where == Last ? std::max<std::uint64_t>(pages, 1) : pages / 2 + 1;
  for (auto _ : state) {
    if (cold || where == Next) {
      state.PauseTiming();
      touch(conn);
      if (where == Next && page > 1) (void)command_log_page(conn, q, PAGE_SIZE, (page - 2) * PAGE_SIZE);
      state.ResumeTiming();
    }
    auto r = command_log_page(conn, q, PAGE_SIZE, (page - 1) * PAGE_SIZE);
    if (!r || r->items.empty() != (total->total == 0)) state.SkipWithError("page read failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["page"] = static_cast<double>(page);
}

void BM_Page(benchmark::State& state) { run_pages(state, {}, false); }
void BM_PageCold(benchmark::State& state) { run_pages(state, {}, true); }
void BM_StatusPage(benchmark::State& state) { run_pages(state, {.status = "failed"}, false); }
void BM_StatusPageCold(benchmark::State& state) { run_pages(state, {.status = "failed"}, true); }

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t rows : {10, 100'000, 1'000'000}) b->Arg(rows);
}
void pages(benchmark::internal::Benchmark* b) {
  for (std::int64_t rows : {10, 100'000, 1'000'000})
    for (int where : {First, Middle, Last}) b->Args({rows, where});
}
void cold_pages(benchmark::internal::Benchmark* b) {
  for (std::int64_t rows : {10, 100'000, 1'000'000})
    for (int where : {First, Middle, Last, Next}) b->Args({rows, where});
}

}  // namespace

BENCHMARK(BM_StartAndFirstPage)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartAfterUncleanEnd)->Apply(sizes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshFolderStart)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Page)->Apply(pages)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCold)->Apply(cold_pages)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusPage)->Apply(pages)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusPageCold)->Apply(cold_pages)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_folder(), ec);
  std::filesystem::remove_all(disk_folder(), ec);
  return 0;
}
