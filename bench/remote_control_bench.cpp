// Remote runs: latency from set_remote_teleop_keys to the key-state file holding the keys, and event
// throughput of a run that prints 100,000 lines (start call to the last line's event), each beside
// its reference: the bare file write, and reading the same program's output with a plain pipe loop.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "app/application.hpp"
#include "modules/remote_control/services/remote_files.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
// Goes into the fake program's script, the reference's seq arguments and both rates, so the two
// runs print the same amount.
constexpr int LINES = 100'000;

// The run's last line: "Inference process terminated (code=Some(N), signal=None)", or a signal's.
bool is_last_line(std::string_view line) { return line.find("Inference process terminated") != std::string_view::npos; }

// Counts the events of a run and notes its last line. The mutex guards lines and ended, which the
// benchmark resets and reads from its own thread.
class CountingSink final : public pelmor::EventSink {
 public:
  void emit(std::string_view event, const pelmor::Json& payload) override {
    if (event != "inference-log") return;
    std::lock_guard lock(mutex);
    ++lines;
    // get_ref throws on a value of another type, so the string check has to come first.
    if (payload.is_string() && is_last_line(payload.get_ref<const std::string&>())) ended = true;
    cv.notify_all();
  }
  // Output lines arrive in batches; count a batch under one lock without building a tree per line,
  // as a sink that writes text does.
  void emit_strings(std::string_view event, std::span<const std::string> payloads) override { count(event, payloads); }
  // A run's lines come behind its nickname: the texts alone tell the last line.
  void emit_strings(std::string_view event, std::string_view, std::span<const std::string> texts) override {
    count(event, texts);
  }
  void count(std::string_view event, std::span<const std::string> texts) {
    if (event != "inference-log") return;
    std::lock_guard lock(mutex);
    // The whole batch is added at once, but each text is still searched, as the last line may sit
    // anywhere in it.
    lines += static_cast<long>(texts.size());
    for (const auto& t : texts) {
      if (is_last_line(t)) ended = true;
    }
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  long lines = 0;
  bool ended = false;
};

// The application in a throwaway home of its own. The folders, the fake program and the
// environment must be in place before the application is created.
struct World {
  fs::path root;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::unique_ptr<pelmor::Application> app;

  World() {
    // mkdtemp overwrites the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "pelmor-bench-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::create_directories(root / "project/modules/lerobot-pelmor/.venv/bin");
    const fs::path app_data = root / "home/.local/share/com.pelmorstudio.desktop";
    fs::create_directories(app_data / "bin");
    {
      std::ofstream uv(app_data / "bin/uv");
      // Answers --version and exits; with other arguments it ignores them and prints 1 to 100,000.
      // exec puts seq in the shell's place, so no shell stays behind as its parent. The enclosing
      // block closes the file first: a file still open for writing cannot be executed.
      uv << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'uv 0 (fake)'; exit 0; fi\nexec seq 1 " << LINES << "\n";
    }
    fs::permissions(app_data / "bin/uv", fs::perms::owner_all);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("TANDRELL_PROJECT_ROOT", (root / "project").c_str(), 1);
    app = pelmor::Application::create(false, sink);
    app->run_setup_hook();
  }
  ~World() {
    // Shut down before the tree is deleted, so the application is not left working in folders that
    // are gone. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    app->shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Turns the dispatcher's callback into a blocking call. The callback holds a reference to the
  // local promise, which stays valid because f.get() does not return until the answer is set. A
  // second answer would throw, as a promise takes one value.
  pelmor::Answer call(const std::string& name, pelmor::Json args) {
    std::promise<pelmor::Answer> done;
    auto f = done.get_future();
    pelmor::Call c;
    c.name = name;
    c.payload = std::move(args);
    app->dispatcher().dispatch(std::move(c), [&](pelmor::Answer a) { done.set_value(std::move(a)); });
    return f.get();
  }
};

World& world() {
  // Built on first use and shared by the benchmarks, so start-up is paid once; it is torn down
  // when the program exits.
  static World w;
  return w;
}

std::string read_all(const fs::path& p) {
  // A file that cannot be opened gives an empty string, which fails the caller's comparison.
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void BM_SetKeysToFile(benchmark::State& state) {
  auto& w = world();
  const fs::path file = pelmor::remote::keyboard_state_path("bench bot");
  int i = 0;
  for (auto _ : state) {
    // The keys alternate, space on the first pass and w on the second, so a file left from the
    // previous pass never matches.
    const std::string key = (i++ % 2) ? "w" : "space";
    auto r = w.call("set_remote_teleop_keys", {{"nickname", "bench bot"}, {"keys", {key, "a"}}});
    // The read back is inside the timed part. On the first pass the file must hold exactly
    // ["space","a"], without blanks.
    if (!r || read_all(file) != "[\"" + key + "\",\"a\"]") state.SkipWithError("key-state file does not hold the keys");
  }
}
BENCHMARK(BM_SetKeysToFile)->Unit(benchmark::kMicrosecond);

void BM_KeyFileWriteReference(benchmark::State& state) {
  // Called for its side effects: the constructor points the environment at the temporary folders
  // before the write below.
  world();
  for (auto _ : state) {
    if (!pelmor::remote::write_keyboard_state("bench ref", {"w", "a"})) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_KeyFileWriteReference)->Unit(benchmark::kMicrosecond);

void BM_RunOf100kLinesToEvents(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    {
      // Reset before the start call, since lines may arrive before it returns. The lock is
      // released first, because the sink needs it to record them.
      std::lock_guard lock(w.sink->mutex);
      w.sink->lines = 0;
      w.sink->ended = false;
    }
    auto r = w.call("start_remote_inference", {{"config",
                                                {{"nickname", "bench"},
                                                 {"remote_ip", "127.0.0.1"},
                                                 {"model_path", "owner/policy"},
                                                 {"single_task", "t"},
                                                 {"fps", 30},
                                                 {"display_data", false},
                                                 {"display_compressed_images", false}}}});
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    // The predicate is tested before sleeping, so a run that has already ended is not missed.
    std::unique_lock lock(w.sink->mutex);
    // A run whose last line never comes is a failed measurement, not a benchmark that never ends.
    if (!w.sink->cv.wait_for(lock, std::chrono::minutes(2), [&] { return w.sink->ended; })) {
      state.SkipWithError("the run's last line never came");
      break;
    }
    // Read with the lock still held. It counts all inference-log events, including lines besides
    // the 100,000 numbers, whereas the rate below uses LINES alone.
    state.counters["events"] = static_cast<double>(w.sink->lines);
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(LINES) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunOf100kLinesToEvents)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PlainPipeReference(benchmark::State& state) {
  for (auto _ : state) {
    pelmor::SpawnOptions o;
    // The same seq that the fake program execs, here without the application in between.
    o.program = "seq";
    o.args = {"1", std::to_string(LINES)};
    auto child = pelmor::spawn_process(o);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    auto fd = child->take_stdout();
    char buf[65536];
    long lines = 0;
    // Ends at end of file or on a read error. The pipe is emptied before the wait below, since a
    // child blocked on a full pipe would never exit.
    for (ssize_t r; (r = ::read(fd.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t k = 0; k < r; ++k) lines += buf[k] == '\n';
    }
    child->wait();
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(LINES) * state.iterations(), benchmark::Counter::kIsRate);
}
// Same unit, pass count and wall clock as the run above, so the two rates can be compared
// directly.
BENCHMARK(BM_PlainPipeReference)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
