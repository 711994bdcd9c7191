// Runtime archive work against the system tools in one run: SHA-256 of a 500 MiB archive against
// `openssl dgst -sha256` (each alone, and in turns), and unpacking a 200 MiB mixed (stored + deflate) archive against
// `bsdtar -x` and `unzip`. Counters: bytes per second of each.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/zip_extract.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

// Created on the first call and shared by every fixture and output folder below, so the single
// removal at the end of main clears them all. The template is a local char array because mkdtemp
// writes the chosen name into it.
const fs::path& work_dir() {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/pelmor-archive-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return dir;
}

// The file is written on the first call and reused by all three SHA-256 benchmarks: 500 chunks of
// 1 MiB. The fixed seed gives the same bytes on every run, and the stream is closed when the
// lambda returns, before a caller can read the path.
const fs::path& big_file() {
  static fs::path p = [] {
    fs::path f = work_dir() / "big.bin";
    std::ofstream out(f, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 500; ++i) {
      // The chunk's size is a multiple of 8, so the 8-byte steps fill it exactly, with no tail
      // left at zero.
      for (std::size_t j = 0; j + 8 <= chunk.size(); j += 8) {
        const auto v = rng();
        std::memcpy(chunk.data() + j, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    return f;
  }();
  return p;
}

// 200 MiB of members: half random (stored), half text-like (deflate), 4 MiB each.
const fs::path& mixed_zip() {
  static fs::path p = [] {
    fs::path f = work_dir() / "mixed.zip";
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, f.c_str());
    std::mt19937_64 rng(9);
    std::string data(4 << 20, '\0');
    for (int i = 0; i < 50; ++i) {
      const bool stored = i % 2 == 0;
      // The compression choice applies to entries whose header is written afterwards, so it has to
      // come before archive_write_header. Even i is stored and odd i deflated: 25 members, or 100
      // MiB, of each.
      if (stored)
        archive_write_zip_set_compression_store(a);
      else
        archive_write_zip_set_compression_deflate(a);
      for (std::size_t j = 0; j < data.size(); ++j) {
        // The text is 23 characters long without its terminating NUL, so j = 22 gives the newline
        // and j = 23 starts again at 'l'.
        data[j] = stored ? static_cast<char>(rng()) : static_cast<char>("lerobot-pelmor runtime\n"[j % 23]);
      }
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, ("lerobot-pelmor/m" + std::to_string(i)).c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    }
    // Closing writes the zip's central directory, which extractors need to find the members.
    archive_write_close(a);
    archive_write_free(a);
    return f;
  }();
  return p;
}

// Throws when the program cannot be run or exits with a failure, so a failed tool is not timed as
// a fast one. Its standard output is discarded to keep openssl's digest line out of the benchmark
// report.
void run_tool(const std::string& program, std::vector<std::string> args) {
  pelmor::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.stdout_mode = pelmor::Stdio::Null;
  auto r = pelmor::run_command(o);
  if (!r || !r->status.success()) throw std::runtime_error(program + " failed");
}

void BM_Sha256_Ours(benchmark::State& state) {
  // Fetched before the loop, so building the file is not timed.
  const auto& f = big_file();
  for (auto _ : state) benchmark::DoNotOptimize(pelmor::setup::sha256_file_hex(f));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(f)));
}
void BM_Sha256_Openssl(benchmark::State& state) {
  const auto& f = big_file();
  // The time includes starting the process, as well as the hashing.
  for (auto _ : state) run_tool("openssl", {"dgst", "-sha256", f.string()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(f)));
}

double ms_of(const std::function<void()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's samples in run order. {3, 1, 2} gives 2, {4, 1, 3,
// 2} gives (2 + 3) / 2 = 2.5, and an empty list gives 0.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Ours and openssl in turns (the first side alternates), medians and the median of the pair ratios:
// both sides see the same load and the same page cache.
void BM_Sha256_OursVsOpenssl(benchmark::State& state) {
  const auto& f = big_file();
  std::vector<double> ours, theirs, ratio;
  int i = 0;
  for (auto _ : state) {
    const auto mine = [&] { benchmark::DoNotOptimize(pelmor::setup::sha256_file_hex(f)); };
    const auto tool = [&] { run_tool("openssl", {"dgst", "-sha256", f.string()}); };
    double a = 0, b = 0;
    if (i++ % 2 == 0) {
      a = ms_of(mine);
      b = ms_of(tool);
    } else {
      b = ms_of(tool);
      a = ms_of(mine);
    }
    // Only our side becomes the row's reported time; openssl's shows in the counters.
    state.SetIterationTime(a / 1000.0);
    ours.push_back(a);
    theirs.push_back(b);
    ratio.push_back(a / b);
  }
  state.counters["ours_ms"] = median_of(ours);
  state.counters["openssl_ms"] = median_of(theirs);
  // The median of the per-pair ratios, not the ratio of the two medians: pairs 100/200, 200/400
  // and 900/300 give 0.5, where the medians would give 200/300. Below 1 means ours was faster.
  state.counters["ours/openssl"] = median_of(ratio);
}

void BM_Extract_Ours(benchmark::State& state) {
  const auto& z = mixed_zip();
  const fs::path dest = work_dir() / "ours";
  for (auto _ : state) {
    // Clearing the previous output is inside the timed loop, here and in both tool benchmarks, so
    // each side carries that cost.
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto r = pelmor::setup::extract_zip_archive(z, dest);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  // Counts unpacked bytes, 50 members of 4 MiB, not the smaller size of the zip itself.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (200ll << 20));
}
void BM_Extract_Unzip(benchmark::State& state) {
  const auto& z = mixed_zip();
  const fs::path dest = work_dir() / "unzip";
  for (auto _ : state) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    // With -o unzip overwrites without asking, so it cannot stop at a prompt.
    run_tool("unzip", {"-q", "-o", z.string(), "-d", dest.string()});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (200ll << 20));
}

// bsdtar (libarchive-tools) is the reference: the same library's own extractor.
void BM_Extract_Bsdtar(benchmark::State& state) {
  const auto& z = mixed_zip();
  const fs::path dest = work_dir() / "bsdtar";
  for (auto _ : state) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    run_tool("bsdtar", {"-x", "-f", z.string(), "-C", dest.string()});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (200ll << 20));
}

}  // namespace

BENCHMARK(BM_Sha256_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Wall time is needed because the work happens in a child process, which this process's CPU time
// would miss.
BENCHMARK(BM_Sha256_Openssl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256_OursVsOpenssl)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();
BENCHMARK(BM_Extract_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Extract_Bsdtar)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Extract_Unzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Setting the variable to any value, even an empty one, keeps the folder for inspection.
  if (!std::getenv("PELMOR_BENCH_KEEP")) fs::remove_all(work_dir());
  return 0;
}
