#pragma once
// Local stand-ins for what the kiosk update talks to: bare git repositories with release tags as the
// remotes (the application with the runtime module as a submodule), a robot-side checkout of them, a
// fake sudo that records how it was called and runs the rest unprivileged, the application's kiosk
// setup script (real python3), and a loopback release-tags listing.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace pelmor::test {

namespace kfs = std::filesystem;

// One route per listing path: a status, a body and the request headers seen.
class TagServer {
 public:
  TagServer() {
    m_server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!met(req.path)) {
        res.status = 503;
        return;
      }
      std::unique_lock lock(m_mutex);
      m_hits[req.path]++;
      m_agents[req.path] = req.get_header_value("User-Agent");
      m_mended.wait(lock, [&] { return m_stopping || !m_held.contains(req.path); });
      auto it = m_routes.find(req.path);
      if (it == m_routes.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    if (!eventually([this] { return m_server.is_running(); })) throw std::runtime_error("the tag server did not start");
  }
  ~TagServer() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_mended.notify_all();
    m_server.stop();
    m_thread.join();
  }
  // Also ends a hold of the path: the requests it kept waiting are answered with this.
  void put(const std::string& path, std::string body, int status = 200) {
    {
      std::lock_guard lock(m_mutex);
      m_routes[path] = {status, std::move(body)};
      m_held.erase(path);
    }
    m_mended.notify_all();
  }
  // Requests for the path are taken and left without a byte of answer until the next put().
  void hold(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_held.insert(path);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_hits[path];
  }
  std::string agent(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_agents[path];
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  // Each of these paths is answered only once all of them have been asked for: a client that asks
  // one after the other gets 503 for the first (after a wait shorter than its own time limit).
  void meet(std::set<std::string> paths) {
    std::lock_guard lock(m_mutex);
    m_meeting = std::move(paths);
  }

 private:
  bool met(const std::string& path) {
    std::unique_lock lock(m_mutex);
    if (!m_meeting.contains(path)) return true;
    m_arrived.insert(path);
    m_met.notify_all();
    return m_met.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::includes(m_arrived.begin(), m_arrived.end(), m_meeting.begin(), m_meeting.end());
    });
  }
  std::condition_variable m_met, m_mended;
  std::set<std::string> m_meeting, m_arrived, m_held;
  bool m_stopping = false;
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::mutex m_mutex;
  std::map<std::string, std::pair<int, std::string>> m_routes;
  std::map<std::string, int> m_hits;
  std::map<std::string, std::string> m_agents;
};

// The kiosk setup script of the application repository: prints lines on both streams, waits for
// $FAKE_SETUP_WAIT_FILE when set, and exits with $FAKE_SETUP_EXIT, saying $FAKE_SETUP_SAYS then (when set).
inline constexpr const char* FAKE_KIOSK_SETUP_PY = R"PY(import os, sys, time
print("kiosk setup " + " ".join(sys.argv[1:]), flush=True)
print("Installing robot packages   ", flush=True)
print("note: using https remotes", file=sys.stderr, flush=True)
wait = os.environ.get("FAKE_SETUP_WAIT_FILE")
if wait:
    deadline = time.time() + 60
    while not os.path.exists(wait) and time.time() < deadline:
        time.sleep(0.05)
code = int(os.environ.get("FAKE_SETUP_EXIT", "0"))
if code:
    print(os.environ.get("FAKE_SETUP_SAYS", "error: robot package build failed"), file=sys.stderr, flush=True)
sys.exit(code)
)PY";

// sudo as the update calls it: "-n" first, then the command, run without privilege. Each call
// appends "<cwd>|<stdin target>|<arguments>" to $FAKE_SUDO_LOG.
inline constexpr const char* FAKE_SUDO_SH = R"SH(#!/bin/sh
printf '%s|%s|%s\n' "$PWD" "$(readlink /proc/$$/fd/0)" "$*" >> "$FAKE_SUDO_LOG"
if [ "$1" != "-n" ]; then echo "sudo: a password is required" >&2; exit 1; fi
shift
exec "$@"
)SH";

class KioskRepos {
 public:
  // `root` holds everything; the checkout starts at kiosk/1.0.0 with the module at pelmor/0.1.0.
  explicit KioskRepos(kfs::path root) : m_root(std::move(root)) {
    kfs::create_directories(home());
    write_file(m_root / "gitconfig",
               "[user]\n\tname = Kiosk Test\n\temail = kiosk@test.invalid\n[protocol \"file\"]\n\tallow = always\n"
               "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n");
    write_file(bin() / "sudo", FAKE_SUDO_SH);
    ::chmod((bin() / "sudo").c_str(), 0755);

    const kfs::path rt = m_root / "work-runtime";
    kfs::create_directories(rt);
    git(rt, {"init", "-q"});
    write_file(rt / "RELEASE", "0.1.0\n");
    commit(rt, "runtime 0.1.0");
    git(rt, {"tag", "pelmor/0.1.0"});
    runtime_v1 = head(rt);
    write_file(rt / "RELEASE", "0.2.0\n");
    commit(rt, "runtime 0.2.0");
    git(rt, {"tag", "pelmor/0.2.0"});
    runtime_v2 = head(rt);
    git(m_root, {"clone", "-q", "--bare", rt.string(), runtime_origin().string()});

    const kfs::path app = m_root / "work-app";
    kfs::create_directories(app);
    git(app, {"init", "-q"});
    write_file(app / "setup" / "kiosk" / "setup.py", FAKE_KIOSK_SETUP_PY);
    write_file(app / "VERSION", "1.0.0\n");
    git(app, {"submodule", "add", "-q", runtime_origin().string(), "modules/lerobot-pelmor"});
    git(app / "modules" / "lerobot-pelmor", {"checkout", "-q", "pelmor/0.1.0"});
    commit(app, "kiosk 1.0.0");
    git(app, {"tag", "kiosk/1.0.0"});
    app_v1 = head(app);
    write_file(app / "VERSION", "1.1.0\n");
    commit(app, "kiosk 1.1.0");
    git(app, {"tag", "kiosk/1.1.0"});
    app_v2 = head(app);
    git(m_root, {"clone", "-q", "--bare", app.string(), app_origin().string()});

    git(m_root, {"clone", "-q", app_origin().string(), checkout().string()});
    git(checkout(), {"reset", "-q", "--hard", "kiosk/1.0.0"});
    git(checkout(), {"submodule", "update", "-q", "--init", "--recursive"});
  }

  kfs::path home() const { return m_root / "home"; }
  kfs::path bin() const { return m_root / "bin"; }
  kfs::path runtime_origin() const { return m_root / "runtime.git"; }
  kfs::path app_origin() const { return m_root / "app.git"; }
  kfs::path checkout() const { return m_root / "tandrell-desktop"; }
  kfs::path module() const { return checkout() / "modules" / "lerobot-pelmor"; }
  kfs::path sudo_log() const { return m_root / "sudo.log"; }

  // What every git and sudo the update starts must see.
  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    return {{"HOME", home().string()},
            {"GIT_CONFIG_GLOBAL", (m_root / "gitconfig").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_TERMINAL_PROMPT", "0"},
            {"PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"TANDRELL_PROJECT_ROOT", checkout().string()},
            {"FAKE_SUDO_LOG", sudo_log().string()}};
  }

  std::string head(const kfs::path& dir) const { return trim(git(dir, {"rev-parse", "HEAD"})); }
  std::string git(const kfs::path& dir, std::vector<std::string> args) const {
    SpawnOptions o;
    o.program = "git";
    o.args = std::move(args);
    o.cwd = dir;
    Environment e = current_environment();
    for (const auto& [k, v] : env()) e[k] = v;
    o.env = std::move(e);
    auto r = run_command(o, std::chrono::seconds(60));
    if (!r || !r->status.success()) {
      throw std::runtime_error("git " + (o.args.empty() ? "" : o.args[0]) +
                               " failed: " + (r ? r->stderr_bytes : r.error()));
    }
    return r->stdout_bytes;
  }

  std::string runtime_v1, runtime_v2, app_v1, app_v2;

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  void commit(const kfs::path& dir, const std::string& message) const {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
  }
  kfs::path m_root;
};

// A listing body in GitHub's tags form.
inline std::string tags_listing(const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ",";
    out += "{\"name\":\"" + tags[i].first + "\"";
    if (!tags[i].second.empty()) out += ",\"commit\":{\"sha\":\"" + tags[i].second + "\"}";
    out += "}";
  }
  return out + "]";
}

}  // namespace pelmor::test
