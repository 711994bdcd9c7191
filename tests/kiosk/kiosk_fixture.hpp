#pragma once
// A kiosk in a sandbox: a fresh HOME, a project root whose runtime holds fake host and battery
// programs, a fake uv that runs a fake manual-drive bridge and untorque utility, and a kiosk
// pelmor-dispatch whose discovery responder listens on 127.0.0.1 only.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "integration/remote_harness.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {

namespace fs = std::filesystem;

// Writes its environment to $FAKE_HOST_ENV and its pid to $FAKE_HOST_ENV.pid, prints its ready line
// (and $FAKE_HOST_PRINT's bytes on both streams, when that file exists) and runs until killed; with
// $FAKE_HOST_EXIT it ends by itself with that code; with $FAKE_HOST_READY_WHEN it says nothing until
// that file exists, then reports ready in capitals.
inline const char* FAKE_HOST = R"SH(#!/bin/sh
echo $$ > "$FAKE_HOST_ENV.pid.tmp" && mv "$FAKE_HOST_ENV.pid.tmp" "$FAKE_HOST_ENV.pid"
env > "$FAKE_HOST_ENV"
if [ -n "$FAKE_HOST_READY_WHEN" ]; then
  while [ ! -f "$FAKE_HOST_READY_WHEN" ]; do sleep 0.05; done
  echo "Host up, Waiting For Commands"
else
  echo "host up, waiting for commands"
fi
echo "warming the arms" >&2
if [ -f "$FAKE_HOST_PRINT" ]; then cat "$FAKE_HOST_PRINT"; cat "$FAKE_HOST_PRINT" >&2; fi
if [ -n "$FAKE_HOST_EXIT" ]; then sleep 0.3; exit "$FAKE_HOST_EXIT"; fi
if [ -n "$FAKE_HOST_IGNORE_TERM" ]; then trap '' TERM; fi
while :; do sleep 0.2; done
)SH";

// Prints the content of $FAKE_BATTERY_OUT; a file $FAKE_BATTERY_OUT.fail makes it fail.
inline const char* FAKE_BATTERY = R"SH(#!/bin/sh
if [ -f "$FAKE_BATTERY_OUT.fail" ]; then echo "gauge not found" >&2; exit 1; fi
cat "$FAKE_BATTERY_OUT"
)SH";

// uv: "--version"; "run --no-sync tandrell-manual-drive --id=N ... --udp-port=P": a bridge on
// 127.0.0.1:P appending each datagram to $FAKE_BRIDGE_LOG (an id that starts with "crash" ends after
// 1.5 s, "dead" at once; each bridge writes its pid to $FAKE_BRIDGE_LOG.<id>.pid and prints the bytes of
// $FAKE_BRIDGE_LOG.<id>.print on both streams when it exists); "run --no-sync -m …untorque --id=N": "ok" prints a
// line, "fail" fails on stderr, "quiet2" exits 2 silently, anything else exits 0 silently.
inline const char* FAKE_KIOSK_UV = R"PY(
import json, os, socket, sys, time
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("uv 0.0.0 (fake)"); sys.exit(0)
def opt(name):
    for a in args:
        if a.startswith(name + "="):
            return a[len(name) + 1:]
    return None
nick = opt("--id")
if "tandrell-manual-drive" in args:
    if nick == "dead":
        sys.stderr.write("ImportError: no robot\n"); sys.stderr.flush(); sys.exit(1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", int(opt("--udp-port"))))
    s.settimeout(0.1)
    with open(os.environ["FAKE_BRIDGE_LOG"] + "." + nick + ".pid", "w") as f:
        f.write(str(os.getpid()))
    print("bridge listening"); sys.stdout.flush()
    print("   "); sys.stdout.flush()
    printed = os.environ["FAKE_BRIDGE_LOG"] + "." + nick + ".print"
    if os.path.exists(printed):
        with open(printed, "rb") as f:
            data = f.read()
        for stream in (sys.stdout, sys.stderr):
            stream.buffer.write(data); stream.buffer.flush()
    end = time.time() + (1.5 if nick.startswith("crash") else 120)
    while time.time() < end:
        try:
            data, src = s.recvfrom(4096)
        except socket.timeout:
            continue
        with open(os.environ["FAKE_BRIDGE_LOG"], "a") as log:
            log.write(json.dumps({"data": data.decode(), "src": src[0]}) + "\n")
    sys.exit(4)
if "-m" in args:
    if nick == "ok":
        print("\n  Released both arms  \n"); sys.exit(0)
    if nick == "fail":
        sys.stderr.write("bus error\n"); sys.exit(1)
    if nick == "quiet2":
        sys.exit(2)
    sys.exit(0)
sys.exit(7)
)PY";

inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends `request` from a fresh loopback socket and returns the replies seen within `window`.
inline std::vector<std::string> ask_discovery(std::uint16_t port, const std::string& request,
                                              std::chrono::milliseconds window = std::chrono::milliseconds(700)) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<std::string> replies;
  const auto deadline = std::chrono::steady_clock::now() + window;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) replies.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return replies;
}

class KioskSandbox {
 public:
  KioskSandbox() {
    fs::create_directories(scripts());
    fs::create_directories(home.app_data() / "bin");
    fs::create_directories(home.root() / "run");
    ::chmod((home.root() / "run").c_str(), 0700);
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "/usr/bin/env python3";
    // A shell front, so a bridge that fails at once fails before any interpreter start.
    write_program(home.app_data() / "bin" / "uv",
                  "#!/bin/sh\ncase \"$*\" in *--id=dead*) echo 'ImportError: no robot' >&2; exit 1;; esac\n"
                  "exec " +
                      python + " \"$0.py\" \"$@\"\n");
    std::ofstream(home.app_data() / "bin" / "uv.py") << FAKE_KIOSK_UV;
    write_program(scripts() / "tandrell-battery", FAKE_BATTERY);
    set_battery(R"({"voltage":12.4,"current_a":-0.5,"state_of_charge":81})");
  }

  static void write_program(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }
  void install_host() { write_program(scripts() / "tandrell-host", FAKE_HOST); }
  void set_battery(const std::string& json) { std::ofstream(battery_out()) << json; }

  fs::path project() const { return home.root() / "project"; }
  fs::path runtime() const { return project() / "modules" / "lerobot-pelmor"; }
  fs::path scripts() const { return runtime() / ".venv" / "bin"; }
  fs::path host_env() const { return home.root() / "host.env"; }
  fs::path host_print() const { return home.root() / "host.print"; }
  fs::path bridge_log() const { return home.root() / "bridge.log"; }
  fs::path battery_out() const { return home.root() / "battery.json"; }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", home.data_home().string()},
            {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
            {"TANDRELL_PROJECT_ROOT", project().string()},
            {"TANDRELL_APP_MODE", "kiosk"},
            {"PELMOR_KIOSK_DISCOVERY_ADDRESS", "127.0.0.1"},
            {"PELMOR_KIOSK_DISCOVERY_PORT", std::to_string(discovery_port)},
            // Tests run side by side: each bridge on a port of its own.
            {"PELMOR_MANUAL_DRIVE_PORT", "0"},
            {"FAKE_HOST_ENV", host_env().string()},
            {"FAKE_HOST_PRINT", host_print().string()},
            {"FAKE_BRIDGE_LOG", bridge_log().string()},
            {"FAKE_BATTERY_OUT", battery_out().string()},
            {"PELMOR_EXIT_WATCH_DELAY_S", "0"},
            {"PELMOR_EXIT_WATCH_POLL_MS", "200"},
            {"PELMOR_DISPATCH_DRAIN_SECONDS", "10"},
            {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"}};
  }

  TempHome home;
  std::uint16_t discovery_port = free_udp_port();
};

inline std::vector<json> bridge_packets(const fs::path& log) {
  std::vector<json> out;
  for (const auto& l : read_json_lines(log)) out.push_back(json::parse(l["data"].get<std::string>()));
  return out;
}

inline bool has_line(DispatchSession& s, const std::string& event, const std::string& text) {
  for (const auto& p : s.events(event))
    if (p == text) return true;
  return false;
}

}  // namespace pelmor::test
