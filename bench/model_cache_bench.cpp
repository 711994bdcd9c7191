// The model cache: scan and sync of 10 to 10,000 policy folders (group folders, checkpoints,
// pretrained_model and plain config.json layouts) into a real SQLite file. The first sync (every row
// new, into an empty table) against the steady one (nothing changed); the scan against `find`
// listing the same tree.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include "database/database_manager.hpp"
#include "modules/models/services/model_cache.hpp"

extern char** environ;

namespace pelmor {
namespace {

namespace fs = std::filesystem;

// A cache of `models` policy folders, and a database folder beside it.
struct CacheTree {
  fs::path base;
  fs::path root;
  int models;
  int databases = 0;

  explicit CacheTree(int count) : models(count) {
    std::string tmpl = (fs::temp_directory_path() / "pelmor-model-bench-XXXXXX").string();
    base = mkdtemp(tmpl.data());
    root = base / "ai_models";
    for (int i = 0; i < models; ++i) {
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
  }
  ~CacheTree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  CacheTree(const CacheTree&) = delete;
  CacheTree& operator=(const CacheTree&) = delete;

  // A new, empty (migrated) database file of its own.
  std::shared_ptr<db::Connection> fresh_database() {
    const fs::path dir = base / ("data" + std::to_string(++databases));
    return db::database_manager_new(std::optional<fs::path>(dir)).value()->connection();
  }
  // The one database already in step with the cache, opened anew (as at a start of the program).
  std::shared_ptr<db::Connection> synced_database() {
    const fs::path dir = base / "synced";
    const bool made = fs::exists(dir);
    auto conn = db::database_manager_new(std::optional<fs::path>(dir)).value()->connection();
    if (!made) {
      models::ModelCacheSync sync;
      if (!models::sync_ai_model_rows_from_root(sync, *conn, root)) std::abort();
    }
    return conn;
  }
};

CacheTree& tree(int models) {
  static std::map<int, std::unique_ptr<CacheTree>> trees;
  auto& t = trees[models];
  if (!t) t = std::make_unique<CacheTree>(models);
  return *t;
}

// Every row inserted into an empty table: the cost of the first start over an existing cache.
void BM_FirstSync(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  models::ModelCacheSync sync;
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = t.fresh_database();
    state.ResumeTiming();
    auto r = models::sync_ai_model_rows_from_root(sync, *conn, t.root);
    state.PauseTiming();
    if (!r || r->added != static_cast<std::uint64_t>(t.models)) state.SkipWithError("first sync did not add every row");
    conn.reset();
    state.ResumeTiming();
  }
  state.counters["models"] = static_cast<double>(t.models);
}
BENCHMARK(BM_FirstSync)->Arg(10)->Arg(100)->Arg(500)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Nothing changed since the last sync: the scan and one read of the table.
void BM_SteadySync(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  models::ModelCacheSync sync;
  auto conn = t.fresh_database();
  if (auto first = models::sync_ai_model_rows_from_root(sync, *conn, t.root); !first) {
    state.SkipWithError("first sync failed");
    return;
  }
  for (auto _ : state) {
    auto r = models::sync_ai_model_rows_from_root(sync, *conn, t.root);
    if (!r || r->added != 0 || r->updated != 0) state.SkipWithError("steady sync changed rows");
  }
  state.counters["models"] = static_cast<double>(t.models);
}
BENCHMARK(BM_SteadySync)->Arg(10)->Arg(100)->Arg(500)->Arg(2'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Rows this connection has written since it was opened.
int total_changes(db::Connection& conn) {
  return conn.run([](SQLite::Database& d) -> Result<int> { return sqlite3_total_changes(d.getHandle()); }).value_or(-1);
}

// The first sync of a start over a table already in step: nothing to change, so nothing is written.
void BM_FirstSyncNothingToChange(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = t.synced_database();
    models::ModelCacheSync sync;
    const auto changes_before = total_changes(*conn);
    state.ResumeTiming();
    auto r = models::sync_ai_model_rows_from_root(sync, *conn, t.root);
    state.PauseTiming();
    if (!r || r->added != 0 || r->updated != 0) state.SkipWithError("the sync changed rows");
    if (total_changes(*conn) != changes_before) state.SkipWithError("the sync wrote to the file");
    conn.reset();
    state.ResumeTiming();
  }
  state.counters["models"] = static_cast<double>(t.models);
}
BENCHMARK(BM_FirstSyncNothingToChange)
    ->Arg(10)
    ->Arg(100)
    ->Arg(500)
    ->Arg(2'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond);

// The floor of a first sync that has rows to add: one durable commit of `models` small rows, with the
// settings the program's connection uses, into a new file beside the cache (as the first sync's
// commit is the first write to its WAL), and into a file written before.
void BM_DurableCommitReference(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  const bool fresh_file = state.range(1) != 0;
  static int round = 0;  // the benchmark runs again over the same files: every name and key new
  auto open = [&](const fs::path& file) {
    auto d = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d->exec("PRAGMA journal_mode = WAL");
    d->exec("PRAGMA synchronous = FULL");
    d->exec("CREATE TABLE IF NOT EXISTS r (id TEXT PRIMARY KEY, name TEXT, path TEXT)");
    return d;
  };
  auto kept = open(t.base / "commit-reference.db");
  for (auto _ : state) {
    std::unique_ptr<SQLite::Database> fresh;
    if (fresh_file) {
      state.PauseTiming();
      fresh = open(t.base / ("commit-reference-" + std::to_string(++round) + ".db"));
      state.ResumeTiming();
    }
    {
      SQLite::Database& d = fresh ? *fresh : *kept;
      SQLite::Transaction tr(d);
      SQLite::Statement ins(d, "INSERT INTO r VALUES (?, ?, ?)");
      for (int i = 0; i < t.models; ++i) {
        ins.bind(1, std::to_string(++round) + "-" + std::to_string(i));
        ins.bind(2, "policy");
        ins.bind(3, "/cache/ai_models/group/policy");
        ins.exec();
        ins.reset();
      }
      tr.commit();
    }
    if (fresh) {
      state.PauseTiming();
      fresh.reset();
      state.ResumeTiming();
    }
  }
  state.counters["models"] = static_cast<double>(t.models);
}
BENCHMARK(BM_DurableCommitReference)
    ->ArgNames({"models", "new_file"})
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({100, 1})
    ->Args({100, 0})
    ->Unit(benchmark::kMillisecond);

void BM_ScanOnly(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto found = models::find_pretrained_models(t.root);
    if (found.size() != static_cast<std::size_t>(t.models)) state.SkipWithError("wrong model count");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ScanOnly)->Arg(2'000)->Unit(benchmark::kMillisecond);

// `find <root> -name config.json -o -type d -name checkpoints`: the same walk by the system tool.
void BM_FindOverTheSameTree(benchmark::State& state) {
  auto& t = tree(static_cast<int>(state.range(0)));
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
BENCHMARK(BM_FindOverTheSameTree)->Arg(2'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
