#pragma once
// The window program as a child of a test: requests on its stdin, "AUTOMATION {…}" notices on its
// stdout (every other line kept as a plain line), its stderr in a file. It runs in a process group of
// its own, so teardown reaches the web processes it started. The window tests and the end-to-end
// tests both drive it through this one class.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace pelmor::test {

class WindowProgram {
 public:
  using Clock = std::chrono::steady_clock;
  using Env = std::vector<std::pair<std::string, std::string>>;
  using Line = nlohmann::ordered_json;

  static constexpr std::chrono::seconds DEADLINE{30};

  struct Start {
    std::string program;
    std::vector<std::string> args;
    // Taken out of the inherited environment first; `env` is set after, in order.
    std::vector<std::string> unset;
    Env env;
    std::filesystem::path stderr_path;
  };

  // Refuses (std::logic_error, before anything starts) a start whose discovery would leave 127.0.0.0/8.
  explicit WindowProgram(Start start);
  // Asks it to end (SIGTERM), then ends its group (SIGKILL) if it is still there after 10 s.
  ~WindowProgram();
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  // Sends one request (an "id" is added) and does not wait for its answer (a close may never give one).
  void send(Line req);
  // Sends it a signal (SIGINT, a second SIGTERM) and returns at once.
  void send_signal(int sig);
  // Sends one request (an "id" is added) and waits for the notice that answers it; null on timeout.
  Line request(Line req, std::chrono::seconds timeout = DEADLINE);
  // The answer of a page function body (it may await) run in `window`: {"ok": value} or {"err": text}.
  Line eval_reply(const std::string& body, const std::string& window = "main");

  // Waits for a finished load of `window` whose address satisfies `uri_ok`; earlier notices count.
  bool wait_load(const std::string& window, const std::function<bool(const std::string&)>& uri_ok,
                 std::chrono::seconds timeout = DEADLINE);
  // Waits for a notice (from the first one on) that satisfies `pred`; false at the deadline or its end.
  bool wait_line(const std::function<bool(const Line&)>& pred, std::chrono::seconds timeout);
  // Its exit code (-1 for a signal), nullopt while it still runs at the deadline; once it has
  // exited, the same code at once.
  std::optional<int> wait_exit(std::chrono::seconds timeout);

  // Its pid while it runs (its memory can be read under /proc).
  pid_t pid() const { return m_pid; }

  std::vector<std::string> plain_lines();
  std::vector<std::string> stderr_lines() const;
  const std::filesystem::path& stderr_path() const { return m_stderr; }

 private:
  void read_loop();

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  int m_next = 0;
  std::optional<int> m_exit_code;  // set once reaped
  std::filesystem::path m_stderr;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Line> m_lines;
  std::vector<std::string> m_plain;
  bool m_eof = false;
};

}  // namespace pelmor::test
