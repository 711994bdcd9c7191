#pragma once
// pelmor-dispatch as a child of a benchmark, its input and output on pipes, ready for calls: the
// start-up lines (mode, database) are read past the first answer. With `body`, a forked copy of the
// benchmark runs that function instead (a reference that speaks the same lines).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/wait.h>

#include "base/fs_util.hpp"

namespace bench {

// What a reference child does with its input: one read of what is there, `answer(line, out)` for
// each whole line in it, what they appended to `out` in one write; until end of input. A line cut by
// the read waits for the rest.
template <class Answer>
void answer_input_lines(Answer answer) {
  std::string buf, out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1)
      answer(std::string_view(buf).substr(at, nl - at), out);
    buf.erase(0, at);
    if (!out.empty() && pelmor::write_all(STDOUT_FILENO, out)) return;
    out.clear();
  }
}

inline const char* dispatch_path() {
  const char* p = std::getenv("PELMOR_BENCH_DISPATCH");
  return p && *p ? p : PELMOR_DISPATCH_PATH;
}

class DispatchChild {
 public:
  explicit DispatchChild(const char* program = dispatch_path(), void (*body)() = nullptr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      // A forked copy keeps every descriptor: its own input's write end must go, or it never sees the end.
      ::close(in[1]);
      ::close(out[0]);
      if (body) {
        body();
        ::_exit(0);
      }
      ::execl(program, program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
    send("{\"id\":0,\"cmd\":\"get_pi_username\"}\n");
    while (read_line().rfind("{\"id\":0", 0) != 0) {
    }
  }
  DispatchChild(const DispatchChild&) = delete;
  DispatchChild& operator=(const DispatchChild&) = delete;
  ~DispatchChild() {
    ::close(m_in);
    char buf[4096];
    while (::read(m_out, buf, sizeof buf) > 0) {
    }
    ::close(m_out);
    int st = 0;
    ::waitpid(m_pid, &st, 0);
  }

  void send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string read_line() {
    for (;;) {
      if (auto nl = m_buf.find('\n', m_pos); nl != std::string::npos) {
        std::string line = m_buf.substr(m_pos, nl - m_pos);
        m_pos = nl + 1;
        if (m_pos > 65536) {
          m_buf.erase(0, m_pos);
          m_pos = 0;
        }
        return line;
      }
      char buf[65536];
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("pelmor-dispatch ended");
      m_buf.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_buf;
  std::size_t m_pos = 0;
};

}  // namespace bench
