// A run log held open by a run's monitor, written one line per batch (a run that prints a line at a
// time): 300,000 lines in a file below its size limit, and in one already past it with rotation off
// (TANDRELL_LOG_MAX_FILES=0), where nothing ever rotates. CPU time per pass; the two should cost
// about the same.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "services/log/log_writer.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int LINES = 300'000;

struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "pelmor-log-writer-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    root = t;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  fs::path root;
};

// state.range(0): 1 for a file past its size with rotation off, 0 for one below its size (rotation on).
void BM_RunLogLineByLine(benchmark::State& state) {
  const bool past = state.range(0) == 1;
  Folder folder;
  const fs::path log = folder.root / "teleop.log";
  ::setenv("TANDRELL_LOG_MAX_BYTES", past ? "1000" : "1000000000", 1);
  ::setenv("TANDRELL_LOG_MAX_FILES", past ? "0" : "5", 1);
  // Past the size from the first line on.
  std::ofstream(log) << std::string(2000, 'x') << '\n';
  pelmor::HeldLogFile held(log, pelmor::LogSecrets::Masked);
  const std::string line = "step 1234 position=[0.12, -0.53, 1.07] ok";
  const std::vector<std::string_view> one{line};
  for (auto _ : state) {
    for (int i = 0; i < LINES; ++i) held.write_lines(std::string_view("arm"), std::span<const std::string_view>(one));
  }
  state.SetItemsProcessed(state.iterations() * LINES);
  state.SetLabel(past ? "past its size, rotation off" : "below its size, rotation on");
  ::unsetenv("TANDRELL_LOG_MAX_BYTES");
  ::unsetenv("TANDRELL_LOG_MAX_FILES");
}
BENCHMARK(BM_RunLogLineByLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
