// Round trip of a small synchronous command (get_pi_username) through pelmor-dispatch: one JSON line
// in, one JSON line out, over pipes, as the tests drive the back end, one call at a time. Beside it,
// the reference: a JSON-line echo (a forked copy of this program that reads a line, parses it and
// writes an answer line of the same shape), and the in-process dispatcher call.
// PELMOR_BENCH_DISPATCH names another pelmor-dispatch to measure (an older build, say).
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include "app/application.hpp"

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

// The reference: read a line, parse it, answer {"id":…,"ok":"unknown"}, flush; until end of input.
[[noreturn]] void json_line_echo() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    std::size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) ::_exit(0);
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const pelmor::Json req = pelmor::Json::parse(std::string_view(buf).substr(0, nl), nullptr, false);
    buf.erase(0, nl + 1);
    pelmor::Json reply;
    reply["id"] = req.is_object() ? req.value("id", pelmor::Json()) : pelmor::Json();
    reply["ok"] = "unknown";
    std::string out = reply.dump();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

const char* dispatch_path() {
  const char* p = std::getenv("PELMOR_BENCH_DISPATCH");
  return p && *p ? p : PELMOR_DISPATCH_PATH;
}

class DispatchChild {
 public:
  explicit DispatchChild(bool echo = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      // A forked copy keeps every descriptor: its own input's write end must go, or it never sees the end.
      ::close(in[1]);
      ::close(out[0]);
      if (echo) json_line_echo();
      ::execl(dispatch_path(), dispatch_path(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    // Start-up lines (mode, database) come before the first answer.
    send("{\"id\":0,\"cmd\":\"get_pi_username\"}\n");
    while (read_line().find("{\"id\":0") != 0) {
    }
  }
  ~DispatchChild() {
    ::close(m_in);
    std::string rest;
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
      if (auto nl = m_buf.find('\n'); nl != std::string::npos) {
        std::string line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("pelmor-dispatch ended");
      m_buf.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_buf;
};

void round_trips(benchmark::State& state, bool echo) {
  BenchHome home;
  DispatchChild child(echo);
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
