// get_log_tail_all over five 5 MiB log files, against `tail -n` on the same files, in one run.
// The command runs in-process through the dispatcher (its JSON answer included); `tail` is run as a
// child with its output read through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/wait.h>

#include "app/application.hpp"
#include "services/log/log_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t FILE_BYTES = 5 * 1024 * 1024;
constexpr int FILES = 5;

struct Fixture {
  Fixture() {
    std::string t = (fs::temp_directory_path() / "pelmor-tail-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    root = t;
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
    logs = root / "home" / ".local" / "share" / "com.pelmorstudio.desktop" / "logs";
    fs::create_directories(logs);
    for (int f = 0; f < FILES; ++f) {
      const fs::path p = logs / fmt::format("run-{}.log", f);
      std::ofstream out(p, std::ios::binary);
      std::size_t written = 0;
      for (long i = 0; written < FILE_BYTES; ++i) {
        const std::string line =
            fmt::format("2025-07-14 09:{:02}:{:02}.{:03} [robot/{}] step {} position=[0.12, -0.53, 1.07] ok\n",
                        (i / 60000) % 60, (i / 1000) % 60, i % 1000, f, i);
        out << line;
        written += line.size();
      }
      files.push_back(p.string());
    }
    app = pelmor::Application::create(false, nullptr);
    app->run_setup_hook();
  }
  ~Fixture() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, logs;
  std::vector<std::string> files;
  std::unique_ptr<pelmor::Application> app;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GetLogTailAll(benchmark::State& state) {
  auto& fx = fixture();
  std::mutex m;
  std::condition_variable cv;
  std::size_t lines = 0;
  for (auto _ : state) {
    bool done = false;
    pelmor::Call call;
    call.name = "get_log_tail_all";
    call.payload = pelmor::Json{{"maxLines", state.range(0)}, {"maxLinesPerFile", state.range(1)}};
    fx.app->dispatcher().dispatch(std::move(call), [&](pelmor::Answer a) {
      std::lock_guard l(m);
      lines = a ? a->size() : 0;
      done = true;
      cv.notify_one();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(FILES * FILE_BYTES));
}
BENCHMARK(BM_GetLogTailAll)->Args({400, 200})->Args({2000, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: `tail -n <per file> f0 … f4`, output read and discarded.
void BM_TailN(benchmark::State& state) {
  auto& fx = fixture();
  const std::string n = std::to_string(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      std::vector<const char*> argv{"tail", "-q", "-n", n.c_str()};
      for (const auto& f : fx.files) argv.push_back(f.c_str());
      argv.push_back(nullptr);
      ::execvp("tail", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[65536];
    bytes = 0;
    for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(r);
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TailN)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file operation alone, one file.
void BM_ReadLastLinesOneFile(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    auto r = pelmor::read_last_lines(fx.files[0], static_cast<std::uint64_t>(state.range(0)));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(FILE_BYTES));
}
BENCHMARK(BM_ReadLastLinesOneFile)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder of five files of `mib_each` MiB, outside the program's own log folder.
fs::path folder_of(std::size_t mib_each) {
  static std::map<std::size_t, fs::path> made;
  auto& dir = made[mib_each];
  if (!dir.empty()) return dir;
  dir = fixture().root / fmt::format("folder-{}mib", mib_each * FILES);
  fs::create_directories(dir);
  const std::string source = fixture().files[0];
  std::string line = "2025-07-14 09:00:00.000 [robot/0] step 0 position=[0.12, -0.53, 1.07] ok\n";
  std::string mib;
  while (mib.size() + line.size() <= 1024 * 1024) mib += line;
  for (int f = 0; f < FILES; ++f) {
    std::ofstream out(dir / fmt::format("run-{}.log", f), std::ios::binary);
    for (std::size_t i = 0; i < mib_each; ++i) out << mib;
  }
  return dir;
}

// The calibration panel's repeated ask over a folder that has not changed since the call before, at a
// 5 MiB folder (the reference) and a 250 MiB one.
void BM_TailAllLogsRepeated(benchmark::State& state) {
  const fs::path dir = folder_of(static_cast<std::size_t>(state.range(0)) / FILES);
  std::size_t lines = 0;
  if (auto warm = pelmor::tail_all_logs(dir, 400, 200); !warm) state.SkipWithError(warm.error().c_str());
  for (auto _ : state) {
    auto r = pelmor::tail_all_logs(dir, 400, 200);
    lines = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["folder_mib"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TailAllLogsRepeated)->Arg(5)->Arg(250)->Unit(benchmark::kMillisecond)->UseRealTime();

// A folder of `files` files of `kib_each` KiB, their lines stamped a millisecond apart across the
// files (as logs written side by side are).
fs::path folder_of_files(int files, std::size_t kib_each) {
  static std::map<std::pair<int, std::size_t>, fs::path> made;
  auto& dir = made[{files, kib_each}];
  if (!dir.empty()) return dir;
  dir = fixture().root / fmt::format("files-{}x{}kib", files, kib_each);
  fs::create_directories(dir);
  for (int f = 0; f < files; ++f) {
    std::ofstream out(dir / fmt::format("run-{}.log", f), std::ios::binary);
    std::string text;
    for (long i = 0; text.size() < kib_each * 1024; ++i) {
      const long ms = i * files + f;
      text += fmt::format("2025-07-14 {:02}:{:02}:{:02}.{:03} [robot/{}] step {} position=[0.12, -0.53, 1.07] ok\n",
                          (ms / 3'600'000) % 24, (ms / 60'000) % 60, (ms / 1000) % 60, ms % 1000, f, i);
    }
    out << text;
  }
  return dir;
}

// The repeated ask (400 lines, 200 a file) over `files` unchanged files of `kib_each` KiB: 5 files is
// the reference for 50, at 5 MiB and at 0.1 MiB a file; and 2,000 files of 0.1 MiB.
void BM_TailAllLogsRepeatedFiles(benchmark::State& state) {
  const fs::path dir = folder_of_files(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::size_t lines = 0;
  if (auto warm = pelmor::tail_all_logs(dir, 400, 200); !warm) state.SkipWithError(warm.error().c_str());
  for (auto _ : state) {
    auto r = pelmor::tail_all_logs(dir, 400, 200);
    lines = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["files"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TailAllLogsRepeatedFiles)
    ->ArgNames({"files", "kib"})
    ->Args({5, 5120})
    ->Args({50, 5120})
    ->Args({5, 100})
    ->Args({50, 100})
    ->Args({2000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
