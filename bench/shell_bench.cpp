// The shell beside a bare WebKitGTK window, in one run: cold start to first paint and the memory of the
// whole process tree (PSS), for the fixture page and for the real entry page, with a fresh HOME for
// every start (empty WebKit and shader caches) and with one kept HOME; the web views' hardware
// acceleration policy against WebKit's default; the bridge's invoke round trip; and a chatty remote run
// (100,000 output lines) from the start call to the page's last event, beside a plain pipe loop writing
// the same lines to a file.
//
// Each pair benchmark starts its two sides one after the other, alternating which goes first, and
// reports the medians of each side and the median of the per-pair ratios (a/b): on a shared machine the
// pairs see the same load. Needs an X display (run under xvfb-run -a -s "-screen 0 1920x1080x24"); the
// programs sit next to this benchmark (pelmor-studio-automation, pelmor-studio-e2e, shell_bare_webkit).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
constexpr int RUN_LINES = 100'000;

fs::path beside(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// A folder with an empty HOME in it, as a new user's account has.
fs::path make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  fs::create_directories(fs::path(tmpl) / "home");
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
    while (waitpid(m_pid, nullptr, WNOHANG) == 0) {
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
  std::optional<json> first_paint() {
    return notice([](const json& j) { return j.value("event", "") == "first-paint"; });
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
  s.name = "ours";
  s.program = beside(page == Page::Entry ? "pelmor-studio-e2e" : "pelmor-studio-automation");
  s.entry = page == Page::Entry;
  if (!acceleration.empty()) s.env.emplace_back("PELMOR_HARDWARE_ACCELERATION", acceleration);
  return s;
}

Side bare(bool never) {
  Side s;
  s.name = "bare";
  s.program = beside("shell_bare_webkit");
  s.args = {"file://" + std::string(PELMOR_SOURCE_DIR) + "/tests/shell/fixtures/export/index.html"};
  if (never) s.args.emplace_back("--never");
  s.automation = false;
  return s;
}

struct Sample {
  double first_paint_ms = 0, next_page_ms = 0, pss_mib = 0, rss_mib = 0;
  bool ok = false;
};

// Epoch milliseconds, the clock a page's performance.timeOrigin + now() also reads.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Sample start_once(const Side& side, const fs::path& home) {
  Sample out;
  const double t0_epoch = epoch_ms();
  const auto t0 = Clock::now();
  Child child(Launch{side.program, side.args, side.env, home});
  if (!child.first_paint()) return out;
  out.first_paint_ms = ms_since(t0);
  if (side.entry) {
    // The start-up router's calls decide the next page; its first frame there, in the page's clock.
    child.send_eval(1,
                    "while (location.pathname === '/' || location.pathname === '/index.html')"
                    "  await new Promise(r => setTimeout(r, 5));"
                    " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                    " return performance.timeOrigin + performance.now();");
  }
  // Memory a moment after the first paint, when the page has settled.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.pss_mib = tree_mib(child.pid(), "Pss:");
  out.rss_mib = tree_mib(child.pid(), "Rss:");
  if (side.entry) {
    const json at = child.eval_reply(1);
    if (!at.is_number()) return out;
    out.next_page_ms = at.get<double>() - t0_epoch;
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
  int pair = 0;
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
    if (pair++ % 2 == 0) {
      sa = one(a, kept_a);
      sb = one(b, kept_b);
    } else {
      sb = one(b, kept_b);
      sa = one(a, kept_a);
    }
    if (!sa.ok || !sb.ok) {
      state.SkipWithError((std::string(sa.ok ? b.name : a.name) + " never painted").c_str());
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

// The real entry page's start card beside a bare window painting the fixture page, the bare window
// with WebKit's default policy and with the policy never.
void BM_EntryVsBareWindow(benchmark::State& state) {
  run_pairs(state, ours(Page::Entry, ""), bare(state.range(1) != 0), static_cast<Home>(state.range(0)));
}
BENCHMARK(BM_EntryVsBareWindow)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"kept_home", "bare_never"})
    ->Iterations(PAIRS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The fixture page in our shell beside the same page in the bare window (same policy).
void BM_FixtureVsBareWindow(benchmark::State& state) {
  run_pairs(state, ours(Page::Fixture, ""), bare(true), static_cast<Home>(state.range(0)));
}
BENCHMARK(BM_FixtureVsBareWindow)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("kept_home")
    ->Iterations(PAIRS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the bridge --------------------------------------------------------------------------------------

void BM_ShellInvokeRoundTrip(benchmark::State& state) {
  if (!have_display(state)) return;
  const fs::path home = make_temp_dir("pelmor-shell-bench");
  {
    Child child(Launch{beside("pelmor-studio-automation"), {}, {}, home});
    if (!child.notice([](const json& j) { return j.value("phase", "") == "finished"; })) {
      state.SkipWithError("the page never loaded");
      return;
    }
    // The peer: a bare WebKitGTK window answering a script message with a reply at once.
    Child bare(
        Launch{beside("shell_bare_webkit"),
               {"file://" + std::string(PELMOR_SOURCE_DIR) + "/tests/shell/fixtures/export/index.html", "--echo"},
               {},
               home});
    if (!bare.first_paint()) {
      state.SkipWithError("the bare window never painted");
      return;
    }
    constexpr int CALLS = 200;
    std::vector<double> ours, peer;
    for (auto _ : state) {
      // Interleaved, so both sides see the same load.
      bare.send_raw("echo " + std::to_string(CALLS) + "\n");
      const auto done = bare.notice([](const json& j) { return j.value("event", "") == "echo-done"; });
      const json ms = child.eval("const t = performance.now(); for (let i = 0; i < " + std::to_string(CALLS) +
                                 "; ++i) await window.__PELMOR_IPC__.invoke('get_app_mode');"
                                 " return performance.now() - t;");
      if (!done || !ms.is_number()) {
        state.SkipWithError("a round trip never finished");
        break;
      }
      ours.push_back(ms.get<double>() * 1000.0 / CALLS);
      peer.push_back(done->value("ms", 0.0) * 1000.0 / CALLS);
      state.SetIterationTime(ms.get<double>() / 1000.0 / CALLS);
    }
    const double bare_us = median(peer);
    state.counters["bare_us"] = bare_us;
    state.counters["ratio"] = bare_us > 0 ? median(ours) / bare_us : 0;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_ShellInvokeRoundTrip)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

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

// ---- a chatty run to the page ---------------------------------------------------------------------

// A HOME whose runtime "uv" prints RUN_LINES lines, as a policy run's output would stream.
fs::path chatty_home() {
  const fs::path root = make_temp_dir("pelmor-shell-bench-run");
  fs::create_directories(root / "run");
  fs::create_directories(root / "project/modules/lerobot-pelmor/.venv/bin");
  const fs::path bin = root / "home/.local/share/com.pelmorstudio.desktop/bin";
  fs::create_directories(bin);
  std::ofstream(bin / "uv") << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'uv 0 (fake)'; exit 0; fi\nexec seq 1 "
                            << RUN_LINES << "\n";
  fs::permissions(bin / "uv", fs::perms::owner_all);
  return root;
}

// From the start call to the page's listener holding the run's last event (its end line), in the page,
// and to its first line (the start's own share).
struct RunToPage {
  double ms = -1;
  double first_ms = -1;
};
RunToPage run_to_page_ms(Child& child, int run) {
  const std::string nickname = "bench" + std::to_string(run);
  const json r = child.eval("const want = " + std::to_string(RUN_LINES) +
                                "; let n = 0, first = 0, done; const ended = new Promise(r => done = r);"
                                " const un = await window.__PELMOR_IPC__.listen('inference-log', e => {"
                                "   if (++n === 1) first = performance.now();"
                                "   if (String(e.payload).includes('Inference process exited')) done(); });"
                                " const t = performance.now();"
                                " await window.__PELMOR_IPC__.invoke('start_remote_inference', {config: {nickname: '" +
                                nickname +
                                "', remote_ip: '127.0.0.1', model_path: 'owner/policy', single_task: 't', fps: 30,"
                                "   display_data: false, display_compressed_images: false}});"
                                " await ended; const ms = performance.now() - t; await un();"
                                " return n >= want ? [ms, first - t] : -n;",
                            std::chrono::seconds(300));
  if (!r.is_array() || r.size() != 2) return {};
  return {r[0].get<double>(), r[1].get<double>()};
}

// The same program's lines through a plain pipe, each written to a file.
double pipe_loop_ms(const fs::path& home) {
  const auto t0 = Clock::now();
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    execlp("seq", "seq", "1", std::to_string(RUN_LINES).c_str(), static_cast<char*>(nullptr));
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
  const fs::path home = chatty_home();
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
    std::vector<double> page, first, pipe, ratio;
    int run = 0;
    for (auto _ : state) {
      RunToPage r;
      double b = 0;
      if (run % 2 == 0) {
        r = run_to_page_ms(child, run);
        b = pipe_loop_ms(home);
      } else {
        b = pipe_loop_ms(home);
        r = run_to_page_ms(child, run);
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
      pipe.push_back(b);
      ratio.push_back(a / b);
    }
    state.counters["page_ms"] = median(page);
    state.counters["first_line_ms"] = median(first);
    state.counters["pipe_ms"] = median(pipe);
    state.counters["page/pipe"] = median(ratio);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_ChattyRunToPageVsPipeLoop)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
