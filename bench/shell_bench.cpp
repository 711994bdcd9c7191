// The shell against a bare WebKitGTK window loading the same page: cold start to first paint and the
// resident memory of the whole process tree, plus the bridge's invoke round trip for a small synchronous
// command. Needs an X display (run under xvfb-run); both programs sit next to this benchmark.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path beside(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffer;
  fs::path home;

  Child(const fs::path& program, std::vector<std::string> args) {
    char tmpl[] = "/tmp/pelmor-shell-bench-XXXXXX";
    home = mkdtemp(tmpl);
    int i[2], o[2];
    if (pipe(i) != 0 || pipe(o) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~Child() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(in);
    close(out);
    fs::remove_all(home);
  }
  // Next stdout line containing `needle` (blocking read; bounded by the program's own progress).
  std::optional<std::string> line_with(const std::string& needle) {
    char chunk[4096];
    for (;;) {
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      ssize_t n = read(out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  nlohmann::json eval(const std::string& js) {
    std::string line = nlohmann::json{{"id", 1}, {"op", "eval"}, {"window", "main"}, {"js", js}}.dump() + "\n";
    if (write(in, line.data(), line.size()) < 0) return {};
    auto reply = line_with("\"id\":1");
    return reply ? nlohmann::json::parse(reply->substr(11), nullptr, false).value("ok", nlohmann::json())
                 : nlohmann::json();
  }
};

std::string fmt_path(pid_t pid, const char* file);

// Resident set of the process and all its descendants (the WebKit web and network processes), in KiB.
long tree_rss_kib(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, ppid
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat(fmt_path(pid, "stat"));
      std::string s;
      std::getline(stat, s);
      auto close_paren = s.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(s.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      procs.emplace_back(pid, ppid);
    }
    closedir(d);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto [pid, ppid] : procs)
      if (ppid == tree[i]) tree.push_back(pid);
  long total = 0;
  for (pid_t pid : tree) {
    std::ifstream status(fmt_path(pid, "status"));
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
  }
  return total;
}

std::string fmt_path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) return true;
  state.SkipWithError("needs an X display (run under xvfb-run)");
  return false;
}

void run_start(benchmark::State& state, const fs::path& program, std::vector<std::string> args) {
  if (!have_display(state)) return;
  long rss = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Child child(program, args);
    if (!child.line_with("\"first-paint\"")) {
      state.SkipWithError("the program never painted");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    rss = tree_rss_kib(child.pid);
  }
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

void BM_ShellColdStartToFirstPaint(benchmark::State& state) {
  run_start(state, beside("pelmor-studio-automation"), {});
}

void BM_BareWebKitColdStartToFirstPaint(benchmark::State& state) {
  run_start(state, beside("shell_bare_webkit"),
            {"file://" + std::string(PELMOR_SOURCE_DIR) + "/tests/shell/fixtures/export/index.html"});
}

void BM_ShellInvokeRoundTrip(benchmark::State& state) {
  if (!have_display(state)) return;
  Child child(beside("pelmor-studio-automation"), {});
  if (!child.line_with("\"phase\":\"finished\"")) {
    state.SkipWithError("the page never loaded");
    return;
  }
  constexpr int CALLS = 200;
  for (auto _ : state) {
    auto ms = child.eval("const t = performance.now(); for (let i = 0; i < " + std::to_string(CALLS) +
                         "; ++i) await window.__PELMOR_IPC__.invoke('get_app_mode');"
                         " return performance.now() - t;");
    state.SetIterationTime(ms.is_number() ? ms.get<double>() / 1000.0 / CALLS : 0.0);
  }
}

}  // namespace

BENCHMARK(BM_ShellColdStartToFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebKitColdStartToFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellInvokeRoundTrip)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
