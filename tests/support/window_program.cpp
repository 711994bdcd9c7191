#include "support/window_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/line_reader.hpp"
#include "support/network_guard.hpp"

namespace pelmor::test {

using namespace std::chrono_literals;

namespace {

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment without `unset`, then each of `env` in order (a later one replaces an
// earlier one of the same name).
std::vector<std::string> child_environment(const std::vector<std::string>& unset, const WindowProgram::Env& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (std::find(unset.begin(), unset.end(), name_of(entry)) == unset.end()) out.emplace_back(entry);
  }
  for (const auto& [k, v] : env) {
    std::erase_if(out, [&](const std::string& entry) { return name_of(entry) == k; });
    out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace

WindowProgram::WindowProgram(Start start) : m_stderr(std::move(start.stderr_path)) {
  std::vector<std::string> environment = child_environment(start.unset, start.env);
  require_loopback_discovery(environment);
  point_services_at_loopback(environment);
  // Everything the child needs is made before the fork: between fork and exec it only calls what is
  // safe in a copy of a threaded process.
  std::vector<char*> argv{start.program.data()};
  for (auto& a : start.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  m_pid = fork();
  if (m_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int err = open(m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0) dup2(err, 2);
    setpgid(0, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Also from this side, so the group exists before any teardown signals it.
  if (m_pid > 0) setpgid(m_pid, m_pid);
  close(in[0]);
  close(out[1]);
  m_in = in[1];
  m_out = out[0];
  m_reader = std::thread([this] { read_loop(); });
}

WindowProgram::~WindowProgram() {
  if (m_pid > 0 && !m_exit_code) {
    kill(m_pid, SIGTERM);
    wait_exit(10s);
    // Its own group: the web processes it started go with it.
    if (!m_exit_code) {
      kill(-m_pid, SIGKILL);
      wait_exit(10s);
    }
  }
  close(m_in);
  if (m_reader.joinable()) m_reader.join();
  close(m_out);
}

void WindowProgram::send(Line req) {
  req["id"] = ++m_next;
  const std::string line = req.dump() + "\n";
  EXPECT_EQ(write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void WindowProgram::send_signal(int sig) {
  if (m_pid > 0 && !m_exit_code) ::kill(m_pid, sig);
}

WindowProgram::Line WindowProgram::request(Line req, std::chrono::seconds timeout) {
  const int id = ++m_next;
  req["id"] = id;
  const std::string line = req.dump() + "\n";
  EXPECT_EQ(write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  Line reply;
  wait_line(
      [&](const Line& j) {
        if (j.value("id", -1) != id) return false;
        reply = j;
        return true;
      },
      timeout);
  return reply;
}

WindowProgram::Line WindowProgram::eval_reply(const std::string& body, const std::string& window) {
  return request({{"op", "eval"}, {"window", window}, {"js", body}});
}

bool WindowProgram::wait_load(const std::string& window, const std::function<bool(const std::string&)>& uri_ok,
                              std::chrono::seconds timeout) {
  return wait_line(
      [&](const Line& j) {
        return j.value("event", "") == "load" && j.value("phase", "") == "finished" &&
               j.value("window", "") == window && uri_ok(j.value("uri", ""));
      },
      timeout);
}

bool WindowProgram::wait_line(const std::function<bool(const Line&)>& pred, std::chrono::seconds timeout) {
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

std::optional<int> WindowProgram::wait_exit(std::chrono::seconds timeout) {
  // Once reaped, the pid is no child of ours any more: the code kept is the answer.
  if (m_exit_code) return m_exit_code;
  const auto until = Clock::now() + timeout;
  // Asked once even with no time to wait: a zero timeout asks whether it has ended by now.
  for (;;) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return m_exit_code;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, 50ms);  // woken by output too; bounded by the deadline
  }
}

std::vector<std::string> WindowProgram::plain_lines() {
  std::lock_guard lock(m_mutex);
  return m_plain;
}

std::vector<std::string> WindowProgram::stderr_lines() const {
  std::vector<std::string> out;
  std::ifstream in(m_stderr);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void WindowProgram::read_loop() {
  read_lines_until_end(m_out, [this](std::string line) {
    std::lock_guard lock(m_mutex);
    if (line.rfind("AUTOMATION ", 0) == 0)
      m_lines.push_back(Line::parse(line.substr(11), nullptr, false));
    else
      m_plain.push_back(std::move(line));
    m_cv.notify_all();
  });
  std::lock_guard lock(m_mutex);
  m_eof = true;
  m_cv.notify_all();
}

}  // namespace pelmor::test
