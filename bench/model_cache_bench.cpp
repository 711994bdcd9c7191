// The model cache: scan and sync of 2,000 policy folders (a few group folders, checkpoints,
// pretrained_model and plain config.json layouts) into a real SQLite file, against `find` listing
// the same tree. The first sync inserts every row; the steady state (nothing changed) is measured.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include "database/database_manager.hpp"
#include "modules/models/services/model_cache.hpp"

extern char** environ;

namespace pelmor {
namespace {

namespace fs = std::filesystem;
constexpr int MODELS = 2'000;

struct CacheTree {
  fs::path base;
  fs::path root;
  std::shared_ptr<db::Connection> conn;

  CacheTree() {
    std::string tmpl = (fs::temp_directory_path() / "pelmor-model-bench-XXXXXX").string();
    base = mkdtemp(tmpl.data());
    root = base / "ai_models";
    for (int i = 0; i < MODELS; ++i) {
      const fs::path m = root / ("group" + std::to_string(i % 20)) / ("policy" + std::to_string(i));
      switch (i % 3) {
        case 0:
          fs::create_directories(m / "checkpoints" / "100");
          fs::create_directories(m / "checkpoints" / std::to_string(200 + i));
          break;
        case 1:
          fs::create_directories(m / "pretrained_model");
          std::ofstream(m / "pretrained_model" / "config.json") << "{}";
          break;
        default:
          fs::create_directories(m);
          std::ofstream(m / "config.json") << "{}";
      }
    }
    conn = db::database_manager_new(std::optional<fs::path>(base / "data")).value()->connection();
  }
  ~CacheTree() {
    conn.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

CacheTree& tree() {
  static CacheTree t;
  return t;
}

void BM_ScanAndSync(benchmark::State& state) {
  auto& t = tree();
  if (auto first = models::sync_ai_model_rows_from_root(*t.conn, t.root); !first) {
    state.SkipWithError("first sync failed");
    return;
  }
  for (auto _ : state) {
    auto r = models::sync_ai_model_rows_from_root(*t.conn, t.root);
    if (!r || r->added != 0) state.SkipWithError("steady sync changed rows");
  }
  state.counters["models"] = MODELS;
}
BENCHMARK(BM_ScanAndSync)->Unit(benchmark::kMillisecond);

void BM_ScanOnly(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto found = models::find_pretrained_models(t.root);
    if (found.size() != MODELS) state.SkipWithError("wrong model count");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ScanOnly)->Unit(benchmark::kMillisecond);

// `find <root> -name config.json -o -type d -name checkpoints`: the same walk by the system tool.
void BM_FindOverTheSameTree(benchmark::State& state) {
  auto& t = tree();
  const std::string root = t.root.string();
  for (auto _ : state) {
    const char* argv[] = {"find", root.c_str(), "(",           "-name", "config.json", "-o",   "-type",
                          "d",    "-name",      "checkpoints", ")",     "-print",      nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("find could not start");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_FindOverTheSameTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
