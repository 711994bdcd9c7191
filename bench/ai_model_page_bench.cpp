// The AI models list, page 1 and the last page of 20, at 10, 1,000 and 10,000 models (one in ten of
// them soft-deleted besides), the 10 one the reference; 20 models besides, the smallest list whose
// pages hold as many rows as the large ones'. Files live in a memory-backed folder when there is
// one, so the figures show the statements rather than fsync.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "database/ai_model.hpp"
#include "database/database_manager.hpp"

namespace pelmor::db {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t PAGE_SIZE = 20;

fs::path bench_folder() {
  static const fs::path dir = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                       "/pelmor-model-page-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

struct Models {
  std::shared_ptr<DatabaseManager> manager;
  std::uint64_t live = 0;

  explicit Models(int count) {
    manager = database_manager_new(bench_folder() / ("m" + std::to_string(count))).value();
    auto& conn = *manager->connection();
    const int deleted = count / 10;
    auto done = conn.run([&](SQLite::Database& d) -> Result<bool> {
      SQLite::Transaction t(d);
      for (int i = 0; i < count + deleted; ++i) {
        auto cs = new_ai_model("policy" + std::to_string(i), "/models/policy" + std::to_string(i), std::nullopt, i);
        if (i >= count) cs.set(&AiModelRow::deleted_at, utc_now());
        PELMOR_TRY(insert_row(conn, AI_MODEL_ENTITY, cs.entries()));
      }
      t.commit();
      return true;
    });
    if (!done) std::abort();
    live = static_cast<std::uint64_t>(count);
  }
};

std::map<int, std::unique_ptr<Models>>& all_models() {
  static std::map<int, std::unique_ptr<Models>> all;
  return all;
}

Models& models(int count) {
  auto& m = all_models()[count];
  if (!m) m = std::make_unique<Models>(count);
  return *m;
}

void BM_AiModelFirstPage(benchmark::State& state) {
  auto& m = models(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto page = ai_model_page(*m.manager->connection(), PAGE_SIZE, 0);
    if (!page || page->total != m.live) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_AiModelFirstPage)->Arg(10)->Arg(20)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_AiModelLastPage(benchmark::State& state) {
  auto& m = models(static_cast<int>(state.range(0)));
  const std::uint64_t offset = (m.live - 1) / PAGE_SIZE * PAGE_SIZE;
  for (auto _ : state) {
    auto page = ai_model_page(*m.manager->connection(), PAGE_SIZE, offset);
    if (!page || page->items.empty()) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_AiModelLastPage)->Arg(10)->Arg(20)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The memory-backed files would outlive the program: the databases are closed, then removed.
void remove_models() {
  all_models().clear();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
}

}  // namespace
}  // namespace pelmor::db

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pelmor::db::remove_models();
  return 0;
}
