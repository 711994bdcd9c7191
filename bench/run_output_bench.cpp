// A chatty remote run through pelmor-dispatch: a fake runtime program prints 100,000 lines; timed from
// writing the start call to reading the run's termination event (every line an event and a run-log
// line on the way). Beside it, the reference: a plain loop that reads the same program's output from
// a pipe and writes the lines to a file. PELMOR_BENCH_DISPATCH names another pelmor-dispatch to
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

#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int LINES = 100'000;

const char* dispatch_path() {
  const char* p = std::getenv("PELMOR_BENCH_DISPATCH");
  return p && *p ? p : PELMOR_DISPATCH_PATH;
}

// A private home, project root and fake uv whose runs print 1..LINES.
struct World {
  fs::path root;
  World() {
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
      uv << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'uv 0 (fake)'; exit 0; fi\nexec seq 1 " << LINES << "\n";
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

class DispatchChild {
 public:
  explicit DispatchChild(const char* program = dispatch_path()) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(program, program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~DispatchChild() {
    ::close(m_in);
    char buf[4096];
    while (::read(m_out, buf, sizeof buf) > 0) {
    }
    ::close(m_out);
    int st = 0;
    ::waitpid(m_pid, &st, 0);
  }
  void send(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(m_in, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }
  std::string read_line() {
    for (;;) {
      if (auto nl = m_buf.find('\n', m_pos); nl != std::string::npos) {
        std::string line = m_buf.substr(m_pos, nl - m_pos);
        m_pos = nl + 1;
        if (m_pos > 65536) {
          m_buf.erase(0, m_pos);
          m_pos = 0;
        }
        return line;
      }
      char buf[65536];
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("pelmor-dispatch ended");
      m_buf.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_buf;
  std::size_t m_pos = 0;
};

void BM_RunOf100kLinesThroughDispatch(benchmark::State& state) {
  World world;
  DispatchChild child;
  child.send("{\"id\":0,\"cmd\":\"get_pi_username\"}\n");
  while (child.read_line().rfind("{\"id\":0", 0) != 0) {
  }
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
      if (line.find("Inference process exited") != std::string::npos) break;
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
double pipe_loop_ms(const fs::path& file) {
  const auto t0 = Clock::now();
  pelmor::SpawnOptions o;
  o.program = "seq";
  o.args = {"1", std::to_string(LINES)};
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
  explicit Session(const char* program) : child(program) {
    child.send("{\"id\":0,\"cmd\":\"get_pi_username\"}\n");
    while (child.read_line().rfind("{\"id\":0", 0) != 0) {
    }
  }
  // From writing the start call to reading the run's termination event; -1 when not every line came.
  double run_ms(const std::string& nickname) {
    const auto t0 = Clock::now();
    child.send("{\"id\":" + std::to_string(++calls) +
               ",\"cmd\":\"start_remote_inference\",\"async\":true,\"args\":{\"config\":{\"nickname\":\"" + nickname +
               "\",\"remote_ip\":\"127.0.0.1\",\"model_path\":\"owner/policy\",\"single_task\":\"t\",\"fps\":30,"
               "\"display_data\":false,\"display_compressed_images\":false}}}\n");
    long events = 0;
    for (;;) {
      const std::string line = child.read_line();
      if (line.rfind("{\"event\":\"inference-log\"", 0) != 0) continue;
      ++events;
      if (line.find("Inference process exited") != std::string::npos) break;
    }
    const double ms = ms_since(t0);
    return events >= LINES ? ms : -1;
  }
  DispatchChild child;
  int calls = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both sides in one run, interleaved (the order turns every iteration), medians reported: the run
// through pelmor-dispatch, the plain pipe loop, and when PELMOR_BENCH_DISPATCH_BEFORE names another
// pelmor-dispatch (an older build) that one too.
void BM_ChattyRunVsPipeLoopInterleaved(benchmark::State& state) {
  World world;
  Session ours(dispatch_path());
  const char* before_path = std::getenv("PELMOR_BENCH_DISPATCH_BEFORE");
  std::unique_ptr<Session> before;
  if (before_path && *before_path) before = std::make_unique<Session>(before_path);
  std::vector<double> run, pipe, ratio, old, old_ratio;
  int i = 0;
  for (auto _ : state) {
    const std::string nick = "bench" + std::to_string(i);
    double a = 0, b = 0, c = 0;
    if (i % 2 == 0) {
      a = ours.run_ms(nick);
      b = pipe_loop_ms(world.root / "plain.log");
      if (before) c = before->run_ms("old" + nick);
    } else {
      if (before) c = before->run_ms("old" + nick);
      b = pipe_loop_ms(world.root / "plain.log");
      a = ours.run_ms(nick);
    }
    ++i;
    if (a < 0 || b < 0 || c < 0) {
      state.SkipWithError("a run did not deliver every line");
      break;
    }
    state.SetIterationTime(a / 1000.0);
    run.push_back(a);
    pipe.push_back(b);
    ratio.push_back(a / b);
    if (before) {
      old.push_back(c);
      old_ratio.push_back(c / b);
    }
  }
  state.counters["run_ms"] = median(run);
  state.counters["pipe_ms"] = median(pipe);
  state.counters["run/pipe"] = median(ratio);
  if (before) {
    state.counters["before_ms"] = median(old);
    state.counters["before/pipe"] = median(old_ratio);
  }
}
BENCHMARK(BM_ChattyRunVsPipeLoopInterleaved)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
