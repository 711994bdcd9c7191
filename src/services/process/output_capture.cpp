#include "services/process/output_capture.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/sys_call.hpp"
#include "base/thread_group.hpp"
#include "command/app_context.hpp"
#include "services/log/log_writer.hpp"

namespace pelmor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_BUFFER = 8192;

void print_capture_err(const std::string& line) { write_diagnostic_line(line); }

// Unbounded single-producer single-consumer queue of lines.
class LineQueue {
 public:
  // False once the consumer has ended.
  bool push(std::string line) {
    bool wake;
    {
      std::lock_guard lock(m_mutex);
      if (m_consumer_gone) return false;
      // The consumer only ever sleeps on an empty queue.
      wake = m_lines.empty();
      m_lines.push_back(std::move(line));
    }
    if (wake) m_cv.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_cv.notify_one();
  }
  // Takes every queued line, in order; false when the queue is empty and closed.
  bool pop_all(std::deque<std::string>& out) {
    out.clear();
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_lines.empty() || m_closed; });
    out.swap(m_lines);
    return !out.empty();
  }
  void consumer_gone() {
    std::lock_guard lock(m_mutex);
    m_consumer_gone = true;
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::string> m_lines;
  bool m_closed = false;
  bool m_consumer_gone = false;
};

// Runs on_finished once the last thread of a capture ends.
struct CaptureLife {
  std::atomic<int> threads{0};
  std::function<void()> on_finished;
  void thread_ended() {
    if (threads.fetch_sub(1) == 1 && on_finished) {
      try {
        on_finished();
      } catch (...) {
      }
    }
  }
};

bool stop_requested(const StopFlag& flag) { return flag && flag->load(); }

// A sink's loop: every line in order until the queue ends, or the first line taken after a stop.
template <class F>
void for_each_line(LineQueue& q, const StopFlag& stop, F&& handle) {
  std::deque<std::string> batch;
  while (q.pop_all(batch)) {
    for (const auto& line : batch) {
      if (stop_requested(stop)) {
        q.consumer_gone();
        return;
      }
      handle(line);
    }
  }
  q.consumer_gone();
}

// Reads to the end of the stream, or until the owner's stop is requested (the child may never
// close its end). Only EINTR/EAGAIN are retried: any other error ends the stream, so a descriptor
// that fails on every read cannot make the reader spin.
template <class OnBytes>
void read_stream(int fd, const StopWake& wake, OnBytes&& on_bytes) {
  char buf[READ_BUFFER];
  for (;;) {
    if (!wake.wait_readable(fd)) return;
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n > 0) {
      if (!on_bytes(std::string_view(buf, static_cast<std::size_t>(n)))) return;
      continue;
    }
    if (n == 0 || errno != EAGAIN) return;
  }
}

void emit_child_output(const std::shared_ptr<LineQueue>& q, const StopFlag& stop,
                       const std::optional<std::string>& prefix, AppContext& app, std::string event) {
  for_each_line(*q, stop, [&](const std::string& line) {
    try {
      app.emit(event, Json(capture_message(prefix, line)));
    } catch (const std::exception& e) {
      print_capture_err(fmt::format("Failed to emit log to frontend: {}", e.what()));
    }
  });
}

void echo_child_output(const std::shared_ptr<LineQueue>& q, const StopFlag& stop,
                       const std::optional<std::string>& prefix, bool to_stderr) {
  for_each_line(*q, stop, [&](const std::string& line) {
    write_console_line(to_stderr ? stderr : stdout, capture_message(prefix, line));
  });
}

void write_child_output_log(const std::shared_ptr<LineQueue>& q, const StopFlag& stop,
                            const std::optional<std::string>& prefix, std::shared_ptr<HeldLogFile> file) {
  for_each_line(*q, stop, [&](const std::string& line) { file->write_line(prefix, line); });
}

void start_capture(UniqueFd pipe, AppContext& app, StopFlag stop, const std::optional<std::string>& prefix,
                   std::optional<std::string> event, std::optional<fs::path> log_path, bool console_echo,
                   bool stderr_echo, CaptureHooks hooks) {
  auto life = std::make_shared<CaptureLife>();
  life->on_finished = std::move(hooks.on_finished);
  if (!pipe) {
    if (life->on_finished) life->on_finished();
    return;
  }
  struct Sink {
    std::shared_ptr<LineQueue> queue;
    std::function<void()> body;
  };
  std::vector<Sink> sinks;
  if (event) {
    auto q = std::make_shared<LineQueue>();
    sinks.push_back({q, [q, stop, prefix, &app, ev = *event] { emit_child_output(q, stop, prefix, app, ev); }});
  }
  if (log_path) {
    auto q = std::make_shared<LineQueue>();
    // The file and its folders exist from the start, even if the child never writes.
    auto file = std::make_shared<HeldLogFile>(*log_path);
    file->open_now();
    sinks.push_back({q, [q, stop, prefix, file] { write_child_output_log(q, stop, prefix, file); }});
  }
  if (console_echo) {
    auto q = std::make_shared<LineQueue>();
    sinks.push_back({q, [q, stop, prefix, stderr_echo] { echo_child_output(q, stop, prefix, stderr_echo); }});
  }

  std::vector<std::shared_ptr<LineQueue>> queues;
  queues.reserve(sinks.size());
  for (auto& s : sinks) queues.push_back(s.queue);
  life->threads = static_cast<int>(1 + sinks.size());

  auto reader = [fd = std::make_shared<UniqueFd>(std::move(pipe)), stop, queues, life](const std::stop_token& st) {
    try {
      const StopWake wake(st);
      LineSplitter splitter;
      bool halt = false;
      auto deliver = [&](std::string line) {
        if (halt) return;
        if (stop_requested(stop)) {
          halt = true;
          return;
        }
        // One copy per sink; the last one takes the line itself.
        for (std::size_t i = 0; i + 1 < queues.size(); ++i) queues[i]->push(line);
        if (!queues.empty()) queues.back()->push(std::move(line));
      };
      read_stream(fd->get(), wake, [&](std::string_view bytes) {
        splitter.feed(bytes, deliver);
        return !halt;
      });
      if (!halt && !st.stop_requested()) splitter.finish(deliver);
    } catch (const std::exception& e) {
      print_capture_err(fmt::format("Child output reader failed: {}", e.what()));
    }
    fd->reset();
    for (const auto& q : queues) q->close();
    life->thread_ended();
  };

  // Sinks drain what the reader queued and end when it closes their queue, so they need no stop token.
  auto launch = [&](std::function<void()> body) {
    try {
      return app.threads().start([body = std::move(body)](const std::stop_token&) {
        try {
          body();
        } catch (const std::exception& e) {
          print_capture_err(fmt::format("Child output sink failed: {}", e.what()));
        }
      });
    } catch (const std::system_error& e) {
      print_capture_err(fmt::format("Failed to start child output thread: {}", e.what()));
      return false;
    }
  };

  // The reader starts first; lines read before a sink runs wait in its queue. Refused once the
  // application shuts down: the pipe is closed and nothing is started.
  try {
    if (!app.threads().start(reader)) return;
  } catch (const std::system_error& e) {
    print_capture_err(fmt::format("Failed to start child output thread: {}", e.what()));
    return;
  }
  for (auto& s : sinks) {
    auto q = s.queue;
    if (!launch([body = std::move(s.body), life] {
          body();
          life->thread_ended();
        })) {
      // Without its thread the queue must not grow for ever.
      q->consumer_gone();
      life->thread_ended();
    }
  }
}

}  // namespace

std::string capture_message(const std::optional<std::string>& prefix, std::string_view line) {
  if (!prefix) return std::string(line);
  return fmt::format("[{}] {}", *prefix, line);
}

void pipe_child_stdout(UniqueFd pipe, AppContext& app, StopFlag stop_flag, const std::optional<std::string>& prefix,
                       std::optional<std::string> event, std::optional<fs::path> log_path, bool console_echo,
                       bool stderr_echo, CaptureHooks hooks) {
  start_capture(std::move(pipe), app, std::move(stop_flag), prefix, std::move(event), std::move(log_path), console_echo,
                stderr_echo, std::move(hooks));
}

void pipe_child_stderr(UniqueFd pipe, AppContext& app, StopFlag stop_flag, const std::optional<std::string>& prefix,
                       std::optional<std::string> event, std::optional<fs::path> log_path, bool console_echo,
                       bool stderr_echo, CaptureHooks hooks) {
  start_capture(std::move(pipe), app, std::move(stop_flag), prefix, std::move(event), std::move(log_path), console_echo,
                stderr_echo, std::move(hooks));
}

void spawn_line_reader(ThreadGroup& threads, UniqueFd pipe, StopFlag stop_flag,
                       std::function<void(std::string line)> on_line, std::function<void()> on_end) {
  auto body = [fd = std::make_shared<UniqueFd>(std::move(pipe)), stop = std::move(stop_flag),
               on_line = std::move(on_line), on_end = std::move(on_end)](const std::stop_token& st) {
    try {
      if (*fd) {
        const StopWake wake(st);
        LineSplitter splitter;
        bool halt = false;
        auto deliver = [&](std::string line) {
          if (halt) return;
          if (stop_requested(stop)) {
            halt = true;
            return;
          }
          if (on_line) on_line(std::move(line));
        };
        read_stream(fd->get(), wake, [&](std::string_view bytes) {
          splitter.feed(bytes, deliver);
          return !halt;
        });
        if (!halt && !st.stop_requested()) splitter.finish(deliver);
      }
    } catch (const std::exception& e) {
      print_capture_err(fmt::format("Child output reader failed: {}", e.what()));
    }
    fd->reset();
    if (on_end) {
      try {
        on_end();
      } catch (...) {
      }
    }
  };
  try {
    (void)threads.start(std::move(body));
  } catch (const std::system_error& e) {
    print_capture_err(fmt::format("Failed to start child output thread: {}", e.what()));
  }
}

}  // namespace pelmor
