// Child output: spawn-to-first-line latency and line throughput through a run's capture (its child,
// reader threads and event channel, each line sent on as a run monitor sends it) against a plain
// blocking pipe loop on the same child.
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include "command/app_context.hpp"
#include "platform/process.hpp"
#include "services/runs/child_io.hpp"

// POSIX leaves this declaration to the program; posix_spawn gets it in plain_spawn, so the child
// inherits this process's environment.
extern char** environ;

namespace pelmor {
namespace {

// Used both as the last number seq prints and as the count each flood pass must reach, so the two
// cannot drift apart.
constexpr int LINES = 1'000'000;

// Counts delivered lines; wakes the waiter on the first one.
class CountingSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {
    // fetch_add returns the old value, so only the first line after a reset takes the lock; the
    // rest cost one atomic add. Notifying under the mutex matters because the count changes
    // outside it: otherwise the wake-up could fall between the waiter's check and its sleep.
    if (m_count.fetch_add(1) == 0) {
      std::lock_guard lock(m_mutex);
      m_cv.notify_all();
    }
  }
  void wait_first() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_count.load() > 0; });
  }
  void reset() { m_count = 0; }
  long count() const { return m_count.load(); }

 private:
  std::atomic<long> m_count{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

// One-shot flag: done stays true, so a wait that comes after set returns at once.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard l(m);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }
};

// The same child without the layer: posix_spawn, one pipe, blocking reads.
pid_t plain_spawn(const std::vector<std::string>& argv, int& read_fd) {
  // Returns -1 without touching read_fd if the pipe cannot be made; otherwise the caller must
  // close read_fd and reap the pid.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so the child keeps only its stdout. The parent then
  // closes its own write end, or its reads would never reach end of file.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  read_fd = fds[0];
  return pid;
}

// The run's events until its termination; each output line goes to the sink, the first one signalled.
void forward_run(AppContext& app, const std::vector<std::string>& argv) {
  auto run =
      runs::spawn_run_child(app.threads(), argv.front(), {argv.begin() + 1, argv.end()}, "/", current_environment());
  if (!run) throw std::runtime_error(run.error());
  std::vector<runs::RunEvent> batch;
  std::vector<std::string> lines;
  // Runs until the channel reports its end. Both vectors live outside the loop, so their storage
  // is reused from batch to batch.
  while (run->events->next_batch(batch)) {
    lines.clear();
    for (auto& e : batch)
      if (e.kind == runs::RunEvent::Kind::Stdout) lines.push_back(std::move(e.text));
    app.send_lines(events::TELEOP_LOG, "[bench] ", lines);
  }
  (void)run->child->wait();
}

void BM_FirstLine_CaptureLayer(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  AppContext app(false, sink, 1);
  for (auto _ : state) {
    sink->reset();
    // Declared before the thread that refers to it, so the jthread joins before this is destroyed.
    Done done;
    std::jthread reader([&] {
      forward_run(app, {"/bin/echo", "ready"});
      done.set();
    });
    sink->wait_first();
    state.PauseTiming();
    // The rest of the run is waited for off the clock; it must be over before the next pass resets
    // the count, or late lines would be counted there.
    done.wait();
    state.ResumeTiming();
  }
}

void BM_FirstLine_PlainPipe(benchmark::State& state) {
  for (auto _ : state) {
    int fd = -1;
    pid_t pid = plain_spawn({"/bin/echo", "ready"}, fd);
    char buf[256];
    bool got = false;
    while (!got) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // Looking at the newest chunk is enough, since the loop stops at the first chunk holding a
      // newline.
      got = std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr;
    }
    state.PauseTiming();
    // Drained off the clock until end of file, before the child is reaped.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
}

// Prints 1 to 1,000,000, one number a line. The path is absolute because posix_spawn does not
// search PATH.
const std::vector<std::string> FLOOD = {"/usr/bin/seq", "1", std::to_string(LINES)};

void BM_Million_CaptureLayer(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  AppContext app(false, sink, 1);
  for (auto _ : state) {
    sink->reset();
    forward_run(app, FLOOD);
    if (sink->count() != LINES) state.SkipWithError("lines lost");
  }
  // A rate counter is divided by elapsed time: three passes give 3,000,000 lines over their total
  // seconds.
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(LINES) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Million_PlainPipe(benchmark::State& state) {
  for (auto _ : state) {
    int fd = -1;
    pid_t pid = plain_spawn(FLOOD, fd);
    char buf[8192];
    long lines = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    if (lines != LINES) state.SkipWithError("lines lost");
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(LINES) * state.iterations(), benchmark::Counter::kIsRate);
}

// Wall time, because the work is spread over a child process and other threads, which the CPU time
// of the benchmark thread would miss.
BENCHMARK(BM_FirstLine_CaptureLayer)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FirstLine_PlainPipe)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Million_CaptureLayer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Million_PlainPipe)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pelmor

BENCHMARK_MAIN();
