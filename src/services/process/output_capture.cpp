#include "services/process/output_capture.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "base/thread_group.hpp"
#include "command/app_context.hpp"
#include "services/log/log_writer.hpp"

namespace pelmor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_BUFFER = 8192;

void print_capture_err(const std::string& line) { write_diagnostic_line(line); }

// The lines of one read: shared by every sink, so a line is copied once, not once per sink.
using LineBatch = std::shared_ptr<const std::vector<std::string>>;

// Unbounded single-producer single-consumer queue of line batches; a sink is woken once per batch
// at most, and only when it sleeps on an empty queue.
class BatchQueue {
 public:
  // False once the consumer has ended.
  bool push(LineBatch batch) {
    bool wake;
    {
      std::lock_guard lock(m_mutex);
      if (m_consumer_gone) return false;
      wake = m_batches.empty();
      m_batches.push_back(std::move(batch));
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
  // Takes every queued batch, in order; false when the queue is empty and closed.
  bool pop_all(std::deque<LineBatch>& out) {
    out.clear();
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_batches.empty() || m_closed; });
    out.swap(m_batches);
    return !out.empty();
  }
  void consumer_gone() {
    std::lock_guard lock(m_mutex);
    m_consumer_gone = true;
    m_batches.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<LineBatch> m_batches;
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

// A sink's loop: every batch in order until the queue ends, or the first batch taken after a stop.
template <class F>
void for_each_batch(BatchQueue& q, const StopFlag& stop, F&& handle) {
  std::deque<LineBatch> taken;
  while (q.pop_all(taken)) {
    for (const auto& batch : taken) {
      if (stop_requested(stop)) {
        q.consumer_gone();
        return;
      }
      handle(std::span<const std::string>(*batch));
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

// The one reader loop: the valid lines of each read go to `on_lines` together, in order (the last
// piece without LF at the end of the stream too). A line found with the stop flag set ends the
// stream (the lines before it still go on), as does `on_lines` returning false or the owner's stop.
template <class OnLines>
void read_lines(int fd, const std::stop_token& st, const StopFlag& stop, OnLines&& on_lines) {
  const StopWake wake(st);
  LineSplitter splitter;
  std::vector<std::string> lines;
  bool halt = false;
  auto collect = [&](std::string line) {
    if (halt) return;
    if (stop_requested(stop)) {
      halt = true;
      return;
    }
    lines.push_back(std::move(line));
  };
  auto hand_on = [&] {
    if (!lines.empty() && !on_lines(lines)) halt = true;
    lines.clear();
  };
  read_stream(fd, wake, [&](std::string_view bytes) {
    splitter.feed(bytes, collect);
    hand_on();
    return !halt;
  });
  if (!halt && !st.stop_requested()) {
    splitter.finish(collect);
    hand_on();
  }
}

void emit_child_output(const std::shared_ptr<BatchQueue>& q, const StopFlag& stop,
                       const std::optional<std::string>& prefix, AppContext& app, std::string event) {
  std::vector<std::string> messages;
  for_each_batch(*q, stop, [&](std::span<const std::string> lines) {
    try {
      if (!prefix) {
        app.send_lines(events::Route<std::string>(event), lines);
        return;
      }
      messages.clear();
      for (const auto& line : lines) messages.push_back(capture_message(prefix, line));
      app.send_lines(events::Route<std::string>(event), messages);
    } catch (const std::exception& e) {
      print_capture_err(fmt::format("Failed to emit log to frontend: {}", e.what()));
    }
  });
}

void echo_child_output(const std::shared_ptr<BatchQueue>& q, const StopFlag& stop,
                       const std::optional<std::string>& prefix, bool to_stderr) {
  std::FILE* stream = to_stderr ? stderr : stdout;
  const std::string lead = escape_controls(prefix ? capture_message(prefix, "") : std::string());
  std::string text;
  for_each_batch(*q, stop, [&](std::span<const std::string> lines) {
    // Each line as write_console_line writes it (escaped, one line), the batch in one write.
    try {
      text.clear();
      for (const auto& line : lines) {
        text += lead;
        append_escaped_controls(text, line);
        text += '\n';
      }
      std::fwrite(text.data(), 1, text.size(), stream);
      std::fflush(stream);
    } catch (const std::exception&) {
      for (const auto& line : lines) write_console_line(stream, capture_message(prefix, line));
    }
  });
}

void write_child_output_log(const std::shared_ptr<BatchQueue>& q, const StopFlag& stop,
                            const std::optional<std::string>& prefix, std::shared_ptr<HeldLogFile> file) {
  for_each_batch(*q, stop, [&](std::span<const std::string> lines) { file->write_lines(prefix, lines); });
}

void start_capture(UniqueFd pipe, AppContext& app, const StopFlag& stop, const std::optional<std::string>& prefix,
                   std::optional<std::string> event, std::optional<fs::path> log_path, bool console_echo,
                   bool stderr_echo, CaptureHooks hooks) {
  auto life = std::make_shared<CaptureLife>();
  life->on_finished = std::move(hooks.on_finished);
  if (!pipe) {
    if (life->on_finished) life->on_finished();
    return;
  }
  struct Sink {
    std::shared_ptr<BatchQueue> queue;
    std::function<void()> body;
  };
  std::vector<Sink> sinks;
  if (event) {
    auto q = std::make_shared<BatchQueue>();
    sinks.push_back({q, [q, stop, prefix, &app, ev = *event] { emit_child_output(q, stop, prefix, app, ev); }});
  }
  if (log_path) {
    auto q = std::make_shared<BatchQueue>();
    // The file and its folders exist from the start, even if the child never writes. Its lines carry
    // the text as the event does.
    auto file = std::make_shared<HeldLogFile>(*log_path, HeldLineText::AsIs);
    file->open_now();
    sinks.push_back({q, [q, stop, prefix, file] { write_child_output_log(q, stop, prefix, file); }});
  }
  if (console_echo) {
    auto q = std::make_shared<BatchQueue>();
    sinks.push_back({q, [q, stop, prefix, stderr_echo] { echo_child_output(q, stop, prefix, stderr_echo); }});
  }

  std::vector<std::shared_ptr<BatchQueue>> queues;
  queues.reserve(sinks.size());
  for (auto& s : sinks) queues.push_back(s.queue);
  life->threads = static_cast<int>(1 + sinks.size());

  auto reader = [fd = std::make_shared<UniqueFd>(std::move(pipe)), stop, queues, life](const std::stop_token& st) {
    try {
      read_lines(fd->get(), st, stop, [&](std::vector<std::string>& lines) {
        if (queues.empty()) return true;
        auto batch = std::make_shared<const std::vector<std::string>>(std::move(lines));
        for (const auto& q : queues) q->push(batch);
        return true;
      });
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

void pipe_child_stdout(UniqueFd pipe, AppContext& app, const StopFlag& stop_flag,
                       const std::optional<std::string>& prefix, std::optional<std::string> event,
                       std::optional<fs::path> log_path, bool console_echo, bool stderr_echo, CaptureHooks hooks) {
  start_capture(std::move(pipe), app, stop_flag, prefix, std::move(event), std::move(log_path), console_echo,
                stderr_echo, std::move(hooks));
}

void pipe_child_stderr(UniqueFd pipe, AppContext& app, const StopFlag& stop_flag,
                       const std::optional<std::string>& prefix, std::optional<std::string> event,
                       std::optional<fs::path> log_path, bool console_echo, bool stderr_echo, CaptureHooks hooks) {
  start_capture(std::move(pipe), app, stop_flag, prefix, std::move(event), std::move(log_path), console_echo,
                stderr_echo, std::move(hooks));
}

void spawn_line_reader(ThreadGroup& threads, UniqueFd pipe, StopFlag stop_flag,
                       std::function<void(std::string line)> on_line, std::function<void()> on_end) {
  auto body = [fd = std::make_shared<UniqueFd>(std::move(pipe)), stop = std::move(stop_flag),
               on_line = std::move(on_line), on_end = std::move(on_end)](const std::stop_token& st) {
    try {
      if (*fd) {
        read_lines(fd->get(), st, stop, [&](std::vector<std::string>& lines) {
          for (auto& line : lines) {
            // Looked at before every line: a line's own handler may set the flag.
            if (stop_requested(stop)) return false;
            if (on_line) on_line(std::move(line));
          }
          return true;
        });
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
