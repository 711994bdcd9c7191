// The real program as a child of an end-to-end test: requests on its stdin, "AUTOMATION {…}" lines
// on its stdout, and page scripts that find controls by their visible text or test id.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/json.hpp"
#include "support/network_guard.hpp"

namespace pelmor::test {

using namespace std::chrono_literals;

inline constexpr auto E2E_DEADLINE = std::chrono::seconds(30);

// Nothing of the caller's environment may point the program anywhere else.
inline constexpr const char* E2E_UNSET_ENV[] = {"TANDRELL_APP_MODE",
                                                "TANDRELL_PROJECT_ROOT",
                                                "TANDRELL_ENFORCE_LEROBOT_CHECKSUM",
                                                "TANDRELL_LEROBOT_ZIP_SHA256",
                                                "http_proxy",
                                                "https_proxy",
                                                "HTTP_PROXY",
                                                "HTTPS_PROXY",
                                                "all_proxy",
                                                "ALL_PROXY"};

// Helpers every page script starts with.
inline constexpr const char* PAGE_HELPERS = R"JS(
const text = (e) => (e?.textContent ?? "").trim();
const buttons = (root = document) => [...root.querySelectorAll("button")];
const button = (label, root = document) => buttons(root).find((b) => text(b) === label);
const testid = (id, root = document) => [...root.querySelectorAll(`[data-testid="${id}"]`)];
)JS";

class Program {
 public:
  using Clock = std::chrono::steady_clock;
  using Env = std::vector<std::pair<std::string, std::string>>;

  // `env` is applied after the unset list, so a test may still give one of those names.
  Program(const Env& env, const std::filesystem::path& stderr_path) {
    require_loopback_discovery(env, std::vector<std::string>(std::begin(E2E_UNSET_ENV), std::end(E2E_UNSET_ENV)));
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      FILE* err = std::fopen(stderr_path.c_str(), "w");
      if (err) dup2(fileno(err), 2);
      setpgid(0, 0);  // its own group: teardown reaches every process it started
      for (const char* name : E2E_UNSET_ENV) unsetenv(name);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      char* argv[] = {const_cast<char*>(PELMOR_E2E_PROGRAM), nullptr};
      execv(argv[0], argv);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    m_reader = std::thread([this] { read_loop(); });
  }

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ~Program() {
    if (m_pid > 0 && !m_exited) {
      kill(m_pid, SIGTERM);
      wait_exit(10s);
      // Its own group: the web processes it started go with it.
      if (!m_exited) kill(-m_pid, SIGKILL);
      wait_exit(10s);
    }
    close(m_in);
    if (m_reader.joinable()) m_reader.join();
    close(m_out);
  }

  Json request(Json req) {
    const int id = ++m_next;
    req["id"] = id;
    const std::string line = req.dump() + "\n";
    EXPECT_EQ(write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    Json reply;
    wait_line(
        [&](const Json& j) {
          if (j.value("id", -1) != id) return false;
          reply = j;
          return true;
        },
        E2E_DEADLINE);
    return reply;
  }

  // The value of a page function body (it may await); errors come back as {"err": …}.
  Json eval(const std::string& body) { return request({{"op", "eval"}, {"window", "main"}, {"js", body}}); }

  bool wait_load(const std::function<bool(const std::string&)>& uri_ok) {
    return wait_line(
        [&](const Json& j) {
          return j.value("event", "") == "load" && j.value("phase", "") == "finished" &&
                 j.value("window", "") == "main" && uri_ok(j.value("uri", ""));
        },
        E2E_DEADLINE);
  }

  bool wait_line(const std::function<bool(const Json&)>& pred, std::chrono::seconds timeout) {
    std::unique_lock lock(m_mutex);
    const auto until = Clock::now() + timeout;
    std::size_t seen = 0;
    for (;;) {
      for (; seen < m_lines.size(); ++seen)
        if (pred(m_lines[seen])) return true;
      if (m_eof) return false;
      if (m_cv.wait_until(lock, until) == std::cv_status::timeout) {
        for (; seen < m_lines.size(); ++seen)
          if (pred(m_lines[seen])) return true;
        return false;
      }
    }
  }

  std::optional<int> wait_exit(std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::unique_lock lock(m_mutex);
      m_cv.wait_for(lock, 50ms);  // woken by output too; bounded by the deadline
    }
    return std::nullopt;
  }

  // Runs `condition` (a page function body returning true when met) until it holds or the
  // deadline; on failure the page's text is kept in last_page_text.
  bool page_until(const std::string& condition, std::chrono::seconds limit = E2E_DEADLINE) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const Json r = eval(std::string(PAGE_HELPERS) + condition);
      if (r.value("ok", Json()) == Json(true)) return true;
      if (Clock::now() > until) {
        last_page_text = eval("return document.body ? document.body.innerText : null;").value("ok", Json());
        return false;
      }
      // Between polls: a page-side wait, not a sleep of ours.
      eval("await new Promise((r) => setTimeout(r, 100)); return null;");
    }
  }

  Json page(const std::string& body) {
    const Json r = eval(std::string(PAGE_HELPERS) + body);
    EXPECT_TRUE(r.contains("ok")) << r.dump() << " for " << body;
    return r.value("ok", Json());
  }

  // A command through the page's bridge: {"ok": answer} or {"err": text}.
  Json command(const std::string& name) {
    return page("try { return { ok: await window.__PELMOR_IPC__.invoke(" + Json(name).dump() +
                ") }; } catch (e) { return { err: String(e?.message ?? e) }; }");
  }

  // True when the build carries only the placeholder page (no front end compiled in).
  bool placeholder_page() {
    return eval("return !!document.querySelector('#state[data-shell]');").value("ok", Json()) == Json(true);
  }

  Json last_page_text;

 private:
  void read_loop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.rfind("AUTOMATION ", 0) != 0) continue;
        std::lock_guard lock(m_mutex);
        m_lines.push_back(Json::parse(line.substr(11), nullptr, false));
        m_cv.notify_all();
      }
    }
    std::lock_guard lock(m_mutex);
    m_eof = true;
    m_cv.notify_all();
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  int m_next = 0;
  bool m_exited = false;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Json> m_lines;
  bool m_eof = false;
};

inline std::string e2e_slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The end of the program's stderr, for a failed test's report.
inline void print_program_stderr(const std::filesystem::path& p) {
  std::string text = e2e_slurp(p);
  if (text.size() > 8000) text = text.substr(text.size() - 8000);
  std::cerr << "--- program stderr (end) ---\n" << text << "\n";
}

}  // namespace pelmor::test
