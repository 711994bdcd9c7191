// Round trip of a small synchronous command (get_pi_username) through pelmor-dispatch: one JSON line
// in, one JSON line out, over pipes, as the tests drive the back end, one call at a time. Beside it,
// the reference: a JSON-line echo (a forked copy of this program that answers every whole line of a
// read with an answer line of the same shape, all in one write), and the in-process dispatcher call.
// Then calls written ahead: many {"id":…,"cmd":…,"args":{},"async":true} lines piped in at once, timed
// to the last answer, pelmor-dispatch and the echo interleaved in one run.
// PELMOR_BENCH_DISPATCH names another pelmor-dispatch to measure (an older build, say), and
// PELMOR_BENCH_DISPATCH_BEFORE one more to measure beside it in the written-ahead pair.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include "app/application.hpp"
#include "base/fs_util.hpp"
#include "dispatch_child.hpp"

namespace {

namespace fs = std::filesystem;

// A private HOME and XDG_DATA_HOME for the whole run.
struct BenchHome {
  BenchHome() {
    std::string t = (fs::temp_directory_path() / "pelmor-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    root = t;
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
    ::unsetenv("TANDRELL_APP_MODE");
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// The reference: one read of what is there, an answer {"id":…,"ok":"unknown"} for each whole line in
// it (each parsed), and those answers in one write; until end of input. A line cut by the read waits
// for the rest.
void json_line_echo() {
  bench::answer_input_lines([](std::string_view line, std::string& out) {
    const pelmor::Json req = pelmor::Json::parse(line, nullptr, false);
    pelmor::Json reply;
    reply["id"] = req.is_object() ? req.value("id", pelmor::Json()) : pelmor::Json();
    reply["ok"] = "unknown";
    out += reply.dump();
    out += '\n';
  });
}

using bench::DispatchChild;

void round_trips(benchmark::State& state, bool echo) {
  BenchHome home;
  DispatchChild child(bench::dispatch_path(), echo ? json_line_echo : nullptr);
  long id = 0;
  for (auto _ : state) {
    child.send("{\"id\":" + std::to_string(++id) + ",\"cmd\":\"get_pi_username\"}\n");
    std::string answer = child.read_line();
    benchmark::DoNotOptimize(answer);
    if (answer.find("\"unknown\"") == std::string::npos) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PelmorDispatchRoundTrip(benchmark::State& state) { round_trips(state, false); }
void BM_JsonLineEchoRoundTrip(benchmark::State& state) { round_trips(state, true); }
BENCHMARK(BM_PelmorDispatchRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_JsonLineEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int AHEAD_CALLS = 20'000;

// Writes `calls` asynchronous calls in one go (from a thread of its own, so neither pipe fills up
// while the other side waits) and reads answers until every id has come; -1 when one is missing.
double written_ahead_ms(DispatchChild& child, long& next_id, int calls) {
  std::string text;
  const long first = next_id + 1;
  for (int i = 0; i < calls; ++i)
    text += "{\"id\":" + std::to_string(++next_id) + ",\"cmd\":\"get_pi_username\",\"args\":{},\"async\":true}\n";
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] { child.send(text); });
  std::vector<bool> seen(static_cast<std::size_t>(calls));
  int answered = 0;
  while (answered < calls) {
    const std::string line = child.read_line();
    const auto id = line.rfind("{\"id\":", 0) == 0 ? std::strtol(line.c_str() + 6, nullptr, 10) : 0;
    if (id < first || id >= first + calls || line.find("\"unknown\"") == std::string::npos) continue;
    const auto k = static_cast<std::size_t>(id - first);
    if (!seen[k]) {
      seen[k] = true;
      ++answered;
    }
  }
  writer.join();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// pelmor-dispatch and the echo answering the same written-ahead calls, interleaved (the order turns
// every iteration), medians reported; echo/dispatch is the speed of pelmor-dispatch as a share of the
// echo's (1 = as fast).
void BM_CallsWrittenAheadVsEcho(benchmark::State& state) {
  BenchHome home;
  DispatchChild ours;
  DispatchChild echo(bench::dispatch_path(), json_line_echo);
  const char* before_path = std::getenv("PELMOR_BENCH_DISPATCH_BEFORE");
  std::unique_ptr<DispatchChild> before;
  if (before_path && *before_path) before = std::make_unique<DispatchChild>(before_path);
  long ids_ours = 0, ids_echo = 0, ids_before = 0;
  std::vector<double> a, b, c, speed, before_speed;
  int i = 0;
  for (auto _ : state) {
    double x = 0, y = 0, z = 0;
    const auto run_before = [&] {
      if (before) z = written_ahead_ms(*before, ids_before, AHEAD_CALLS);
    };
    if (i++ % 2 == 0) {
      x = written_ahead_ms(ours, ids_ours, AHEAD_CALLS);
      y = written_ahead_ms(echo, ids_echo, AHEAD_CALLS);
      run_before();
    } else {
      run_before();
      y = written_ahead_ms(echo, ids_echo, AHEAD_CALLS);
      x = written_ahead_ms(ours, ids_ours, AHEAD_CALLS);
    }
    state.SetIterationTime(x / 1000.0);
    a.push_back(x);
    b.push_back(y);
    speed.push_back(y / x);
    if (before) {
      c.push_back(z);
      before_speed.push_back(y / z);
    }
  }
  state.counters["dispatch_ms"] = median(a);
  state.counters["echo_ms"] = median(b);
  state.counters["echo/dispatch"] = median(speed);
  if (before) {
    state.counters["before_ms"] = median(c);
    state.counters["echo/before"] = median(before_speed);
  }
  state.SetItemsProcessed(state.iterations() * AHEAD_CALLS);
}
BENCHMARK(BM_CallsWrittenAheadVsEcho)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_InProcessSyncDispatch(benchmark::State& state) {
  BenchHome home;
  auto app = pelmor::Application::create(false, nullptr);
  app->run_setup_hook();
  std::mutex m;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    pelmor::Call call;
    call.name = "get_pi_username";
    call.payload = pelmor::Json::object();
    app->dispatcher().dispatch(std::move(call), [&](pelmor::Answer a) {
      benchmark::DoNotOptimize(a);
      std::lock_guard l(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
  state.SetItemsProcessed(state.iterations());
  app->shutdown();
}
BENCHMARK(BM_InProcessSyncDispatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
