#pragma once
// An interactive pelmor-dispatch session for the remote-run tests: calls are written one at a time
// and the test waits, with a deadline, for the answers and events it needs before the next step.
// Also writes the one fake uv the runs start.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/eventually.hpp"
#include "support/line_reader.hpp"
#include "support/network_guard.hpp"
#include "support/proc_alive.hpp"
#include "support/spawn.hpp"

extern char** environ;

namespace pelmor::test {

using nlohmann::json;
using namespace std::chrono_literals;

// Waits for `pred` with a deadline, polling every 20 ms.
class DispatchSession {
 public:
  DispatchSession(const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::vector<std::string> store;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) store.push_back(kv);
    }
    for (const auto& [k, v] : env) store.push_back(k + "=" + v);
    require_loopback_discovery(store);
    m_pid = spawn_program({PELMOR_DISPATCH_PATH}, store, in[0], out[1], -1);
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    signal(SIGPIPE, SIG_IGN);
    m_reader = std::thread([this] { read_loop(); });
  }

  ~DispatchSession() { finish(); }

  // Sends one call; the answer is awaited with answer(id).
  void send(int id, const std::string& cmd, const json& args) { send_text(call_line(id, cmd, args)); }

  // One call's line, its LF included (send_text writes several at once).
  static std::string call_line(int id, const std::string& cmd, const json& args) {
    return json{{"id", id}, {"cmd", cmd}, {"args", args}, {"async", true}}.dump() + "\n";
  }

  // Writes call lines as they are, all in one go (a short write goes on with the rest; a failed one
  // leaves the calls unanswered, which the wait for their answers tells).
  void send_text(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  std::vector<json> lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

  json call(int id, const std::string& cmd, const json& args, std::chrono::milliseconds limit = 20s) {
    send(id, cmd, args);
    return answer(id, limit);
  }

  json answer(int id, std::chrono::milliseconds limit = 20s) {
    json found;
    wait(
        [&] {
          for (const auto& l : m_lines) {
            if (l.is_object() && l.contains("id") && l["id"] == id && (l.contains("ok") || l.contains("err"))) {
              found = l;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::vector<json> events(const std::string& name) {
    std::lock_guard lock(m_mutex);
    std::vector<json> out;
    for (const auto& l : m_lines) {
      if (l.is_object() && l.value("event", "") == name) out.push_back(l["payload"]);
    }
    return out;
  }

  // Waits until the event `name` carried `payload`.
  bool wait_event(const std::string& name, const json& payload, std::chrono::milliseconds limit = 15s) {
    return wait(
        [&] {
          for (const auto& l : m_lines) {
            if (l.is_object() && l.value("event", "") == name && l["payload"] == payload) return true;
          }
          return false;
        },
        limit);
  }

  std::vector<std::string> stdout_lines() {
    std::lock_guard lock(m_mutex);
    return m_raw;
  }

  // The program's pid while it runs.
  pid_t pid() const { return m_pid; }

  // Closes the program's input (its end of input) and returns at once.
  void close_input() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }

  // Sends `sig` and returns at once.
  void send_signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
  }

  // Sends `sig` and waits (bounded) for the program to exit by itself, its input still open (sig 0:
  // its input is closed instead). The exit code, or nullopt when it did not exit in time (it is then
  // killed).
  std::optional<int> stop_with(int sig, std::chrono::milliseconds limit = 30s) {
    if (m_pid <= 0) return std::nullopt;
    if (sig == 0) {
      ::close(m_in);
      m_in = -1;
    } else {
      ::kill(m_pid, sig);
    }
    int status = 0;
    std::optional<int> code;
    if (eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit))
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!code) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    if (m_in >= 0) ::close(m_in);
    if (m_reader.joinable()) m_reader.join();
    ::close(m_out);
    return code;
  }

  // Ends the program as a crash would: SIGKILL, no chance to stop anything.
  void crash() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    finish();
  }

  void finish() {
    if (m_pid <= 0) return;
    ::close(m_in);
    int status = 0;
    if (!eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) != 0; }, 30s)) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    if (m_reader.joinable()) m_reader.join();
    ::close(m_out);
  }

 private:
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, limit, pred);
  }

  void read_loop() {
    read_lines_until_end(m_out, [this](std::string line) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back(json::parse(line, nullptr, false));
      m_raw.push_back(std::move(line));
      m_cv.notify_all();
    });
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<json> m_lines;
  std::vector<std::string> m_raw;
};

// The fake uv. Its behaviour follows the --robot.remote_ip= value, a comma-separated list of:
//   exit=N        end by itself with code N after its ready line (and `delay`)
//   ignore        ignore the graceful stop (escape key / stop file) and SIGTERM
//   grandchild    start a `sleep` that stays in the run's process group
//   detached      start a `sleep` in a session of its own (out of the run's group)
//   escape        start a `sleep` that ignores SIGTERM, in a session of its own, with an empty
//                 environment (no run mark), orphaned at once (its parent exits)
//   lines=N       print N numbered lines after the ready line
//   quiet         no ready line
//   badbytes      print one line that is not valid UTF-8
//   tricky        print lines with quotes, backslashes, control characters and bad UTF-8
//   hold=PATH     end with code 0 once PATH exists
//   after=PATH    look for the graceful stop only once PATH exists
//   cause         write a Python traceback ending in "OSError: [Errno 98] Address already in use: bridge port"
//                 to standard error after its ready line
//   print=PATH    print the bytes of PATH to standard output, then to standard error, after its ready line
//   crossed=PATH  print the pairs of PATH (lines "out" or "err", a first line, a second), the first line
//                 on the stream named, the second at once on the other, then "all done here" on each;
//                 pair N (from 0) once PATH.go.N exists
// A calibration, which has no robot address, takes the same list in --left-arm-port=.
// Each call appends {"argv","cwd","env","pid","grandchild","detached","escaped","started","parent"} as one
// JSON line to $FAKE_UV_LOG: "started" holds the start time (field 22 of /proc/<pid>/stat) of each process
// named, "parent" the fake's parent (its run's guard) as [pid, start time], read while each runs, so a
// number given to another process later is not taken for it.
inline const char* RECORDING_FAKE_UV = R"PY(
import json, os, signal, subprocess, sys, time
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("uv 0.0.0 (fake)"); sys.exit(0)
def opt(name):
    for a in args:
        if a.startswith(name + "="):
            return a[len(name) + 1:]
    return None
flags = {}
for part in (opt("--robot.remote_ip") or opt("--left-arm-port") or "").split(","):
    k, _, v = part.partition("=")
    flags[k.strip()] = v
grand = None
if "grandchild" in flags:
    grand = subprocess.Popen(["sleep", "300"]).pid
detached = None
if "detached" in flags:
    detached = subprocess.Popen(["sleep", "300"], start_new_session=True).pid
escaped = None
if "escape" in flags:
    p = subprocess.Popen(["/bin/sh", "-c", "/usr/bin/setsid /bin/sh -c 'trap \"\" TERM; exec /bin/sleep 300' "
                          "</dev/null >/dev/null 2>&1 & echo $!"], stdout=subprocess.PIPE, env={})
    escaped = int(p.stdout.readline()); p.wait()
def started(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError, TypeError):
        return None
# Read again after: a parent that ended meanwhile (its number free for another) is none.
parent = os.getppid()
parent_started = started(parent)
if os.getppid() != parent:
    parent = parent_started = None
keep = ["VIRTUAL_ENV", "PATH", "DISPLAY", "PYTHONUNBUFFERED", "FAKE_MARK"]
with open(os.environ["FAKE_UV_LOG"], "a") as log:
    log.write(json.dumps({"argv": args, "cwd": os.getcwd(), "env": {k: os.environ.get(k) for k in keep},
                          "pid": os.getpid(), "grandchild": grand, "detached": detached,
                          "escaped": escaped,
                          "started": {"pid": started(os.getpid()), "grandchild": started(grand),
                                      "detached": started(detached), "escaped": started(escaped)},
                          "parent": [parent, parent_started]}) + "\n")
if "ignore" in flags:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
entry = args[2] if len(args) > 2 else ""
out = sys.stdout
def say(text, stream=None):
    s = stream or out
    s.write(text + "\n"); s.flush()
say("starting " + entry)
say("  warming up  \r")
say("   ")
if "quiet" not in flags:
    if entry == "lerobot-teleoperate":
        say("Teleop loop time: 12.3ms")
        say("Teleop loop time: 11.9ms")
    elif entry == "lerobot-record":
        say("Recording episode 0", sys.stderr)
    elif entry == "lerobot-replay":
        say("Replaying episode 0")
    elif entry == "lerobot-rollout" and opt("--shutdown_event_path"):
        say("Rollout setup complete, starting rollout")
if "badbytes" in flags:
    out.flush(); sys.stdout.buffer.write(b"bad \xff byte\n"); sys.stdout.buffer.flush()
if "tricky" in flags:
    out.flush()
    sys.stdout.buffer.write(b'quote " and back \\ slash\n'
                            b'tab\there bell\x07 esc\x1b[0m del\x7f nul\x00 end\n'
                            b'utf8 caf\xc3\xa9 \xe2\x82\xac bad \xff \xc3( cut \xe2\x82\n'
                            b'\r in \r the middle \t\r\n'
                            b'\xed\xa0\x80 surrogate \xf4\x90\x80\x80 above\n')
    sys.stdout.buffer.flush()
for i in range(int(flags.get("lines") or 0)):
    out.write("line %d\n" % i)
out.flush()
say("after ready")
if "print" in flags:
    with open(flags["print"], "rb") as f:
        data = f.read()
    for stream in (sys.stdout, sys.stderr):
        stream.flush(); stream.buffer.write(data); stream.buffer.flush()
if "crossed" in flags:
    with open(flags["crossed"], "rb") as f:
        pairs = f.read().split(b"\n")
    for n in range(len(pairs) // 3):
        way, first, second = pairs[3 * n:3 * n + 3]
        deadline = time.time() + 60
        while not os.path.exists(flags["crossed"] + ".go.%d" % n) and time.time() < deadline:
            time.sleep(0.01)
        one, other = (sys.stdout, sys.stderr) if way == b"out" else (sys.stderr, sys.stdout)
        for stream, text in ((one, first), (other, second), (sys.stdout, b"all done here"), (sys.stderr, b"all done here")):
            stream.flush(); stream.buffer.write(text + b"\n"); stream.buffer.flush()
if "cause" in flags:
    for line in ["Traceback (most recent call last):", '  File "bridge.py", line 3, in <module>',
                 "    sock.bind(port)", "OSError: [Errno 98] Address already in use: bridge port"]:
        say(line, sys.stderr)
if "exit" in flags:
    time.sleep(0.2)
    sys.exit(int(flags["exit"]))
keys = opt("--teleop_keyboard.input_state_path")
stop = opt("--shutdown_event_path")
deadline = time.time() + 120
while time.time() < deadline:
    time.sleep(0.05)
    if "hold" in flags and os.path.exists(flags["hold"]):
        say("released"); sys.exit(0)
    if "ignore" in flags:
        continue
    if "after" in flags and not os.path.exists(flags["after"]):
        continue
    try:
        if entry == "lerobot-record" and keys and "escape" in open(keys).read():
            say("saving episode"); sys.exit(0)
        if stop and open(stop).read() == "stop":
            say("finishing rollout"); sys.exit(0)
    except OSError:
        pass
sys.exit(9)
)PY";

// The runtime the runs start, laid out as TempHome's folders are: the runtime's .venv/bin under
// <root>/project, the private run folder <root>/run (0700), and the fake uv at <app_data>/bin/uv.
inline void write_fake_runtime(const std::filesystem::path& root, const std::filesystem::path& app_data) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "project" / "modules" / "lerobot-pelmor" / ".venv" / "bin");
  fs::create_directories(app_data / "bin");
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) python = "/usr/bin/env python3";
  std::ofstream(app_data / "bin" / "uv") << "#!" << python << "\n" << RECORDING_FAKE_UV;
  fs::permissions(app_data / "bin" / "uv", fs::perms::owner_all);
}

inline std::vector<json> read_json_lines(const std::filesystem::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

}  // namespace pelmor::test
