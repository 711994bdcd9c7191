// The shell beside a bare WebKitGTK window, in one run: cold start to first paint and the memory of the
// whole process tree (PSS), for the fixture page and for the real entry page, with a fresh HOME for
// every start (empty WebKit and shader caches) and with one kept HOME; the web views' hardware
// acceleration policy against WebKit's default; the bridge's invoke round trip; and a chatty remote run
// (10,000, 100,000 and 300,000 output lines) from the start call to the page's last event, beside a plain
// pipe loop writing the same lines to a file; and an idle window (home page, robot page) beside a bare window showing
// the same export: CPU-seconds and wakeups a second of the whole process tree.
//
// Each pair benchmark starts its two sides one after the other, alternating which goes first, and
// reports the medians of each side and the median of the per-pair ratios (a/b): on a shared machine the
// pairs see the same load. The bare window serves the same export on the same kind of scheme as ours
// (pelmor://localhost/), so its page loads its script assets too. Every start gets a runtime folder of
// its own and none of ours a session bus: no other running copy of the program can take its start over (the idle
// bench's bare window has a bus of its own, which its round ends). Needs an X display (run
// under xvfb-run -a -s "-screen 0 1920x1080x24"); the programs sit next to this benchmark (pelmor-studio-automation,
// pelmor-studio-e2e, shell_bare_webkit).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto START_DEADLINE = std::chrono::seconds(60);
// A whole start (first paint, and the start-up router's next page) on a loaded machine.
constexpr auto PAINT_DEADLINE = std::chrono::seconds(120);
// A pair in which one start missed its deadline is run again, this many times in one benchmark.
constexpr int PAIR_RETRIES = 3;
constexpr int RUN_LINES = 100'000;

fs::path beside(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// A folder with an empty HOME in it, as a new user's account has.
fs::path make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  fs::create_directories(fs::path(tmpl) / "home");
  fs::create_directories(fs::path(tmpl) / "runtime");
  fs::permissions(fs::path(tmpl) / "runtime", fs::perms::owner_all);
  return tmpl;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Launch {
  fs::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  fs::path home;
};

// A started program: its stdout lines (the automation protocol's "AUTOMATION {…}" notices), its stdin.
class Child {
 public:
  explicit Child(const Launch& l) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      setpgid(0, 0);  // its own group: the web and network processes end with it
      dup2(i[0], 0);
      dup2(o[1], 1);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      setenv("HOME", (l.home / "home").c_str(), 1);
      setenv("XDG_DATA_HOME", (l.home / "home/.local/share").c_str(), 1);
      setenv("XDG_CACHE_HOME", (l.home / "cache").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (l.home / "config").c_str(), 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      setenv("GTK_A11Y", "none", 1);
      // No session bus: the single-instance check is skipped, so another copy of the program running
      // on this machine (a test, another benchmark) never takes this start over.
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      setenv("XDG_RUNTIME_DIR", (l.home / "runtime").c_str(), 1);
      std::vector<std::string> drop;
      for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        const std::string name(kv.substr(0, kv.find('=')));
        if (name.rfind("TANDRELL_", 0) == 0 || name.rfind("PELMOR_", 0) == 0 || name.rfind("WEBKIT_", 0) == 0 ||
            name.find("proxy") != std::string::npos || name.find("PROXY") != std::string::npos)
          drop.push_back(name);
      }
      for (const auto& name : drop) unsetenv(name.c_str());
      // Nothing here may leave the machine: discovery goes to a closed loopback port.
      setenv("PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9", 1);
      // A desktop on a LAN, as discovery expects (it fails without one, and a failing scan is retried).
      setenv("PELMOR_DISCOVERY_LOCAL_IPV4", "192.168.77.2", 1);
      for (const auto& [k, v] : l.env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(l.program.c_str())};
      for (const auto& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    m_in = i[1];
    m_out = o[0];
  }
  ~Child() {
    kill(-m_pid, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!m_reaped && waitpid(m_pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(-m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-m_pid, SIGKILL);  // whatever of the group is left
    close(m_in);
    close(m_out);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return m_pid; }
  // Why a wait for a notice came back empty: the program's end, or a deadline that passed.
  std::string gone_or_running() {
    int status = 0;
    if (!m_reaped && waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_reaped = true;
      m_status = status;
    }
    if (!m_reaped) return "still running";
    if (WIFEXITED(m_status)) return "exited with status " + std::to_string(WEXITSTATUS(m_status));
    if (WIFSIGNALED(m_status)) return "ended by signal " + std::to_string(WTERMSIG(m_status));
    return "ended";
  }

  // The next automation notice for which `pred` holds, within the deadline.
  std::optional<json> notice(const std::function<bool(const json&)>& pred,
                             std::chrono::seconds deadline = START_DEADLINE) {
    const auto until = Clock::now() + deadline;
    char chunk[65536];
    for (;;) {
      for (std::size_t nl; (nl = m_buffer.find('\n')) != std::string::npos;) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        if (line.rfind("AUTOMATION ", 0) != 0) continue;
        json j = json::parse(line.substr(11), nullptr, false);
        if (!j.is_discarded() && pred(j)) return j;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      const ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<json> first_paint(std::chrono::seconds deadline = START_DEADLINE) {
    return notice([](const json& j) { return j.value("event", "") == "first-paint"; }, deadline);
  }
  void send_raw(const std::string& line) {
    if (write(m_in, line.data(), line.size()) < 0) std::abort();
  }
  void send_eval(int id, const std::string& js) {
    const std::string line = json{{"id", id}, {"op", "eval"}, {"window", "main"}, {"js", js}}.dump() + "\n";
    if (write(m_in, line.data(), line.size()) < 0) std::abort();
  }
  json eval_reply(int id, std::chrono::seconds deadline = START_DEADLINE) {
    auto r = notice([id](const json& j) { return j.value("id", -1) == id; }, deadline);
    return r ? r->value("ok", json()) : json();
  }
  json eval(const std::string& js, std::chrono::seconds deadline = START_DEADLINE) {
    send_eval(++m_next_id, js);
    return eval_reply(m_next_id, deadline);
  }

 private:
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_status = 0;
  int m_in = -1, m_out = -1;
  int m_next_id = 100;
  std::string m_buffer;
};

// The process and all its descendants (the WebKit web and network processes, their sandbox).
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, ppid
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string s;
      std::getline(stat, s);
      const auto close_paren = s.rfind(')');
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
  return tree;
}

// Sum over the tree of one field of /proc/<pid>/smaps_rollup (e.g. "Pss:", "Rss:"), in MiB.
double tree_mib(pid_t root, const std::string& field) {
  long kib = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field, 0) == 0) kib += std::atol(line.c_str() + field.size());
  }
  return static_cast<double>(kib) / 1024.0;
}

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") && *std::getenv("DISPLAY")) return true;
  state.SkipWithError("needs an X display (run under xvfb-run)");
  return false;
}

// ---- start to first paint ---------------------------------------------------------------------------

enum class Page { Fixture, Entry };
enum class Home { Fresh, Kept };

struct Side {
  std::string name;
  fs::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool automation = true;  // answers page scripts (ours); the bare window only reports its paint
  bool entry = false;      // the real entry page: also time the start-up router's next page
};

Side ours(Page page, const std::string& acceleration) {
  Side s;
  s.name = acceleration.empty() ? "ours" : "ours (acceleration " + acceleration + ")";
  s.program = beside(page == Page::Entry ? "pelmor-studio-e2e" : "pelmor-studio-automation");
  s.entry = page == Page::Entry;
  if (!acceleration.empty()) s.env.emplace_back("PELMOR_HARDWARE_ACCELERATION", acceleration);
  return s;
}

// The export ours embeds for a page: the real front end for the entry page, the fixture otherwise.
fs::path export_dir(Page page) {
  return page == Page::Entry ? fs::path(PELMOR_SOURCE_DIR) / "frontend/out"
                             : fs::path(PELMOR_SOURCE_DIR) / "tests/shell/fixtures/export";
}

// The bare window serving the same export on the same scheme, at `path`.
Side bare(Page page, bool never, const std::string& path = "/") {
  Side s;
  s.name = never ? "bare (policy never)" : "bare";
  s.program = beside("shell_bare_webkit");
  s.args = {path, "--serve", export_dir(page).string()};
  if (never) s.args.emplace_back("--never");
  s.automation = false;
  return s;
}

struct Sample {
  double first_paint_ms = 0, next_page_ms = 0, pss_mib = 0, rss_mib = 0;
  bool ok = false;
  std::string failure;  // which side missed what, when !ok
};

// Epoch milliseconds, the clock a page's performance.timeOrigin + now() also reads.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::chrono::seconds left_until(Clock::time_point until) {
  return std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now()));
}

// One start against one deadline for all of it; a miss says which side and what it was waiting for.
Sample start_once(const Side& side, const fs::path& home) {
  Sample out;
  const double t0_epoch = epoch_ms();
  const auto t0 = Clock::now();
  const auto until = t0 + PAINT_DEADLINE;
  Child child(Launch{side.program, side.args, side.env, home});
  if (!child.first_paint(left_until(until))) {
    out.failure = side.name + ": no first paint within " + std::to_string(PAINT_DEADLINE.count()) + " s (" +
                  child.gone_or_running() + ")";
    return out;
  }
  out.first_paint_ms = ms_since(t0);
  const std::string next_page_js =
      "while (location.pathname === '/' || location.pathname === '/index.html')"
      "  await new Promise(r => setTimeout(r, 5));"
      " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      " return performance.timeOrigin + performance.now();";
  // The start-up router's calls decide the next page; its first frame there, in the page's clock.
  if (side.entry) child.send_eval(1, next_page_js);
  // Memory a moment after the first paint, when the page has settled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.pss_mib = tree_mib(child.pid(), "Pss:");
  out.rss_mib = tree_mib(child.pid(), "Rss:");
  if (side.entry) {
    // A router that loads the next page anew ends the evaluation with its document, and its answer
    // never comes: then the next page's own first paint is the time. An evaluation that neither
    // answers nor sees a new document for a while is made again.
    const auto next_page = [](const json& j) {
      const std::string uri = j.value("uri", "");
      const auto path = uri.find('/', uri.find("://") + 3);
      const std::string p = path == std::string::npos ? "/" : uri.substr(path);
      return j.value("event", "") == "first-paint" && p != "/" && p != "/index.html";
    };
    for (int id = 1; !out.next_page_ms && Clock::now() < until; ++id) {
      if (id > 1) child.send_eval(id, next_page_js);
      const auto r = child.notice([&](const json& j) { return j.value("id", -1) == id || next_page(j); },
                                  std::min(std::chrono::seconds(15), left_until(until)));
      if (!r) continue;
      if (r->value("id", -1) == id && r->value("ok", json()).is_number())
        out.next_page_ms = r->value("ok", json()).get<double>() - t0_epoch;
      else if (next_page(*r))
        out.next_page_ms = ms_since(t0);
    }
    if (!out.next_page_ms) {
      out.failure = side.name + ": painted, but no next page within " + std::to_string(PAINT_DEADLINE.count()) +
                    " s (" + child.gone_or_running() + ")";
      return out;
    }
  }
  out.ok = true;
  return out;
}

void run_pairs(benchmark::State& state, const Side& a, const Side& b, Home home) {
  if (!have_display(state)) return;
  for (const Side* s : {&a, &b})
    if (!fs::exists(s->program)) {
      state.SkipWithError(("missing " + s->program.string()).c_str());
      return;
    }
  const fs::path kept_a = make_temp_dir("pelmor-shell-bench-a"), kept_b = make_temp_dir("pelmor-shell-bench-b");
  if (home == Home::Kept) {
    // The kept HOME has seen one start: caches filled, the database made.
    start_once(a, kept_a);
    start_once(b, kept_b);
  }
  std::vector<double> a_ms, b_ms, ratio_ms, a_pss, b_pss, ratio_pss, a_next, b_next;
  int pair = 0, retried = 0;
  for (auto _ : state) {
    Sample sa, sb;
    const auto one = [&](const Side& s, const fs::path& kept) {
      if (home == Home::Kept) return start_once(s, kept);
      const fs::path fresh = make_temp_dir("pelmor-shell-bench");
      Sample r = start_once(s, fresh);
      std::error_code ec;
      fs::remove_all(fresh, ec);
      return r;
    };
    // A pair with a missed start is run again: both sides of a kept pair see the same load.
    for (int attempt = 0;; ++attempt) {
      if (pair++ % 2 == 0) {
        sa = one(a, kept_a);
        sb = one(b, kept_b);
      } else {
        sb = one(b, kept_b);
        sa = one(a, kept_a);
      }
      if (sa.ok && sb.ok) break;
      for (const Sample* s : {&sa, &sb})
        if (!s->ok) std::fprintf(stderr, "shell_bench: %s\n", s->failure.c_str());
      if (attempt == PAIR_RETRIES) break;
      ++retried;
    }
    if (!sa.ok || !sb.ok) {
      state.SkipWithError((sa.ok ? sb.failure : sa.failure).c_str());
      break;
    }
    state.SetIterationTime(sa.first_paint_ms / 1000.0);
    a_ms.push_back(sa.first_paint_ms);
    b_ms.push_back(sb.first_paint_ms);
    ratio_ms.push_back(sa.first_paint_ms / sb.first_paint_ms);
    a_pss.push_back(sa.pss_mib);
    b_pss.push_back(sb.pss_mib);
    ratio_pss.push_back(sa.pss_mib / sb.pss_mib);
    if (a.entry) a_next.push_back(sa.next_page_ms);
    if (b.entry) b_next.push_back(sb.next_page_ms);
  }
  std::error_code ec;
  fs::remove_all(kept_a, ec);
  fs::remove_all(kept_b, ec);
  state.counters["a_paint_ms"] = median(a_ms);
  state.counters["b_paint_ms"] = median(b_ms);
  state.counters["paint_a/b"] = median(ratio_ms);
  state.counters["a_PSS_MiB"] = median(a_pss);
  state.counters["b_PSS_MiB"] = median(b_pss);
  state.counters["PSS_a/b"] = median(ratio_pss);
  state.counters["pairs_rerun"] = retried;
  if (!a_next.empty()) state.counters["a_next_page_ms"] = median(a_next);
  if (!b_next.empty()) state.counters["b_next_page_ms"] = median(b_next);
}

constexpr int PAIRS = 7;

// The hardware-acceleration policy: our start with the automatic choice (no GPU render node here:
// never) beside our start with WebKit's default forced by the environment setting.
void BM_EntryPolicyVsDefault(benchmark::State& state) {
  run_pairs(state, ours(Page::Entry, ""), ours(Page::Entry, "on"), static_cast<Home>(state.range(0)));
}
BENCHMARK(BM_EntryPolicyVsDefault)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("kept_home")
    ->Iterations(PAIRS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The real entry page's start card beside a bare window painting the same entry page of the same export,
// the bare window with WebKit's default policy and with the policy never.
void BM_EntryVsBareWindow(benchmark::State& state) {
  run_pairs(state, ours(Page::Entry, ""), bare(Page::Entry, state.range(1) != 0), static_cast<Home>(state.range(0)));
}
BENCHMARK(BM_EntryVsBareWindow)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"kept_home", "bare_never"})
    ->Iterations(PAIRS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The fixture page in our shell beside the same page in the bare window (same policy).
void BM_FixtureVsBareWindow(benchmark::State& state) {
  run_pairs(state, ours(Page::Fixture, ""), bare(Page::Fixture, true), static_cast<Home>(state.range(0)));
}
BENCHMARK(BM_FixtureVsBareWindow)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("kept_home")
    ->Iterations(PAIRS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the bridge --------------------------------------------------------------------------------------

// Our call round trip beside a bare window's script-message echo. Both are the same kind of window (the
// same export on the same scheme, the same painting policy) and time the same loop in the page's main
// world: awaited calls one after another, timed by the page's clock. The ratio is taken per round; its
// median and spread (10th to 90th percentile) are reported with the load average before and after.
void BM_ShellInvokeRoundTrip(benchmark::State& state) {
  if (!have_display(state)) return;
  const auto load_average = [] {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
  };
  // Nearest rank.
  const auto quantile = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  const fs::path home = make_temp_dir("pelmor-shell-bench");
  {
    Child child(Launch{beside("pelmor-studio-automation"), {}, {{"PELMOR_HARDWARE_ACCELERATION", "never"}}, home});
    if (!child.notice([](const json& j) { return j.value("phase", "") == "finished"; })) {
      state.SkipWithError("the page never loaded");
      return;
    }
    // The peer: a bare WebKitGTK window answering a script message with a reply at once.
    Child bare(Launch{beside("shell_bare_webkit"),
                      {"/", "--serve", export_dir(Page::Fixture).string(), "--never", "--echo"},
                      {},
                      home});
    if (!bare.first_paint()) {
      state.SkipWithError("the bare window never painted");
      return;
    }
    // A round is CHUNKS short runs of CALLS calls on each side, the sides taking turns run by run, so a
    // busy machine's swings land on all of them alike. The page's clock has a 1 ms grain: a side's time
    // is the sum over its runs.
    constexpr int CALLS = 10, CHUNKS = 20;
    // `plugin`: a call the shell answers on its own thread (no dispatcher hop, no main-loop hand-off),
    // which splits our round trip into the page's bridge and the back end's part.
    const auto page_loop = [&](const char* cmd) -> std::optional<double> {
      const json ms =
          child.eval("const t = performance.now(); for (let i = 0; i < " + std::to_string(CALLS) +
                     "; ++i) await window.__PELMOR_IPC__.invoke('" + cmd + "'); return performance.now() - t;");
      if (!ms.is_number()) return std::nullopt;
      return ms.get<double>();
    };
    const auto bare_loop = [&](const std::string& op) -> std::optional<double> {
      bare.send_raw(op + " " + std::to_string(CALLS) + "\n");
      const auto done = bare.notice([](const json& j) { return j.value("event", "") == "echo-done"; });
      if (!done) return std::nullopt;
      return done->value("ms", 0.0);
    };
    // The bare echo of the call as an object, and of the call as JSON text (the bridge's own form).
    const std::function<std::optional<double>()> sides[] = {
        [&] { return page_loop("get_app_mode"); }, [&] { return page_loop("plugin:app|version"); },
        [&] { return bare_loop("echo"); }, [&] { return bare_loop("echo-text"); }};
    constexpr int SIDES = 4;
    // A few runs of each first, uncounted: the pages' scripts compiled, the caches warm.
    for (int i = 0; i < 5; ++i)
      for (const auto& side : sides) side();
    const double load_before = load_average();
    std::vector<double> ours, plugin, peer, peer_text, ratio, plugin_ratio, text_ratio;
    int turn = 0;
    for (auto _ : state) {
      double ms[SIDES] = {0, 0, 0, 0};
      bool finished = true;
      for (int c = 0; c < CHUNKS && finished; ++c, ++turn)
        for (int k = 0; k < SIDES && finished; ++k) {
          const int i = (turn + k) % SIDES;
          const auto r = sides[i]();
          finished = r.has_value();
          if (r) ms[i] += *r;
        }
      if (!finished || ms[2] <= 0 || ms[3] <= 0) {
        state.SkipWithError("a round trip never finished");
        break;
      }
      constexpr double PER_CALL_US = 1000.0 / (CALLS * CHUNKS);
      ours.push_back(ms[0] * PER_CALL_US);
      plugin.push_back(ms[1] * PER_CALL_US);
      peer.push_back(ms[2] * PER_CALL_US);
      peer_text.push_back(ms[3] * PER_CALL_US);
      ratio.push_back(ms[0] / ms[2]);
      plugin_ratio.push_back(ms[1] / ms[2]);
      text_ratio.push_back(ms[0] / ms[3]);
      state.SetIterationTime(ours.back() / 1e6);
    }
    state.counters["ours_us"] = median(ours);
    state.counters["plugin_us"] = median(plugin);
    state.counters["bare_us"] = median(peer);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_p10"] = quantile(ratio, 0.1);
    state.counters["ratio_p90"] = quantile(ratio, 0.9);
    state.counters["plugin/bare"] = median(plugin_ratio);
    state.counters["bare_text_us"] = median(peer_text);
    state.counters["ratio_text"] = median(text_ratio);
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_ShellInvokeRoundTrip)->UseManualTime()->Iterations(21)->Unit(benchmark::kMicrosecond);

// 100,000 events emitted from a back-end thread to a page listener: the shell's part of a chatty run.
void BM_EventsToPage(benchmark::State& state) {
  if (!have_display(state)) return;
  const fs::path home = make_temp_dir("pelmor-shell-bench");
  {
    Child child(Launch{beside("pelmor-studio-automation"), {}, {}, home});
    if (!child.notice([](const json& j) { return j.value("phase", "") == "finished"; })) {
      state.SkipWithError("the page never loaded");
      return;
    }
    int burst = 0;
    for (auto _ : state) {
      const std::string event = "burst" + std::to_string(burst++);
      if (!child
               .eval("window.__n = 0; window.__t = performance.now();"
                     " await window.__PELMOR_IPC__.listen('" +
                     event + "', e => { if (++window.__n === " + std::to_string(RUN_LINES) +
                     ") window.__done = performance.now(); }); window.__done = 0; return true;")
               .is_boolean()) {
        state.SkipWithError("listen failed");
        break;
      }
      json burst_request{{"id", 1}, {"op", "emit_burst"}, {"event", event}, {"count", RUN_LINES}};
      if (state.range(0) == 1) {
        // A run's lines: short texts, a block of them per call, as the output monitor sends them.
        json texts = json::array();
        for (int i = 1; i <= 1000; ++i) texts.push_back(std::to_string(10000 + i));
        burst_request["payloads"] = texts;
        burst_request["strings"] = true;
        burst_request["run"] = 700;
      }
      const std::string line = burst_request.dump() + "\n";
      child.send_raw(line);
      const json ms = child.eval(
          "while (!window.__done) await new Promise(r => setTimeout(r, 5)); return window.__done - window.__t;",
          std::chrono::seconds(300));
      if (!ms.is_number()) {
        state.SkipWithError("the page did not get every event");
        break;
      }
      state.SetIterationTime(ms.get<double>() / 1000.0);
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
// Arg 0: numbers, one emit each; 1: a run's short lines, a block per emit.
BENCHMARK(BM_EventsToPage)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- an idle window ------------------------------------------------------------------------------

// What a process tree has used so far: CPU time per process (all its threads and its reaped children,
// ended ones too, in clock ticks), and per thread its time on a core (schedstat, in ns), its wake-ups
// (voluntary switches: it slept and something woke it) and preemptions (involuntary ones: the
// machine's load took the core away, not something the program did).
struct Switches {
  std::string name;
  long wakeups = 0, preemptions = 0;
  double run_s = 0;  // time on a core, exact (schedstat), for the detail
};
struct TreeUse {
  std::map<pid_t, double> cpu_s;            // pid -> utime + stime + cutime + cstime
  std::map<pid_t, Switches> switches;       // tid -> its switches
  std::map<pid_t, std::string> process_of;  // tid -> its process's name
  std::map<pid_t, pid_t> pid_of;            // tid -> its process
};

std::string read_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// The processes of `pids` (process_tree's), without a new look for them.
TreeUse tree_use_of(const std::vector<pid_t>& pids) {
  TreeUse out;
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = read_line_of(dir + "/stat");
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    unsigned long used = 0;  // utime, stime, cutime, cstime: the fields 14 to 17
    for (int i = 3; i <= 17 && rest >> field; ++i)
      if (i >= 14) used += std::stoul(field);
    out.cpu_s[pid] = static_cast<double>(used) / ticks;
    const std::string process_name = read_line_of(dir + "/comm");
    DIR* d = opendir((dir + "/task").c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      const pid_t tid = std::atoi(e->d_name);
      if (tid <= 0) continue;
      std::ifstream status(dir + "/task/" + e->d_name + "/status");
      Switches sw;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) sw.name = line.substr(line.find_first_not_of(" \t", 5));
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sw.wakeups = std::atol(line.c_str() + line.find(':') + 1);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          sw.preemptions = std::atol(line.c_str() + line.find(':') + 1);
      }
      std::ifstream sched(dir + "/task/" + e->d_name + "/schedstat");
      double run_ns = 0;
      if (sched >> run_ns) sw.run_s = run_ns / 1e9;
      out.switches[tid] = sw;
      out.process_of[tid] = process_name;
      out.pid_of[tid] = pid;
    }
    closedir(d);
  }
  return out;
}

// Folds a later look into `into`: the counts only grow, so the latest of each thread and process is
// kept, and one that ended since keeps what it had when last seen.
void merge_later(TreeUse& into, TreeUse later) {
  for (auto& [pid, cpu] : later.cpu_s) into.cpu_s[pid] = cpu;
  for (auto& [tid, sw] : later.switches) into.switches[tid] = std::move(sw);
  for (auto& [tid, name] : later.process_of) into.process_of[tid] = std::move(name);
  for (auto& [tid, pid] : later.pid_of) into.pid_of[tid] = pid;
}

// A tree looked at every LOOK_EVERY through a stretch, so the threads and processes that start and end
// within it are counted too (a look at its two ends sees neither). A new look for its processes once a
// second; one living shorter than that is in its parent's reaped children's time.
class TreeWatch {
 public:
  static constexpr std::chrono::milliseconds LOOK_EVERY{50};
  explicit TreeWatch(pid_t root) : m_root(root), m_pids(process_tree(root)), m_seen(tree_use_of(m_pids)) {}
  // The look's own figures are returned: the tree as it is now.
  TreeUse look(bool find_processes) {
    if (find_processes) m_pids = process_tree(m_root);
    TreeUse now = tree_use_of(m_pids);
    merge_later(m_seen, now);
    return now;
  }
  // Everything seen since the watch began: its first look and what came after.
  const TreeUse& seen() const { return m_seen; }

 private:
  pid_t m_root;
  std::vector<pid_t> m_pids;
  TreeUse m_seen;
};

// Both trees watched for `seconds`: the first look of each, all each showed by the end, and the last look.
struct Watched {
  TreeUse a0, a1, b0, b1, a_end, b_end;
};
Watched watch_both(pid_t ours, pid_t bare, double seconds) {
  TreeWatch a(ours), b(bare);
  Watched out;
  out.a0 = a.seen();
  out.b0 = b.seen();
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next_scan = Clock::now() + std::chrono::seconds(1);
  for (auto next = Clock::now() + TreeWatch::LOOK_EVERY; next < until; next += TreeWatch::LOOK_EVERY) {
    std::this_thread::sleep_until(next);
    const bool scan = Clock::now() >= next_scan;
    if (scan) next_scan += std::chrono::seconds(1);
    a.look(scan);
    b.look(scan);
  }
  std::this_thread::sleep_until(until);
  out.a_end = a.look(true);
  out.b_end = b.look(true);
  out.a1 = a.seen();
  out.b1 = b.seen();
  return out;
}

struct IdleUse {
  // cpu_s: time on a core of every thread seen (schedstat ns, a thread that ended up to its last look);
  // cpu_ticks_s: the processes' own count (ended threads and reaped children too, in clock ticks).
  double cpu_s = 0, cpu_ticks_s = 0, wakeups_per_s = 0, web_wakeups_per_s = 0, preemptions_per_s = 0;
  int tasks_started = 0;
};

// From `a` to `b`, `seconds` apart; a thread or process that came in between counts from zero. With
// `detail`, the busiest threads (wake-ups, then time on a core) go to stderr, each as process (pid) / thread (tid),
// "new" when it started in between: a thread the engine leaves unnamed carries its process's name, so only the pid
// tells a second web process from a second thread of the same one.
IdleUse idle_use(const TreeUse& a, const TreeUse& b, double seconds, const char* detail) {
  IdleUse out;
  for (const auto& [pid, cpu] : b.cpu_s) {
    const auto was = a.cpu_s.find(pid);
    out.cpu_ticks_s += cpu - (was == a.cpu_s.end() ? 0.0 : was->second);
  }
  std::vector<std::pair<long, std::string>> busiest;
  std::vector<std::pair<double, std::string>> hungriest;
  std::map<std::string, double> cpu_of_process;
  long all = 0, web = 0, preempted = 0;
  for (const auto& [tid, now] : b.switches) {
    const auto was = a.switches.find(tid);
    const bool fresh = was == a.switches.end();
    const long d = now.wakeups - (fresh ? 0 : was->second.wakeups);
    all += d;
    preempted += now.preemptions - (fresh ? 0 : was->second.preemptions);
    const std::string& process = b.process_of.at(tid);
    if (process.rfind("WebKitWebProces", 0) == 0) web += d;
    const std::string who = process + " (" + std::to_string(b.pid_of.at(tid)) + ") / " + now.name + " (" +
                            std::to_string(tid) + ")" + (fresh ? " new" : "");
    const double ran = now.run_s - (fresh ? 0.0 : was->second.run_s);
    out.cpu_s += ran;
    out.tasks_started += fresh ? 1 : 0;
    busiest.emplace_back(d, who);
    hungriest.emplace_back(ran, who);
    cpu_of_process[process + " (" + std::to_string(b.pid_of.at(tid)) + ")"] += ran;
  }
  out.wakeups_per_s = static_cast<double>(all) / seconds;
  out.web_wakeups_per_s = static_cast<double>(web) / seconds;
  out.preemptions_per_s = static_cast<double>(preempted) / seconds;
  if (detail) {
    std::sort(busiest.rbegin(), busiest.rend());
    for (std::size_t i = 0; i < busiest.size() && i < 12; ++i)
      std::fprintf(stderr, "  %s %8.2f/s  %s\n", detail, static_cast<double>(busiest[i].first) / seconds,
                   busiest[i].second.c_str());
    // Time on a core, per process and for the threads that ran longest.
    for (const auto& [process, ran] : cpu_of_process)
      std::fprintf(stderr, "  %s %8.1f ms  %s (its threads seen)\n", detail, ran * 1000, process.c_str());
    for (const auto& [pid, cpu] : b.cpu_s) {
      const auto was = a.cpu_s.find(pid);
      std::fprintf(stderr, "  %s %8.2f s   pid %d (all its threads and reaped children, clock ticks)\n", detail,
                   cpu - (was == a.cpu_s.end() ? 0.0 : was->second), static_cast<int>(pid));
    }
    std::sort(hungriest.rbegin(), hungriest.rend());
    for (std::size_t i = 0; i < hungriest.size() && i < 6; ++i)
      std::fprintf(stderr, "  %s %8.1f ms  %s\n", detail, hungriest[i].first * 1000, hungriest[i].second.c_str());
  }
  return out;
}

// The web processes running at a look.
int web_processes(const TreeUse& t) {
  int n = 0;
  for (const auto& [tid, pid] : t.pid_of)
    if (tid == pid && t.process_of.at(tid).rfind("WebKitWebProces", 0) == 0) ++n;
  return n;
}

// Evaluates `js` until it answers true: an evaluation that a navigation cuts off (its answer may never
// come) is made again.
bool eval_until_true(Child& child, const std::string& js, Clock::time_point until) {
  while (Clock::now() < until) {
    if (child.eval(js, std::min(std::chrono::seconds(10), left_until(until))) == json(true)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The window's length: the benchmark's own, unless PELMOR_IDLE_SECONDS sets one for every case (a
// quick check).
double idle_seconds(double own) {
  const char* s = std::getenv("PELMOR_IDLE_SECONDS");
  return s && std::atof(s) > 0 ? std::atof(s) : own;
}

// Rounds per case: PELMOR_IDLE_ROUNDS, else five.
int idle_rounds() {
  const char* s = std::getenv("PELMOR_IDLE_ROUNDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 5;
}

// What the home holds of the runtime when the window starts.
enum class RuntimeHome { Fresh = 0, Installed = 1, Unfinished = 2, FolderGone = 3 };

// The runtime under `home` as `kind` says: nothing (a new user's), set up (folder, interpreter and
// marker), unpacked with its environment but its set-up never finished (no marker), or set up and its
// folder removed since (the marker alone). The interpreter is a script that adds a line to `starts`
// each time it runs, so a round can count them.
void lay_out_runtime(const fs::path& home, RuntimeHome kind, const fs::path& starts) {
  if (kind == RuntimeHome::Fresh) return;
  const fs::path data = home / "home/.local/share/com.pelmorstudio.desktop";
  if (kind == RuntimeHome::FolderGone) {
    fs::create_directories(data / "setup");
    std::ofstream(data / "setup/lerobot_pelmor_installed") << "ok";
    return;
  }
  const fs::path bin = data / "modules/lerobot-pelmor/.venv/bin";
  fs::create_directories(bin);
  std::ofstream(bin / "python") << "#!/bin/sh\necho \"$*\" >> '" << starts.string()
                                << "'\n[ \"$1\" = --version ] && echo 'Python 3.12.3'\nexit 0\n";
  fs::permissions(bin / "python", fs::perms::owner_all);
  if (kind == RuntimeHome::Installed) {
    fs::create_directories(data / "setup");
    std::ofstream(data / "setup/lerobot_pelmor_installed") << "ok";
  }
}

// Lines in a file: the interpreter's starts so far.
long lines_in(const fs::path& file) {
  std::ifstream in(file);
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A session bus of the bare window's own, ended with the round. Without one, GLib in the bare window
// starts a bus through X11 (dbus-launch) that outlives the window: three processes left per round.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& home) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      setpgid(0, 0);  // its own group: whatever it activates ends with it
      // A copy on 3 that the exec keeps (dup2 onto itself would leave close-on-exec set).
      if (p[1] == 3)
        fcntl(3, F_SETFD, 0);
      else
        dup2(p[1], 3);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // Its home is the round's, so a service it leaves behind is found with the round's leftovers.
      setenv("HOME", (home / "home").c_str(), 1);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=3", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(p[1]);
    FILE* in = fdopen(p[0], "r");
    char line[1024];
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(std::chrono::milliseconds(START_DEADLINE).count())) > 0 &&
        std::fgets(line, sizeof line, in)) {
      m_address = line;
      while (!m_address.empty() && (m_address.back() == '\n' || m_address.back() == '\r')) m_address.pop_back();
    }
    std::fclose(in);
  }
  ~SessionBus() {
    if (m_pid <= 0) return;
    kill(-m_pid, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(-m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-m_pid, SIGKILL);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // Empty when the bus did not start.
  const std::string& address() const { return m_address; }

 private:
  pid_t m_pid = -1;
  std::string m_address;
};

// The processes still running whose environment names one of `homes` as HOME: what the round's starts
// left behind (a window's own tree ends with its group). Each is given a few seconds to end first.
std::vector<std::pair<pid_t, std::string>> left_behind(const std::vector<fs::path>& homes) {
  const auto scan = [&] {
    std::vector<std::pair<pid_t, std::string>> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const auto& home : homes) {
        const std::string want = "HOME=" + (home / "home").string();
        std::size_t at = 0;
        bool hit = false;
        for (std::size_t nul; !hit && (nul = env.find('\0', at)) != std::string::npos; at = nul + 1)
          hit = env.compare(at, nul - at, want) == 0;
        if (hit) {
          found.emplace_back(pid, read_line_of("/proc/" + std::to_string(pid) + "/comm"));
          break;
        }
      }
    }
    closedir(d);
    return found;
  };
  const auto until = Clock::now() + std::chrono::seconds(5);
  auto found = scan();
  while (!found.empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = scan();
  }
  return found;
}

// Ours on the real front end at a page (0: the home page, 1: a robot's page), beside the bare window
// showing the same page of the same export, both left alone for the same stretch (the second
// argument, in seconds): a minute shows the window just after it settled, five minutes also what it
// does every few minutes while nobody uses it. The third argument is the runtime in the home
// (RuntimeHome): a fresh one, an installed one, one whose set-up never finished, one whose folder went
// after set-up; the interpreter's starts during the stretch are counted, and so are the processes a
// round leaves behind.
void BM_IdleVsBareWindow(benchmark::State& state) {
  if (!have_display(state)) return;
  const bool robot = state.range(0) == 1;
  const auto runtime_home = static_cast<RuntimeHome>(state.range(2));
  const char* detail = std::getenv("PELMOR_IDLE_DETAIL");
  std::vector<double> ours_cpu, bare_cpu, ours_wake, bare_wake, ours_web, bare_web, ratio_cpu, ratio_wake;
  std::vector<double> ours_preempt, bare_preempt, ours_web_processes, bare_web_processes, interpreter_starts;
  std::vector<double> ours_ticks, bare_ticks, ours_tasks, bare_tasks, ours_calls;
  fs::path home, bare_home;
  long processes_left = 0;
  // Ends a round: whatever its starts left running is told, counted and ended, then its homes go.
  const auto clean = [&] {
    if (home.empty()) return;
    for (const auto& [pid, name] : left_behind({home, bare_home})) {
      std::fprintf(stderr, "shell_bench: LEFT BEHIND by a round: %s (%d); ending it\n", name.c_str(),
                   static_cast<int>(pid));
      kill(pid, SIGKILL);
      ++processes_left;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::remove_all(bare_home, ec);
  };
  for (auto _ : state) {
    // Each round from a fresh home: the robot is added anew, nothing carries over.
    clean();
    home = make_temp_dir("pelmor-shell-bench-idle");
    bare_home = make_temp_dir("pelmor-shell-bench-idle");
    const fs::path starts = home / "interpreter-starts";
    lay_out_runtime(home, runtime_home, starts);
    const auto until = Clock::now() + PAINT_DEADLINE;
    // The runtime's release checks go to a closed loopback port.
    Child child(Launch{beside("pelmor-studio-e2e"),
                       {},
                       {{"TANDRELL_LEROBOT_TAGS_URL", "http://127.0.0.1:9/tags"},
                        {"TANDRELL_UPDATER_URL", "http://127.0.0.1:9/latest.json"}},
                       home});
    if (!child.first_paint(left_until(until)) ||
        !eval_until_true(child,
                         "while (location.pathname === '/' || location.pathname === '/index.html')"
                         " await new Promise(r => setTimeout(r, 20)); return true;",
                         until)) {
      state.SkipWithError(("ours: the start page never routed on (" + child.gone_or_running() + ")").c_str());
      break;
    }
    std::string path = "/desktop/home/";
    if (robot) {
      const json id = child.eval(
          "const ipc = window.__PELMOR_IPC__;"
          " const t = await ipc.invoke('upsert_robot_template', { robotType: 'tandrell', robotName: 'Tandrell' });"
          " const owned = await ipc.invoke('add_owned_robot', { request: { robot_id: t.id, nickname: 'idle-bot' } });"
          " return owned.id;",
          left_until(until));
      if (!id.is_string()) {
        state.SkipWithError("ours: the robot could not be added");
        break;
      }
      path = "/desktop/robot/?id=" + id.get<std::string>();
    }
    const std::string want = robot ? "/desktop/robot" : "/desktop/home";
    child.send_raw(json{{"id", 2}, {"op", "load"}, {"window", "main"}, {"url", "pelmor://localhost" + path}}.dump() +
                   "\n");
    const bool at = child.notice(
                        [&](const json& j) {
                          return j.value("event", "") == "load" && j.value("phase", "") == "finished" &&
                                 j.value("uri", "").find(want) != std::string::npos;
                        },
                        left_until(until)) &&
                    eval_until_true(child,
                                    "while (!location.pathname.startsWith('" + want +
                                        "') || document.readyState !== 'complete')"
                                        " await new Promise(r => setTimeout(r, 20)); return true;",
                                    until);
    // Without a bridge the live robot page never gets past its loading spinner; the bare window shows
    // it as ours rendered it instead (its document without scripts, on the same export's styles).
    std::vector<std::string> bare_args{path, "--serve", export_dir(Page::Entry).string(), "--never"};
    if (robot && at) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      const json html = child.eval(
          "const d = document.documentElement.cloneNode(true); d.querySelectorAll('script').forEach(s => s.remove());"
          " return '<!DOCTYPE html>' + d.outerHTML;",
          left_until(until));
      if (html.is_string()) {
        std::ofstream(bare_home / "robot.html") << html.get<std::string>();
        bare_args.insert(bare_args.end(), {"--page", (bare_home / "robot.html").string()});
      }
    }
    // Declared before the window, so the bus ends after it.
    SessionBus bus(bare_home);
    if (bus.address().empty()) {
      state.SkipWithError("bare: its session bus did not start (dbus-daemon)");
      break;
    }
    Child peer(
        Launch{beside("shell_bare_webkit"), bare_args, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, bare_home});
    if (!at || !peer.first_paint(left_until(until))) {
      state.SkipWithError(at ? ("bare: no first paint (" + peer.gone_or_running() + ")").c_str()
                             : "ours: the page never loaded");
      break;
    }
    // Both settle, then neither is touched: first queries answered, fonts and images in, and the page's
    // load-time LAN scans done (the first answer is confirmed by a second one 10 s later, up to 2.5 s long;
    // only then does an untouched page go to its idle pace), so the stretch is the window at rest.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const double seconds = idle_seconds(static_cast<double>(state.range(1)));
    const long starts0 = lines_in(starts);
    // The page's calls through the stretch, counted per command as the bridge announces each
    // ('pelmor-ipc-request': "<id> <command as JSON>\n<arguments>").
    (void)child.eval(
        "window.__benchCalls = {}; window.addEventListener('pelmor-ipc-request', (e) => {"
        " const t = String(e.detail); const sp = t.indexOf(' '), nl = t.indexOf('\\n');"
        " let cmd = '?'; try { cmd = JSON.parse(t.slice(sp + 1, nl < 0 ? undefined : nl)); } catch (_) {}"
        " window.__benchCalls[cmd] = (window.__benchCalls[cmd] || 0) + 1; }); return true;",
        std::chrono::seconds(10));
    const auto t0 = Clock::now();
    const Watched w = watch_both(child.pid(), peer.pid(), seconds);
    interpreter_starts.push_back(static_cast<double>(lines_in(starts) - starts0));
    const double took = ms_since(t0) / 1000.0;
    const json calls = child.eval("return window.__benchCalls || {};", std::chrono::seconds(10));
    double page_calls = 0;
    if (calls.is_object())
      for (const auto& [cmd, n] : calls.items()) {
        page_calls += n.get<double>();
        if (detail) std::fprintf(stderr, "  ours page call %s: %g\n", cmd.c_str(), n.get<double>());
      }
    ours_calls.push_back(page_calls);
    const IdleUse a = idle_use(w.a0, w.a1, took, detail ? "ours" : nullptr);
    const IdleUse b = idle_use(w.b0, w.b1, took, detail ? "bare" : nullptr);
    state.SetIterationTime(took);
    ours_cpu.push_back(a.cpu_s);
    bare_cpu.push_back(b.cpu_s);
    ours_wake.push_back(a.wakeups_per_s);
    bare_wake.push_back(b.wakeups_per_s);
    ours_web.push_back(a.web_wakeups_per_s);
    bare_web.push_back(b.web_wakeups_per_s);
    ours_web_processes.push_back(web_processes(w.a_end));
    bare_web_processes.push_back(web_processes(w.b_end));
    ours_ticks.push_back(a.cpu_ticks_s);
    bare_ticks.push_back(b.cpu_ticks_s);
    ours_tasks.push_back(a.tasks_started);
    bare_tasks.push_back(b.tasks_started);
    ours_preempt.push_back(a.preemptions_per_s);
    bare_preempt.push_back(b.preemptions_per_s);
    ratio_cpu.push_back(b.cpu_s > 0 ? a.cpu_s / b.cpu_s : 0);
    ratio_wake.push_back(b.wakeups_per_s > 0 ? a.wakeups_per_s / b.wakeups_per_s : 0);
  }
  clean();
  state.counters["ours_cpu_s"] = median(ours_cpu);
  state.counters["bare_cpu_s"] = median(bare_cpu);
  state.counters["cpu_ours/bare"] = median(ratio_cpu);
  // The processes' own counts, in clock ticks: ended threads and reaped children, the bench's looks aside.
  state.counters["ours_cpu_ticks_s"] = median(ours_ticks);
  state.counters["bare_cpu_ticks_s"] = median(bare_ticks);
  // Threads and processes that started during the stretch (also those that ended in it).
  state.counters["ours_tasks_started"] = median(ours_tasks);
  state.counters["bare_tasks_started"] = median(bare_tasks);
  // The page's calls to the back end through the stretch.
  state.counters["ours_page_calls"] = median(ours_calls);
  state.counters["ours_wakeups/s"] = median(ours_wake);
  state.counters["bare_wakeups/s"] = median(bare_wake);
  state.counters["wakeups_ours/bare"] = median(ratio_wake);
  state.counters["ours_web_wakeups/s"] = median(ours_web);
  state.counters["bare_web_wakeups/s"] = median(bare_web);
  state.counters["ours_preemptions/s"] = median(ours_preempt);
  state.counters["bare_preemptions/s"] = median(bare_preempt);
  // The most web processes a side had at the end of any round.
  const auto most = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  state.counters["ours_web_processes"] = most(ours_web_processes);
  state.counters["bare_web_processes"] = most(bare_web_processes);
  state.counters["interpreter_starts"] = median(interpreter_starts);
  // Over all rounds; each one is named on stderr as it is found.
  state.counters["processes_left"] = static_cast<double>(processes_left);
}
// First argument 0: the home page; 1: a robot's page. Second: the idle stretch, one minute and five.
// Third: the runtime in the home (0 fresh, 1 installed, 2 set-up unfinished, 3 folder gone after set-up). The trees
// are looked at every 50 ms through the stretch: CPU is the time on a core of every thread seen (ns; the processes'
// own clock ticks beside it), and the threads that started in the stretch count even when they ended in it
// (ours_tasks_started), as do the page's calls to the back end (ours_page_calls). Medians of
// five rounds (PELMOR_IDLE_ROUNDS changes the rounds, PELMOR_IDLE_SECONDS every stretch; PELMOR_IDLE_DETAIL=1 lists the
// threads that woke most, and the time on a core of each process and of the threads that ran longest).
BENCHMARK(BM_IdleVsBareWindow)
    ->ArgsProduct({{0, 1}, {60, 300}, {0, 1, 2, 3}})
    ->ArgNames({"robot_page", "seconds", "runtime"})
    ->Iterations(idle_rounds())
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- a chatty run to the page ---------------------------------------------------------------------

// A HOME whose runtime "uv" prints `lines` lines, as a policy run's output would stream.
fs::path chatty_home(int lines) {
  const fs::path root = make_temp_dir("pelmor-shell-bench-run");
  fs::create_directories(root / "run");
  fs::create_directories(root / "project/modules/lerobot-pelmor/.venv/bin");
  const fs::path bin = root / "home/.local/share/com.pelmorstudio.desktop/bin";
  fs::create_directories(bin);
  std::ofstream(bin / "uv") << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'uv 0 (fake)'; exit 0; fi\nexec seq 1 "
                            << lines << "\n";
  fs::permissions(bin / "uv", fs::perms::owner_all);
  return root;
}

// From the start call to the page's listener holding the run's last event (its end line), in the page;
// to its first event (the start line, sent before the spawn); and to the child's first output line (the
// start's own share: what is left is the stream).
struct RunToPage {
  double ms = -1;
  double first_ms = -1;
  double child_first_ms = -1;
};
RunToPage run_to_page_ms(Child& child, int run, int lines) {
  const std::string nickname = "bench" + std::to_string(run);
  const json r = child.eval("const want = " + std::to_string(lines) +
                                "; let n = 0, first = 0, c = 0, done; const ended = new Promise(r => done = r);"
                                " const un = await window.__PELMOR_IPC__.listen('inference-log', e => {"
                                "   if (++n === 1) first = performance.now();"
                                // Only the first few events are looked at: the listener's work stays the same.
                                "   if (n < 9 && !c && String(e.payload).endsWith('] 1')) c = performance.now();"
                                "   if (String(e.payload).includes('Inference process terminated')) done(); });"
                                " const t = performance.now();"
                                " await window.__PELMOR_IPC__.invoke('start_remote_inference', {config: {nickname: '" +
                                nickname +
                                "', remote_ip: '127.0.0.1', model_path: 'owner/policy', single_task: 't', fps: 30,"
                                "   display_data: false, display_compressed_images: false}});"
                                " await ended; const ms = performance.now() - t; await un();"
                                " return n >= want ? [ms, first - t, c - t] : -n;",
                            std::chrono::seconds(300));
  if (!r.is_array() || r.size() != 3) return {};
  return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>()};
}

// The same program's lines through a plain pipe, each written to a file.
double pipe_loop_ms(const fs::path& home, int lines) {
  const auto t0 = Clock::now();
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    execlp("seq", "seq", "1", std::to_string(lines).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  FILE* out = std::fopen((home / "pipe.log").c_str(), "w");
  std::string buffer;
  char chunk[65536];
  for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;) {
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::fwrite(buffer.data() + start, 1, nl - start + 1, out);
    }
    buffer.erase(0, start);
  }
  std::fclose(out);
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return ms_since(t0);
}

void BM_ChattyRunToPageVsPipeLoop(benchmark::State& state) {
  if (!have_display(state)) return;
  const int lines = static_cast<int>(state.range(0));
  const fs::path home = chatty_home(lines);
  {
    Child child(
        Launch{beside("pelmor-studio-automation"),
               {},
               {{"XDG_RUNTIME_DIR", (home / "run").string()}, {"TANDRELL_PROJECT_ROOT", (home / "project").string()}},
               home});
    if (!child.notice([](const json& j) { return j.value("phase", "") == "finished"; })) {
      state.SkipWithError("the page never loaded");
      return;
    }
    std::vector<double> page, first, child_first, stream, pipe, ratio;
    int run = 0;
    for (auto _ : state) {
      RunToPage r;
      double b = 0;
      if (run % 2 == 0) {
        r = run_to_page_ms(child, run, lines);
        b = pipe_loop_ms(home, lines);
      } else {
        b = pipe_loop_ms(home, lines);
        r = run_to_page_ms(child, run, lines);
      }
      ++run;
      const double a = r.ms;
      if (a < 0) {
        state.SkipWithError("the page did not get every line");
        break;
      }
      state.SetIterationTime(a / 1000.0);
      page.push_back(a);
      first.push_back(r.first_ms);
      child_first.push_back(r.child_first_ms);
      stream.push_back(a - r.child_first_ms);
      pipe.push_back(b);
      ratio.push_back(a / b);
    }
    state.counters["page_ms"] = median(page);
    state.counters["first_line_ms"] = median(first);
    state.counters["child_first_line_ms"] = median(child_first);
    state.counters["stream_ms"] = median(stream);
    state.counters["pipe_ms"] = median(pipe);
    state.counters["page/pipe"] = median(ratio);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_ChattyRunToPageVsPipeLoop)
    ->ArgName("lines")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(300'000)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

// ---- a run flooding the page ----------------------------------------------------------------------

// The program's own resident memory in MiB: now ("VmRSS:") or at its peak ("VmHWM:").
double own_mib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  }
  return -1;
}

// A run whose program prints numbered lines as fast as it can for `seconds`, then notes the moment it
// ended (milliseconds since 1970) in `ended` and exits: from the start call to the page's listener
// holding the run's end; the program's peak memory over its idle memory; how far the page was behind
// when the child ended; and whether every line came, in order.
void BM_FloodRunToPage(benchmark::State& state) {
  if (!have_display(state)) return;
  const int seconds = static_cast<int>(state.range(0));
  const fs::path root = make_temp_dir("pelmor-shell-bench-flood");
  fs::create_directories(root / "run");
  fs::create_directories(root / "project/modules/lerobot-pelmor/.venv/bin");
  const fs::path bin = root / "home/.local/share/com.pelmorstudio.desktop/bin";
  fs::create_directories(bin);
  const fs::path ended = root / "ended";
  std::ofstream(bin / "uv") << "#!/usr/bin/python3\nimport sys, time\n"
                               "if sys.argv[1:2] == ['--version']:\n    print('uv 0 (fake)'); sys.exit(0)\n"
                               "w = sys.stdout.write; end = time.time() + "
                            << seconds
                            << "; i = 0\n"
                               "while time.time() < end:\n"
                               "    w(''.join('%d\\n' % j for j in range(i, i + 4096))); i += 4096\n"
                               "sys.stdout.flush()\n"
                               "open('"
                            << ended.string() << "', 'w').write(str(int(time.time() * 1000)))\n";
  fs::permissions(bin / "uv", fs::perms::owner_all);
  {
    Child child(
        Launch{beside("pelmor-studio-automation"),
               {},
               {{"XDG_RUNTIME_DIR", (root / "run").string()}, {"TANDRELL_PROJECT_ROOT", (root / "project").string()}},
               root});
    if (!child.notice([](const json& j) { return j.value("phase", "") == "finished"; })) {
      state.SkipWithError("the page never loaded");
      return;
    }
    double idle = 0, peak = 0, behind = 0, lines = 0, bad = 0, ms = 0;
    int run = 0;
    for (auto _ : state) {
      idle = own_mib(child.pid(), "VmRSS:");
      const json r = child.eval(
          "let n = 0, bad = 0, done; const ended = new Promise(r => done = r);"
          " const un = await window.__PELMOR_IPC__.listen('inference-log', e => {"
          "   const p = String(e.payload), sp = p.indexOf('] ');"
          "   if (p.includes('Inference process terminated')) { done(Date.now()); return; }"
          "   const k = sp > 0 ? Number(p.slice(sp + 2)) : NaN;"
          "   if (Number.isInteger(k)) { if (k !== n) ++bad; ++n; } });"
          " const t = performance.now();"
          " await window.__PELMOR_IPC__.invoke('start_remote_inference', {config: {nickname: 'flood" +
              std::to_string(run++) +
              "', remote_ip: '127.0.0.1', model_path: 'owner/policy', single_task: 't', fps: 30,"
              "   display_data: false, display_compressed_images: false}});"
              " const at = await ended; const ms = performance.now() - t; await un(); return [ms, at, n, bad];",
          std::chrono::seconds(600));
      if (!r.is_array() || r.size() != 4) {
        state.SkipWithError("the page did not see the run end");
        break;
      }
      std::ifstream in(ended);
      double child_end = 0;
      in >> child_end;
      ms = r[0].get<double>();
      behind = r[1].get<double>() - child_end;
      lines = r[2].get<double>();
      bad = r[3].get<double>();
      peak = own_mib(child.pid(), "VmHWM:");
      state.SetIterationTime(ms / 1000.0);
    }
    state.counters["idle_rss_mib"] = idle;
    state.counters["peak_rss_mib"] = peak;
    state.counters["peak_over_idle_mib"] = peak - idle;
    state.counters["after_run_rss_mib"] = own_mib(child.pid(), "VmRSS:");
    state.counters["page_behind_ms"] = behind;
    state.counters["lines"] = lines;
    state.counters["out_of_order"] = bad;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_FloodRunToPage)
    ->ArgName("seconds")
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
