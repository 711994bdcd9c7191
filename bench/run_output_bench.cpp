// A chatty remote run through pelmor-dispatch: a fake runtime program prints 100,000 lines; timed from
// writing the start call to reading the run's termination event (every line an event and a run-log
// line on the way). Beside it, the references: a plain loop that reads the same program's output from
// a pipe and writes the lines to a file, and the same output passed through `cat` and read back line by
// line as this benchmark reads pelmor-dispatch's. The interleaved pair runs at 10k, 100k and 300k lines,
// so the growth with the line count shows. PELMOR_BENCH_DISPATCH names another pelmor-dispatch to
// measure (an older build, say).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include "dispatch_child.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int LINES = 100'000;

// A private home, project root and fake uv whose runs print 1..LINES.
struct World {
  fs::path root;
  explicit World(int lines = LINES) {
    std::string tmpl = (fs::temp_directory_path() / "pelmor-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::create_directories(root / "project/modules/lerobot-pelmor/.venv/bin");
    const fs::path app_data = root / "home/.local/share/com.pelmorstudio.desktop";
    fs::create_directories(app_data / "bin");
    {
      std::ofstream uv(app_data / "bin/uv");
      uv << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'uv 0 (fake)'; exit 0; fi\nexec seq 1 " << lines << "\n";
    }
    fs::permissions(app_data / "bin/uv", fs::perms::owner_all);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("TANDRELL_PROJECT_ROOT", (root / "project").c_str(), 1);
    unsetenv("TANDRELL_APP_MODE");
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

using bench::dispatch_path;
using bench::DispatchChild;

void BM_RunOf100kLinesThroughDispatch(benchmark::State& state) {
  World world;
  DispatchChild child;
  int run = 0;
  long events = 0;
  for (auto _ : state) {
    ++run;
    child.send("{\"id\":" + std::to_string(run) +
               ",\"cmd\":\"start_remote_inference\",\"async\":true,\"args\":{\"config\":{\"nickname\":\"bench" +
               std::to_string(run) +
               "\",\"remote_ip\":\"127.0.0.1\",\"model_path\":\"owner/policy\",\"single_task\":\"t\",\"fps\":30,"
               "\"display_data\":false,\"display_compressed_images\":false}}}\n");
    events = 0;
    for (;;) {
      const std::string line = child.read_line();
      if (line.rfind("{\"event\":\"inference-log\"", 0) != 0) continue;
      ++events;
      if (line.find("Inference process terminated") != std::string::npos) break;
    }
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(LINES) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunOf100kLinesThroughDispatch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->UseRealTime();

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The reference: the same lines read from a pipe and written to a file, one write per line.
double pipe_loop_ms(const fs::path& file, int lines = LINES) {
  const auto t0 = Clock::now();
  pelmor::SpawnOptions o;
  o.program = "seq";
  o.args = {"1", std::to_string(lines)};
  auto child = pelmor::spawn_process(o);
  if (!child) return -1;
  auto fd = child->take_stdout();
  std::FILE* out = std::fopen(file.c_str(), "a");
  std::string partial;
  char buf[65536];
  for (ssize_t r; (r = ::read(fd.get(), buf, sizeof buf)) > 0;) {
    std::string_view chunk(buf, static_cast<std::size_t>(r));
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      partial.append(chunk.substr(0, nl));
      partial += '\n';
      std::fwrite(partial.data(), 1, partial.size(), out);
      partial.clear();
    }
    partial.append(chunk);
  }
  std::fclose(out);
  child->wait();
  return ms_since(t0);
}

void BM_PlainPipeLoopToFile(benchmark::State& state) {
  World world;
  const fs::path file = world.root / "plain.log";
  for (auto _ : state) {
    if (pipe_loop_ms(file) < 0) {
      state.SkipWithError("seq did not start");
      break;
    }
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(LINES) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainPipeLoopToFile)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->UseRealTime();

// A session ready for runs: the first answer read, so start-up is not timed.
struct Session {
  explicit Session(const char* program) : child(program) {}
  // From writing the start call to reading the run's termination event; -1 when not every line came.
  double run_ms(const std::string& nickname, int lines = LINES) {
    const auto t0 = Clock::now();
    child.send("{\"id\":" + std::to_string(++calls) +
               ",\"cmd\":\"start_remote_inference\",\"async\":true,\"args\":{\"config\":{\"nickname\":\"" + nickname +
               "\",\"remote_ip\":\"127.0.0.1\",\"model_path\":\"owner/policy\",\"single_task\":\"t\",\"fps\":30,"
               "\"display_data\":false,\"display_compressed_images\":false}}}\n");
    long events = 0;
    answer_ms = -1;
    const std::string answer = "{\"id\":" + std::to_string(calls) + ",";
    for (;;) {
      const std::string line = child.read_line();
      // The start call's answer: the time up to it is the start command's own share.
      if (answer_ms < 0 && line.rfind(answer, 0) == 0) answer_ms = ms_since(t0);
      if (line.rfind("{\"event\":\"inference-log\"", 0) != 0) continue;
      ++events;
      if (line.find("Inference process terminated") != std::string::npos) break;
    }
    const double ms = ms_since(t0);
    return events >= lines ? ms : -1;
  }
  DispatchChild child;
  int calls = 0;
  double answer_ms = -1;  // of the last run
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The spread of `v` around its median, as a share of it: half the distance between its quartiles.
double relative_spread(std::vector<double> v) {
  if (v.size() < 4) return 0;
  std::sort(v.begin(), v.end());
  const double q1 = v[v.size() / 4], q3 = v[(v.size() * 3) / 4], m = median(v);
  return m > 0 ? (q3 - q1) / 2 / m : 0;
}

// Ours over the earlier program, run for run (the two ran in the same iteration, one after the
// other).
std::vector<double> paired_ratios(const std::vector<double>& ours, const std::vector<double>& before) {
  std::vector<double> paired;
  for (std::size_t k = 0; k < ours.size() && k < before.size(); ++k)
    if (before[k] > 0) paired.push_back(ours[k] / before[k]);
  return paired;
}
double paired_ratio(const std::vector<double>& ours, const std::vector<double>& before) {
  return median(paired_ratios(ours, before));
}

// Slower by more than noise: the median of the paired ratios passes 1 by more than their own spread,
// the earlier program's spread, and 5 %. Empty when it is not slower.
std::string slower_than_before(const char* what, const std::vector<double>& ours, const std::vector<double>& before) {
  const std::vector<double> paired = paired_ratios(ours, before);
  const double ratio = median(paired),
               noise = std::max({0.05, relative_spread(before), ratio > 0 ? relative_spread(paired) * ratio : 0.0});
  if (ratio <= 1 + noise) return {};
  char text[160];
  std::snprintf(text, sizeof text, "%s %.2fx the earlier program's (%.1f ms against %.1f; noise %.0f %%)", what, ratio,
                median(ours), median(before), noise * 100);
  return text;
}

// The other reference: the program's output through `cat`, read back in lines as a caller reads
// pelmor-dispatch's output (seq | cat, both children of this process, no shell between).
double cat_ms(int lines) {
  const auto t0 = Clock::now();
  int a[2], b[2];
  if (::pipe2(a, O_CLOEXEC) || ::pipe2(b, O_CLOEXEC)) return -1;
  const pid_t seq = ::fork();
  if (seq == 0) {
    ::dup2(a[1], 1);
    const std::string n = std::to_string(lines);
    ::execlp("seq", "seq", "1", n.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const pid_t cat = ::fork();
  if (cat == 0) {
    ::dup2(a[0], 0);
    ::dup2(b[1], 1);
    ::execlp("cat", "cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(a[0]);
  ::close(a[1]);
  ::close(b[1]);
  std::string buf;
  long got = 0;
  char chunk[65536];
  for (ssize_t n; (n = ::read(b[0], chunk, sizeof chunk)) > 0;) {
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buf.substr(start, nl - start);
      benchmark::DoNotOptimize(line);
      ++got;
    }
    buf.erase(0, start);
  }
  ::close(b[0]);
  int st = 0;
  ::waitpid(seq, &st, 0);
  ::waitpid(cat, &st, 0);
  return got == lines ? ms_since(t0) : -1;
}

// Everything in one run, interleaved (the order turns every iteration), medians reported: the run
// through pelmor-dispatch, the plain pipe loop, `cat`, and when PELMOR_BENCH_DISPATCH_BEFORE names
// another pelmor-dispatch (an older build) that one too, and then the row fails when this build is
// slower than that one by more than noise. The argument is the line count.
void BM_ChattyRunVsPipeLoopInterleaved(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  World world(lines);
  Session ours(dispatch_path());
  const char* before_path = std::getenv("PELMOR_BENCH_DISPATCH_BEFORE");
  std::unique_ptr<Session> before;
  if (before_path && *before_path) before = std::make_unique<Session>(before_path);
  std::vector<double> run, stream, pipe, cat, ratio, stream_ratio, cat_ratio, old, old_stream, old_ratio,
      old_stream_ratio;
  int i = 0;
  for (auto _ : state) {
    const std::string nick = "bench" + std::to_string(i);
    double a = 0, b = 0, c = 0, d = 0;
    double a_stream = 0, c_stream = 0;
    const auto ours_run = [&] {
      a = ours.run_ms(nick, lines);
      a_stream = ours.answer_ms < 0 ? a : a - ours.answer_ms;
    };
    const auto old_run = [&] {
      if (!before) return;
      c = before->run_ms("old" + nick, lines);
      c_stream = before->answer_ms < 0 ? c : c - before->answer_ms;
    };
    const auto refs = [&] {
      b = pipe_loop_ms(world.root / "plain.log", lines);
      d = cat_ms(lines);
    };
    if (i % 2 == 0) {
      ours_run();
      refs();
      old_run();
    } else {
      old_run();
      refs();
      ours_run();
    }
    ++i;
    if (a < 0 || b < 0 || c < 0 || d < 0) {
      state.SkipWithError("a run did not deliver every line");
      break;
    }
    state.SetIterationTime(a / 1000.0);
    run.push_back(a);
    stream.push_back(a_stream);
    pipe.push_back(b);
    cat.push_back(d);
    ratio.push_back(a / b);
    stream_ratio.push_back(a_stream / b);
    cat_ratio.push_back(a / d);
    if (before) {
      old.push_back(c);
      old_stream.push_back(c_stream);
      old_ratio.push_back(c / b);
      old_stream_ratio.push_back(c_stream / b);
    }
  }
  // run: from the start call to the end line; stream: from the start call's answer to the end line
  // (the start command's own work left out), the part that grows with the line count.
  state.counters["run_ms"] = median(run);
  state.counters["stream_ms"] = median(stream);
  state.counters["pipe_ms"] = median(pipe);
  state.counters["cat_ms"] = median(cat);
  state.counters["run/pipe"] = median(ratio);
  state.counters["stream/pipe"] = median(stream_ratio);
  state.counters["run/cat"] = median(cat_ratio);
  // Per thousand lines: flat across the sizes when the cost grows linearly.
  state.counters["stream_us/kline"] = median(stream) * 1000.0 / (lines / 1000.0);
  if (before) {
    state.counters["before_ms"] = median(old);
    state.counters["before_stream_ms"] = median(old_stream);
    state.counters["before/pipe"] = median(old_ratio);
    state.counters["before_stream/pipe"] = median(old_stream_ratio);
    state.counters["run/before"] = paired_ratio(run, old);
    state.counters["stream/before"] = paired_ratio(stream, old_stream);
    // The row fails on its own when this build is slower than the earlier one.
    std::string slower = slower_than_before("the whole run", run, old);
    if (slower.empty()) slower = slower_than_before("the stream", stream, old_stream);
    if (!slower.empty()) state.SkipWithError(("slower: " + slower).c_str());
  }
}
BENCHMARK(BM_ChattyRunVsPipeLoopInterleaved)
    ->ArgName("lines")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(300'000)
    ->UseManualTime()
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
