#include "services/runs/child_io.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.hpp"
#include "base/sys_call.hpp"

namespace pelmor::runs {

std::optional<RunEvent> RunEventChannel::next(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  // Waiting registers with the stop token; a queued event needs no wait.
  if (m_queue.empty()) m_cv.wait(lock, std::move(stop), [&] { return !m_queue.empty() || m_ended; });
  if (m_queue.empty()) return std::nullopt;
  RunEvent e = std::move(m_queue[m_head++]);
  if (m_head == m_queue.size()) {
    m_queue.clear();
    m_head = 0;
  } else if (m_head >= 256 && m_head * 2 >= m_queue.size()) {
    // A reader one event at a time may never see the queue empty: the taken slots go before they
    // outnumber the queued ones.
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(m_head));
    m_head = 0;
  }
  // A producer only waits on a full queue: it is woken once half the room is free, not for every
  // slot, and end() is woken when the queue is empty.
  if (m_queue.empty() || queued() == m_capacity / 2) m_cv.notify_all();
  return e;
}

std::vector<RunEvent> RunEventChannel::next_batch(std::stop_token stop) {
  std::vector<RunEvent> out;
  next_batch(out, std::move(stop));
  return out;
}

bool RunEventChannel::next_batch(std::vector<RunEvent>& out, std::stop_token stop) {
  out.clear();
  std::unique_lock lock(m_mutex);
  if (m_queue.empty()) m_cv.wait(lock, std::move(stop), [&] { return !m_queue.empty() || m_ended; });
  if (m_queue.empty()) return false;
  take_all(out);
  // All the room is free: the producer (or end()) may go on.
  m_cv.notify_all();
  return true;
}

std::vector<RunEvent> RunEventChannel::next_batch_until(std::chrono::steady_clock::time_point deadline,
                                                        std::stop_token stop) {
  std::vector<RunEvent> out;
  std::unique_lock lock(m_mutex);
  if (m_queue.empty()) m_cv.wait_until(lock, std::move(stop), deadline, [&] { return !m_queue.empty() || m_ended; });
  if (m_queue.empty()) return out;
  take_all(out);
  m_cv.notify_all();
  return out;
}

void RunEventChannel::take_all(std::vector<RunEvent>& out) {
  out.clear();
  if (m_head == 0) {
    out.swap(m_queue);
  } else {
    out.reserve(queued());
    for (std::size_t i = m_head; i < m_queue.size(); ++i) out.push_back(std::move(m_queue[i]));
  }
  m_queue.clear();
  m_head = 0;
}

bool RunEventChannel::has_queued() {
  std::lock_guard lock(m_mutex);
  return !m_queue.empty();
}

bool RunEventChannel::ended() {
  std::lock_guard lock(m_mutex);
  return m_ended && m_queue.empty();
}

void RunEventChannel::close_receiver() {
  std::lock_guard lock(m_mutex);
  m_receiver_gone = true;
  m_queue.clear();
  m_head = 0;
  m_cv.notify_all();
}

bool RunEventChannel::push(RunEvent e) {
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [&] { return queued() < m_capacity || m_receiver_gone || m_ended; });
  if (m_receiver_gone || m_ended) return false;
  m_queue.push_back(std::move(e));
  if (queued() == 1) m_cv.notify_all();
  return true;
}

bool RunEventChannel::push_lines(RunEvent::Kind kind, std::vector<std::string>& lines) {
  std::size_t done = 0;
  while (done < lines.size()) {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return queued() < m_capacity || m_receiver_gone || m_ended; });
    if (m_receiver_gone || m_ended) return false;
    const bool was_empty = m_queue.empty();
    const std::size_t room = std::min(m_capacity - queued(), lines.size() - done);
    for (std::size_t i = 0; i < room; ++i) m_queue.push_back(RunEvent{kind, std::move(lines[done + i]), {}, {}});
    done += room;
    if (was_empty) m_cv.notify_all();
  }
  return true;
}

void RunEventChannel::end() {
  std::unique_lock lock(m_mutex);
  // The events still queued are delivered first (or dropped when nobody reads).
  m_cv.wait(lock, [&] { return m_queue.empty() || m_receiver_gone; });
  m_ended = true;
  m_cv.notify_all();
}

bool pause_for(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

namespace {

struct Readers {
  std::mutex mutex;
  std::condition_variable_any cv;
  int open = 2;
};

struct Exit {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<ExitStatus> status;
};

// How long a reader waits in poll() before it looks at its stop token again.
constexpr int STOP_CHECK_MS = 100;

void read_stream(UniqueFd fd, RunEvent::Kind kind, const std::shared_ptr<RunEventChannel>& ch,
                 const std::shared_ptr<Readers>& rd, const std::stop_token& stop) {
  std::string partial;
  bool delivering = true;
  // A block of output at a time; its lines travel to the monitor together.
  std::vector<char> buf(65536);
  std::vector<std::string> lines;
  if (fd) {
    while (!stop.stop_requested()) {
      pollfd p{fd.get(), POLLIN, 0};
      const int ready = retry_on_eintr([&] { return ::poll(&p, 1, STOP_CHECK_MS); });
      if (ready == 0) continue;
      ssize_t r = -1;
      // No lock is held here (the analyser takes the stop token's own for one).
      if (ready > 0)
        r = retry_on_eintr([&] {
          return ::read(fd.get(), buf.data(), buf.size());
        });  // NOLINT(clang-analyzer-unix.BlockInCriticalSection)
      if (r < 0) {
        if (errno == EAGAIN) continue;
        if (delivering) delivering = ch->push(RunEvent{RunEvent::Kind::Error, os_error_text(errno), {}, {}});
        break;
      }
      if (r == 0) break;
      std::string_view chunk(buf.data(), static_cast<std::size_t>(r));
      while (!chunk.empty()) {
        const auto lf = chunk.find('\n');
        if (lf == std::string_view::npos) {
          partial.append(chunk);
          break;
        }
        partial.append(chunk.substr(0, lf));
        chunk.remove_prefix(lf + 1);
        lines.push_back(std::move(partial));
        partial.clear();
      }
      if (delivering && !lines.empty()) delivering = ch->push_lines(kind, lines);
      lines.clear();
    }
    if (!partial.empty() && delivering) (void)ch->push(RunEvent{kind, std::move(partial), {}, {}});
  }
  std::lock_guard lock(rd->mutex);
  --rd->open;
  rd->cv.notify_all();
}

// The termination waits for the end of both streams, bounded once the child itself has ended.
void report_termination(const std::shared_ptr<Exit>& ex, const std::shared_ptr<RunEventChannel>& ch,
                        const std::shared_ptr<Readers>& rd, std::chrono::milliseconds drain_grace,
                        const std::stop_token& stop) {
  ExitStatus st;
  {
    std::unique_lock lock(ex->mutex);
    if (!ex->cv.wait(lock, stop, [&] { return ex->status.has_value(); })) return;
    st = *ex->status;
  }
  {
    std::unique_lock lock(rd->mutex);
    rd->cv.wait_for(lock, stop, drain_grace, [&] { return rd->open == 0; });
  }
  ch->push(RunEvent{RunEvent::Kind::Terminated, {}, st.code, st.signal});
  ch->end();
}

}  // namespace

Result<RunChild> spawn_run_child(ThreadGroup& threads, const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd, const Environment& env,
                                 std::chrono::milliseconds drain_grace) {
  if (threads.stopping()) return std::unexpected(std::string(SHUTTING_DOWN));
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.cwd = std::filesystem::path(cwd);
  o.env = env;
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  o.guard_tree = true;
  auto spawned = spawn_process(o);
  if (!spawned) return std::unexpected(spawned.error());
  auto child = std::make_shared<ChildProcess>(std::move(*spawned));
  auto ch = std::make_shared<RunEventChannel>();
  auto rd = std::make_shared<Readers>();
  auto ex = std::make_shared<Exit>();
  child->on_exit([ex](const ExitStatus& s) {
    std::lock_guard lock(ex->mutex);
    ex->status = s;
    ex->cv.notify_all();
  });
  auto reader = [ch, rd](UniqueFd fd, RunEvent::Kind kind) {
    // std::function needs a copyable body: the descriptor travels in a shared holder.
    auto held = std::make_shared<UniqueFd>(std::move(fd));
    return [held, kind, ch, rd](const std::stop_token& st) { read_stream(std::move(*held), kind, ch, rd, st); };
  };
  bool started = false;
  try {
    started = threads.start(reader(child->take_stdout(), RunEvent::Kind::Stdout)) &&
              threads.start(reader(child->take_stderr(), RunEvent::Kind::Stderr)) &&
              threads.start([ex, ch, rd, drain_grace](const std::stop_token& st) {
                report_termination(ex, ch, rd, drain_grace, st);
              });
  } catch (const std::system_error& e) {
    (void)end_run_tree(*child);
    ch->close_receiver();
    return std::unexpected(std::string(e.what()));
  }
  if (!started) {
    (void)end_run_tree(*child);
    ch->close_receiver();
    return std::unexpected(std::string(SHUTTING_DOWN));
  }
  return RunChild{std::move(child), std::move(ch)};
}

bool run_group_alive(const ChildProcess& child) {
  if (!child.has_exited()) return true;
  const auto pgid = static_cast<pid_t>(child.pid());
  return pgid > 1 && ::kill(-pgid, 0) == 0;
}

Result<void> kill_direct_child(const ChildProcess& child) {
  if (child.has_exited()) return {};
  if (::kill(static_cast<pid_t>(child.pid()), SIGKILL) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

Result<void> end_run_tree(const ChildProcess& child) {
  auto killed = kill_process_tree(child.pid());
  if (!killed) (void)kill_direct_child(child);
  return killed;
}

}  // namespace pelmor::runs
