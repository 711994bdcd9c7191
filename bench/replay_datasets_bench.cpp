// discover_replay_datasets over 10, 1,000 and 10,000 recorded datasets that have not changed since
// the call before, 10 the reference: the listing alone, the command through the dispatcher (its
// JSON answer included), and the command through pelmor-dispatch's output line beside a child that
// writes the same line to the same pipe (the reference: the answer's text is kept with the list, so
// a repeated call costs about the writing of its bytes). The listing watches the folder, so an
// unchanged one costs the same at any size; the stat walk (every watch refused) beside it is what a
// dataset costs when it cannot be watched.
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/application.hpp"
#include "base/json_text.hpp"
#include "dispatch_child.hpp"
#include "modules/remote_control/services/local_datasets.hpp"

namespace {

namespace fs = std::filesystem;

// An info.json of the size LeRobot writes for a two-camera arm.
std::string info_json(int i) {
  std::string features;
  for (int k = 0; k < 12; ++k) {
    features += fmt::format(R"("observation.feature_{}":{{"dtype":"float32","shape":[6],"names":["shoulder_pan",)"
                            R"("shoulder_lift","elbow_flex","wrist_flex","wrist_roll","gripper"]}},)",
                            k);
  }
  return fmt::format(R"({{"codebase_version":"v2.1","robot_type":"tandrell_client","total_episodes":{},)"
                     R"("total_frames":{},"total_tasks":1,"fps":30,"splits":{{"train":"0:{}"}},"features":{{{})"
                     R"("index":{{"dtype":"int64","shape":[1],"names":null}}}}}})",
                     i % 50 + 1, (i % 50 + 1) * 900, i % 50 + 1, features);
}

struct Fixture {
  Fixture() {
    std::string t = (fs::temp_directory_path() / "pelmor-replay-bench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    root = t;
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
    fs::create_directories(root / "home");
    app = pelmor::Application::create(false, nullptr);
    app->run_setup_hook();
  }
  ~Fixture() {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The recordings folder holding `count` datasets (made once per count, then swapped in by renaming).
  void hold(int count) {
    const fs::path live = root / "home" / ".cache" / "huggingface" / "lerobot" / "pelmor-studio";
    if (held == count) return;
    fs::create_directories(live.parent_path());
    if (held >= 0) fs::rename(live, root / fmt::format("sets-{}", held));
    const fs::path kept = root / fmt::format("sets-{}", count);
    if (!fs::exists(kept)) {
      for (int i = 0; i < count; ++i) {
        const fs::path meta = kept / fmt::format("Session {:05}", count - i) / "meta";
        fs::create_directories(meta);
        std::ofstream(meta / "info.json") << info_json(i);
      }
    }
    fs::rename(kept, live);
    held = count;
  }
  fs::path root;
  int held = -1;
  std::unique_ptr<pelmor::Application> app;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListReplayDatasetsRepeated(benchmark::State& state) {
  auto& fx = fixture();
  fx.hold(static_cast<int>(state.range(0)));
  std::size_t found = 0;
  if (auto warm = pelmor::remote::list_local_replay_datasets(); !warm) state.SkipWithError(warm.error().c_str());
  for (auto _ : state) {
    auto r = pelmor::remote::list_local_replay_datasets();
    found = r ? (*r)->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  if (found != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not every dataset was listed");
  state.counters["datasets"] = static_cast<double>(found);
}
BENCHMARK(BM_ListReplayDatasetsRepeated)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The first dataset's info.json written again before each listing: what a change costs to be seen.
void BM_ListReplayDatasetsOneRewritten(benchmark::State& state) {
  auto& fx = fixture();
  const int count = static_cast<int>(state.range(0));
  fx.hold(count);
  const fs::path info = fx.root / "home" / ".cache" / "huggingface" / "lerobot" / "pelmor-studio" /
                        fmt::format("Session {:05}", 1) / "meta" / "info.json";
  std::size_t found = 0;
  std::uint64_t episodes = 0;
  if (auto warm = pelmor::remote::list_local_replay_datasets(); !warm) state.SkipWithError(warm.error().c_str());
  int round = 0;
  for (auto _ : state) {
    std::ofstream(info) << info_json(++round);
    auto r = pelmor::remote::list_local_replay_datasets();
    found = r ? (*r)->size() : 0;
    episodes = r && !(*r)->empty() ? (*r)->front().total_episodes : 0;
    benchmark::DoNotOptimize(r);
  }
  if (found != static_cast<std::size_t>(count)) state.SkipWithError("not every dataset was listed");
  if (episodes != static_cast<std::uint64_t>(round % 50 + 1)) state.SkipWithError("the rewrite was not seen");
  state.counters["datasets"] = static_cast<double>(found);
}
BENCHMARK(BM_ListReplayDatasetsOneRewritten)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_ListReplayDatasetsUnwatched(benchmark::State& state) {
  auto& fx = fixture();
  fx.hold(static_cast<int>(state.range(0)));
  pelmor::remote::DatasetListing listing({.watch_budget = 0, .after_listing = {}});
  const fs::path root = fx.root / "home" / ".cache" / "huggingface" / "lerobot" / "pelmor-studio";
  std::size_t found = 0;
  if (auto warm = listing.list(root); !warm) state.SkipWithError(warm.error().c_str());
  for (auto _ : state) {
    auto r = listing.list(root);
    found = r ? (*r)->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  if (found != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not every dataset was listed");
  state.counters["datasets"] = static_cast<double>(found);
}
BENCHMARK(BM_ListReplayDatasetsUnwatched)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_DiscoverReplayDatasetsRepeated(benchmark::State& state) {
  auto& fx = fixture();
  fx.hold(static_cast<int>(state.range(0)));
  std::mutex m;
  std::condition_variable cv;
  pelmor::Answer last = pelmor::Json();
  if (auto warm = pelmor::remote::list_local_replay_datasets(); !warm) state.SkipWithError(warm.error().c_str());
  for (auto _ : state) {
    bool done = false;
    pelmor::Call call;
    call.name = "discover_replay_datasets";
    call.payload = pelmor::Json::object();
    fx.app->dispatcher().dispatch(std::move(call), [&](pelmor::Answer a) {
      std::lock_guard l(m);
      last = std::move(a);
      done = true;
      cv.notify_one();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
  std::string text;
  if (last) pelmor::append_json(text, *last);
  const std::size_t found = pelmor::Json::parse(text, nullptr, false).size();
  if (found != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not every dataset was answered");
  state.counters["datasets"] = static_cast<double>(found);
}
BENCHMARK(BM_DiscoverReplayDatasetsRepeated)
    ->Arg(10)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The line the reference child writes for every line it reads (set before it is forked).
std::string g_answer_line;

// The reference: answers the start-up call as pelmor-dispatch does, then every other line with
// g_answer_line.
void answer_every_line() {
  bench::answer_input_lines([](std::string_view line, std::string& out) {
    out += line.starts_with("{\"id\":0") ? std::string_view("{\"id\":0,\"ok\":\"pi\"}\n") : g_answer_line;
  });
}

// The command through pelmor-dispatch, call after call, each answer line read whole; or (reference)
// the same line written by a child that does nothing else.
void through_the_output_line(benchmark::State& state, bool reference) {
  auto& fx = fixture();
  fx.hold(static_cast<int>(state.range(0)));
  bench::DispatchChild ours;
  long id = 0;
  const auto call = [&](bench::DispatchChild& child) {
    child.send(fmt::format("{{\"id\":{},\"cmd\":\"discover_replay_datasets\",\"args\":{{}}}}\n", ++id));
    const std::string head = fmt::format("{{\"id\":{},", id);
    for (;;) {
      std::string line = child.read_line();
      if (line.starts_with(head)) return line;
    }
  };
  std::string line = call(ours);
  const std::size_t found = pelmor::Json::parse(line, nullptr, false).value("ok", pelmor::Json::array()).size();
  if (found != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not every dataset was answered");
  if (reference) {
    g_answer_line = line + "\n";
    bench::DispatchChild echo(bench::dispatch_path(), answer_every_line);
    for (auto _ : state) {
      echo.send("{\"id\":1}\n");
      line = echo.read_line();
      benchmark::DoNotOptimize(line);
    }
  } else {
    for (auto _ : state) {
      line = call(ours);
      benchmark::DoNotOptimize(line);
    }
  }
  state.counters["bytes"] = static_cast<double>(line.size() + 1);
}

void BM_DiscoverReplayDatasetsThroughDispatch(benchmark::State& state) { through_the_output_line(state, false); }
BENCHMARK(BM_DiscoverReplayDatasetsThroughDispatch)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SameAnswerLineThroughAPipe(benchmark::State& state) { through_the_output_line(state, true); }
BENCHMARK(BM_SameAnswerLineThroughAPipe)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
