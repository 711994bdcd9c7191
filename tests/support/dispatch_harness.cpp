/*
 * Starts the dispatch program with three pipes, feeds it the input lines and gathers its output
 * until both output pipes end or the deadline passes. One poll loop does the writing and the
 * reading, so neither side can block the other on a full pipe. The loop also tracks which waited
 * calls are still unanswered, since that decides when the input may be closed. Afterwards the
 * gathered stdout is split into lines, which the result's lookups search.
 */
#include "support/dispatch_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

#include "support/network_guard.hpp"
#include "support/spawn.hpp"

extern char** environ;

namespace pelmor::test {

nlohmann::json HarnessResult::answer(int id) const {
  for (const auto& l : lines) {
    // An event line that carries an id does not count; with a repeated id the first answer wins.
    if (l.is_object() && l.contains("id") && l["id"] == id && (l.contains("ok") || l.contains("err"))) return l;
  }
  return nullptr;
}

std::vector<nlohmann::json> HarnessResult::events(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const auto& l : lines) {
    if (l.is_object() && l.value("event", "") == name) out.push_back(l["payload"]);
  }
  return out;
}

namespace {

// The ids of the waited calls among the lines, each as often as it is sent.
std::vector<nlohmann::json> waited_ids(const std::vector<std::string>& input_lines) {
  std::vector<nlohmann::json> ids;
  for (const auto& l : input_lines) {
    const auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object() || !j.contains("id") || !j.contains("cmd") || !j.at("cmd").is_string()) continue;
    // Only a boolean true exempts a call: "async":1 is still waited for.
    if (const auto a = j.find("async"); a != j.end() && a->is_boolean() && a->get<bool>()) continue;
    ids.push_back(j["id"]);
  }
  return ids;
}

// Takes the id of every answer among the complete lines of `out` from `from` on off `waiting`.
void strike_answered(const std::string& out, std::size_t& from, std::vector<nlohmann::json>& waiting) {
  // `from` stops after the last newline, so a half-received line is scanned again once complete.
  // With a 15-character line, its newline and a fragment, `from` moves from 0 to 16.
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    const auto j = nlohmann::json::parse(out.substr(from, nl - from), nullptr, false);
    if (!j.is_object() || !j.contains("id") || !(j.contains("ok") || j.contains("err"))) continue;
    // One answer strikes one entry, so an id sent twice needs two answers.
    if (const auto it = std::find(waiting.begin(), waiting.end(), j["id"]); it != waiting.end()) waiting.erase(it);
  }
}

}  // namespace

HarnessResult run_dispatch(const std::vector<std::string>& input_lines, const HarnessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // An inherited entry gives way to its override, so the name does not appear twice.
    bool drop = options.env.count(key) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == key;
    if (!drop) env_store.push_back(kv);
  }
  for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  require_loopback_discovery(env_store);

  std::vector<std::string> arg_store{options.program.empty() ? std::string(PELMOR_DISPATCH_PATH) : options.program};
  arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
  const pid_t pid = spawn_program(arg_store, env_store, in_pipe[0], out_pipe[1], err_pipe[1]);
  // The child's ends must be closed here: while this process held a write end, reading the output
  // would never reach its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  std::string input;
  for (const auto& l : input_lines) input += l + "\n";
  // Writing to a child that has gone then fails with EPIPE instead of ending the test program. The
  // setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  // A full pipe must not block the write, or the child could be stuck on its own full stdout
  // meanwhile.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  std::string out_text, err_text;
  std::vector<nlohmann::json> waiting = waited_ids(input_lines);
  std::size_t scanned = 0;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true, in_open = true;
  while (out_open || err_open) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    strike_answered(out_text, scanned, waiting);
    // Everything written and every waited call answered (or the program gone): the input ends.
    if (in_open && written >= input.size() && (waiting.empty() || !out_open)) {
      close(in_pipe[1]);
      in_open = false;
    }
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_open && written < input.size()) fds.push_back({in_pipe[1], POLLOUT, 0});
    // The 200 ms limit brings a silent child back to the deadline check.
    poll(fds.data(), fds.size(), 200);
    for (auto& p : fds) {
      if (p.fd == in_pipe[1] && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // The child takes no more input; counting the rest as written stops further attempts.
        if (n < 0 && errno != EAGAIN) written = input.size();
      } else if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          if (p.fd == out_pipe[0])
            out_open = false;
          else
            err_open = false;
        } else {
          (p.fd == out_pipe[0] ? out_text : err_text).append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  if (in_open) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  HarnessResult r;
  // Death by signal gives a negative number: the SIGKILL at the deadline shows as -9.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.stderr_text = err_text;
  std::istringstream ss(out_text);
  std::string line;
  // A last line without a newline is kept too, unlike in strike_answered().
  while (std::getline(ss, line)) {
    r.raw_stdout.push_back(line);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) r.lines.push_back(std::move(j));
  }
  return r;
}

}  // namespace pelmor::test
