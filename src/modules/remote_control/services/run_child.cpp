/*
 * Starts a child and turns its output and its end into one bounded stream of events. Two threads
 * read stdout and stderr into the channel, and a third adds the termination after them and then
 * ends the channel. The threads are detached, so what they use is held by shared pointers. A
 * consumer should call next() until it gives nothing, or call close_receiver() when it stops
 * early; otherwise a full queue blocks the readers and in time the child.
 */
#include "modules/remote_control/services/run_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/os_error.hpp"

namespace pelmor::remote {

// Blocks until an event or the end; nothing means the channel has ended and is drained.
std::optional<RunEvent> RunEventChannel::next() {
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [&] { return !m_queue.empty() || m_ended; });
  if (m_queue.empty()) return std::nullopt;
  RunEvent e = std::move(m_queue.front());
  m_queue.pop_front();
  // Wakes end() when the queue runs empty, and blocked pushes when a full queue gets its first
  // free place.
  if (m_queue.empty() || m_queue.size() + 1 == m_capacity) m_cv.notify_all();
  return e;
}

// Drops what is queued and frees blocked pushes and end(), which would otherwise wait for a reader
// that is gone.
void RunEventChannel::close_receiver() {
  std::lock_guard lock(m_mutex);
  m_receiver_gone = true;
  m_queue.clear();
  m_cv.notify_all();
}

// Blocks while the queue is full. False means the event was dropped and later ones will be too.
bool RunEventChannel::push(RunEvent e) {
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [&] { return m_queue.size() < m_capacity || m_receiver_gone || m_ended; });
  if (m_receiver_gone || m_ended) return false;
  m_queue.push_back(std::move(e));
  if (m_queue.size() == 1) m_cv.notify_all();
  return true;
}

void RunEventChannel::end() {
  std::unique_lock lock(m_mutex);
  // The events still queued are delivered first (or dropped when nobody reads).
  m_cv.wait(lock, [&] { return m_queue.empty() || m_receiver_gone; });
  m_ended = true;
  m_cv.notify_all();
}

namespace {

// Counts the streams still being read, so the termination can wait for both.
struct Readers {
  std::mutex mutex;
  std::condition_variable cv;
  int open = 2;
};

void read_stream(UniqueFd fd, RunEvent::Kind kind, std::shared_ptr<RunEventChannel> ch, std::shared_ptr<Readers> rd) {
  std::string partial;
  bool delivering = true;
  char buf[8192];
  auto deliver = [&](std::string line) {
    // After a refused push the loop keeps reading and discards the lines, so the child does not
    // block on a full pipe.
    if (delivering) delivering = ch->push(RunEvent{kind, std::move(line), {}, {}});
  };
  if (fd) {
    for (;;) {
      const ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (delivering) delivering = ch->push(RunEvent{RunEvent::Kind::Error, os_error_text(errno), {}, {}});
        break;
      }
      if (r == 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(r));
      while (!chunk.empty()) {
        const auto lf = chunk.find('\n');
        if (lf == std::string_view::npos) {
          partial.append(chunk);
          break;
        }
        partial.append(chunk.substr(0, lf));
        chunk.remove_prefix(lf + 1);
        // Lines go out without their line feed. A line split over two reads is gathered in partial
        // first: "ab" then "c\n" gives "abc".
        deliver(std::move(partial));
        partial.clear();
      }
    }
    // Text after the last line feed still counts as a line.
    if (!partial.empty()) deliver(std::move(partial));
  }
  std::lock_guard lock(rd->mutex);
  --rd->open;
  rd->cv.notify_all();
}

}  // namespace

std::expected<RunChild, std::string> spawn_run_child(const std::string& program, const std::vector<std::string>& args,
                                                     const std::string& cwd, const Environment& env,
                                                     std::chrono::milliseconds drain_grace) {
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.cwd = std::filesystem::path(cwd);
  o.env = env;
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto spawned = spawn_process(o);
  if (!spawned) return std::unexpected(spawned.error());
  auto child = std::make_shared<ChildProcess>(std::move(*spawned));
  auto ch = std::make_shared<RunEventChannel>();
  auto rd = std::make_shared<Readers>();
  try {
    std::thread(read_stream, child->take_stdout(), RunEvent::Kind::Stdout, ch, rd).detach();
    std::thread(read_stream, child->take_stderr(), RunEvent::Kind::Stderr, ch, rd).detach();
    // The termination waits for the end of both streams, bounded once the child itself has ended.
    struct Exit {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<ExitStatus> status;
    };
    auto ex = std::make_shared<Exit>();
    // Only stores the status; the waiting is left to the thread below, because push() and end()
    // can block on a slow consumer.
    child->on_exit([ex](const ExitStatus& s) {
      std::lock_guard lock(ex->mutex);
      ex->status = s;
      ex->cv.notify_all();
    });
    std::thread([ex, ch, rd, drain_grace] {
      ExitStatus st;
      {
        std::unique_lock lock(ex->mutex);
        ex->cv.wait(lock, [&] { return ex->status.has_value(); });
        st = *ex->status;
      }
      {
        std::unique_lock lock(rd->mutex);
        // A grandchild that inherited the pipes can hold them open after the child has ended, so
        // the wait is limited to drain_grace.
        rd->cv.wait_for(lock, drain_grace, [&] { return rd->open == 0; });
      }
      ch->push(RunEvent{RunEvent::Kind::Terminated, {}, st.code, st.signal});
      ch->end();
    }).detach();
  } catch (const std::system_error& e) {
    (void)kill_process_tree(child->pid());
    return std::unexpected(std::string(e.what()));
  }
  return RunChild{std::move(child), std::move(ch)};
}

// The child's pid is taken as its group id, so descendants count after the child itself has ended.
// Signal 0 only tests for existence. The bound on pgid matters because kill(-1) would address
// every process it may signal, and kill(0) the caller's own group.
bool run_group_alive(const ChildProcess& child) {
  if (!child.has_exited()) return true;
  const auto pgid = static_cast<pid_t>(child.pid());
  return pgid > 1 && ::kill(-pgid, 0) == 0;
}

// Signals the child alone, not its group. A child that has already ended counts as success.
std::expected<void, std::string> kill_direct_child(const ChildProcess& child) {
  if (child.has_exited()) return {};
  if (::kill(static_cast<pid_t>(child.pid()), SIGKILL) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace pelmor::remote
