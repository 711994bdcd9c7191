/*
 * Turns one command into a JSON line, passes it to run_dispatch with an environment that points
 * into a temporary home, and hands back the answer with id 1. Tests steer the fake uv and the stub
 * modules through environment variables given per call, then inspect what was left behind: call
 * log, action log, database rows and files. Files carry over from call to call within a sandbox,
 * while the kept stderr text and raw answer belong to the latest call only.
 */
#pragma once
// A sandbox for the robot configuration and calibration commands run through pelmor-dispatch: a
// fresh home, a project root with the runtime folder, a fake uv (a small Python program) in the app
// data folder, and stub serial/motor-bus modules for the real probe program.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "support/dispatch_harness.hpp"
#include "support/network_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {

// The script below spells this path out twice, in its first line and in its execve call, because a
// raw string cannot refer to the constant; the places must change together.
inline constexpr const char* FAKE_PYTHON = "/usr/bin/python3";

// The `#!` must be the very first bytes, so the text starts right after the opening parenthesis.
// Version checks exit before the log is written. In `hang_tree` the helper inherits stdout and
// stderr, so a reader waiting for end of output stays blocked even once the script itself is
// killed. `probe` replaces the process: `run --no-sync python x.py` becomes `python3 x.py` with
// the stubs on PYTHONPATH. Modes that do not end by themselves fall through to the configured
// output and exit code.
inline constexpr const char* SCRIPTED_FAKE_UV = R"PY(#!/usr/bin/python3
import json, os, sqlite3, sys, time
args = sys.argv[1:]
if args == ["--version"]:
    print("uv 0.0.0 (fake)")
    sys.exit(0)
with open(os.environ["FAKE_UV_LOG"], "a") as log:
    log.write(json.dumps({"argv": args, "cwd": os.getcwd(), "virtual_env": os.environ.get("VIRTUAL_ENV"),
                          "pid": os.getpid()}) + "\n")
mode = os.environ.get("FAKE_UV_MODE", "script")
if mode == "live":
    # A prompt, then a wait for the user's go (the file $FAKE_UV_GO), then the rest.
    print("  step 1: move the arm to its middle  ", flush=True)
    sys.stderr.write("warming up\n"); sys.stderr.flush()
    end = time.time() + 60
    while not os.path.exists(os.environ["FAKE_UV_GO"]) and time.time() < end:
        time.sleep(0.02)
    print("step 2: done", flush=True)
    sys.exit(0)
if mode == "hang_tree":
    # A helper that holds the output pipes, then a wait; the helper's pid goes to $FAKE_UV_LOG.child.
    import subprocess
    helper = subprocess.Popen(["sleep", "300"])
    with open(os.environ["FAKE_UV_LOG"] + ".child", "w") as f:
        f.write(str(helper.pid))
    print("calibrating", flush=True)
    time.sleep(120)
if mode == "probe" and args[:3] == ["run", "--no-sync", "python"]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.environ["FAKE_PROBE_STUBS"]
    os.execve("/usr/bin/python3", ["python3"] + args[3:], env)
if mode == "hang":
    time.sleep(120)
if mode == "records":
    rows = sqlite3.connect(os.environ["FAKE_DB"]).execute("SELECT command, status FROM command_log").fetchall()
    print("records: " + json.dumps(rows))
sys.stdout.write(os.environ.get("FAKE_UV_STDOUT", ""))
sys.stderr.write(os.environ.get("FAKE_UV_STDERR", ""))
sys.exit(int(os.environ.get("FAKE_UV_EXIT", "0")))
)PY";

// FAKE_PORTS holds a JSON array of device names, read at each call; unset means no ports.
inline constexpr const char* FAKE_LIST_PORTS = R"PY(import json, os
class _Port:
    def __init__(self, device):
        self.device = device
def comports():
    return [_Port(d) for d in json.loads(os.environ.get("FAKE_PORTS", "[]"))]
)PY";

// FAKE_BUS maps a port to motor ids or to an error: {"COM3": [1, 2]} makes the ping answer {1: 1,
// 2: 1}, an `error` object makes connect raise OSError, and an unlisted port answers None. The
// default arguments are values that raise, so a caller must pass handshake, num_retry and
// disable_torque explicitly.
inline constexpr const char* FAKE_FEETECH = R"PY(import json, os
_BUS = json.loads(os.environ.get("FAKE_BUS", "{}"))
class FeetechMotorsBus:
    def __init__(self, port, motors):
        if motors != {}:
            raise RuntimeError("motors must be empty")
        self.port = port
        self.is_connected = False
    def connect(self, handshake=True):
        if handshake is not False:
            raise RuntimeError("handshake must be off")
        found = _BUS.get(self.port, [])
        if isinstance(found, dict):
            raise OSError(found["error"])
        self.is_connected = True
    def set_baudrate(self, baud):
        if baud != 1000000:
            raise RuntimeError("wrong baud rate")
    def broadcast_ping(self, num_retry=0):
        if num_retry != 1:
            raise RuntimeError("wrong retry count")
        found = _BUS.get(self.port, [])
        return {i: 1 for i in found} if found else None
    def disconnect(self, disable_torque=True):
        if disable_torque is not False:
            raise RuntimeError("torque must stay")
        self.is_connected = False
)PY";

class RobotConfigSandbox {
 public:
  RobotConfigSandbox() {
    namespace fs = std::filesystem;
    fs::create_directories(runtime() / ".venv" / "bin");
    // A file created by ofstream has no execute permission, so chmod has to follow before the fake
    // uv can be run.
    write(uv_path(), SCRIPTED_FAKE_UV);
    ::chmod(uv_path().c_str(), 0755);
    // The empty `__init__.py` files make these regular packages. Without them Python would prefer
    // an installed package of the same name found later on its path.
    write(stubs() / "serial" / "__init__.py", "");
    write(stubs() / "serial" / "tools" / "__init__.py", "");
    write(stubs() / "serial" / "tools" / "list_ports.py", FAKE_LIST_PORTS);
    write(stubs() / "lerobot" / "__init__.py", "");
    write(stubs() / "lerobot" / "motors" / "__init__.py", "");
    write(stubs() / "lerobot" / "motors" / "feetech.py", FAKE_FEETECH);
  }

  std::filesystem::path cache() const { return m_home.home() / ".cache" / "huggingface" / "lerobot"; }
  std::filesystem::path runtime() const { return m_home.root() / "project" / "modules" / "lerobot-pelmor"; }
  std::filesystem::path uv_path() const { return m_home.app_data() / "bin" / "uv"; }
  std::filesystem::path uv_log() const { return m_home.root() / "uv-calls.jsonl"; }
  std::filesystem::path stubs() const { return m_home.root() / "stubs"; }
  std::filesystem::path db_path() const { return m_home.app_data() / "pelmor-studio.db"; }
  const TempHome& home() const { return m_home; }

  HarnessOptions options(const std::map<std::string, std::string>& extra = {}) const {
    HarnessOptions o;
    o.env = {{"HOME", m_home.home().string()},
             {"XDG_DATA_HOME", m_home.data_home().string()},
             {"TANDRELL_PROJECT_ROOT", (m_home.root() / "project").string()},
             {"FAKE_UV_LOG", uv_log().string()},
             {"FAKE_PROBE_STUBS", stubs().string()},
             {"FAKE_DB", db_path().string()},
             {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
    o.unset_env = {"TANDRELL_APP_MODE",
                   "FAKE_UV_MODE",
                   "FAKE_UV_STDOUT",
                   "FAKE_UV_STDERR",
                   "FAKE_UV_EXIT",
                   "FAKE_UV_GO",
                   "PELMOR_CALIBRATION_TIMEOUT_SECONDS",
                   "PELMOR_SERIAL_PROBE_TIMEOUT_SECONDS"};
    // Applied last, so a caller's value replaces a default of the same name.
    for (const auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  // One command, answered: the whole answer line.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                      const std::map<std::string, std::string>& extra = {}) const {
    nlohmann::json line = {{"id", 1}, {"cmd", cmd}, {"args", args}};
    auto r = run_dispatch({line.dump()}, options(extra));
    m_last_stderr = r.stderr_text;
    // Cleared first so that a run with no matching line does not leave the previous answer in
    // place.
    m_last_answer.clear();
    // The raw text is kept because nlohmann::json sorts keys. The match needs `id` first and no
    // spaces, and its comma keeps an id such as 10 from matching.
    for (const auto& raw : r.raw_stdout) {
      if (raw.starts_with("{\"id\":1,")) m_last_answer = raw;
    }
    return r.answer(1);
  }
  const std::string& last_stderr() const { return m_last_stderr; }
  // The last answer's value with its keys in the order they were written.
  nlohmann::ordered_json last_ordered_value() const {
    // Parsing without exceptions turns empty or broken text into a discarded value, so that case
    // and an `err` answer both give null.
    auto line = nlohmann::ordered_json::parse(m_last_answer, nullptr, false);
    return line.is_object() && line.contains("ok") ? line["ok"] : nlohmann::ordered_json();
  }

  // Every call the fake uv saw (the --version checks left out).
  std::vector<nlohmann::json> uv_calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(uv_log());
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  void clear_uv_calls() const { std::filesystem::remove(uv_log()); }

  // The messages of robot-actions.log (timestamp and tag cut off), in order.
  std::vector<std::string> action_log() const {
    std::vector<std::string> out;
    std::ifstream in(m_home.app_data() / "logs" / "robot-actions.log");
    for (std::string l; std::getline(in, l);) {
      const auto tag = l.find(" [calibration] ");
      // The tag is 15 characters long: in "T [calibration] go" it is found at 1 and the message
      // starts at 16. Lines without the tag are kept whole.
      out.push_back(tag == std::string::npos ? l : l.substr(tag + 15));
    }
    return out;
  }

  // The command-log rows, oldest first: command, status, exit_code (or null), error_message (or null).
  std::vector<nlohmann::json> command_logs() const {
    std::vector<nlohmann::json> out;
    // Opened read-only, so a database that does not exist throws instead of being created empty.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT command, status, exit_code, error_message FROM command_log ORDER BY id");
    while (st.executeStep()) {
      nlohmann::json row = {{"command", st.getColumn(0).getString()}, {"status", st.getColumn(1).getString()}};
      // getInt gives 0 for NULL, which would look like a successful exit, so null is tested first.
      row["exit_code"] = st.getColumn(2).isNull() ? nlohmann::json(nullptr) : nlohmann::json(st.getColumn(2).getInt());
      row["error_message"] =
          st.getColumn(3).isNull() ? nlohmann::json(nullptr) : nlohmann::json(st.getColumn(3).getString());
      out.push_back(row);
    }
    return out;
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, which flushes the text before the
    // next command runs. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  TempHome m_home;
  mutable std::string m_last_stderr;
  mutable std::string m_last_answer;
};

}  // namespace pelmor::test
