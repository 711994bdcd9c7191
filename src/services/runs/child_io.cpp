#include "services/runs/child_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.hpp"
#include "base/secret_streams.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "services/runs/run_journal.hpp"

namespace pelmor::runs {

namespace {

constexpr std::size_t CAUSE_MAX_BYTES = 300;
// How long what is left of a run whose leader died by a signal is given to vanish once killed.
constexpr std::chrono::milliseconds REMAINS_WAIT{1500};

// Words of a line that says what went wrong; a traceback's header, its frames (indented, or
// 'File "…"') and its carets are no cause themselves.
bool is_cause_line(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;
  if (line.starts_with("Traceback (most recent call last)") || line.starts_with("File \"")) return false;
  if (line.find_first_not_of("~^") == std::string_view::npos) return false;
  std::string lower(line.substr(0, CAUSE_MAX_BYTES * 2));
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  static constexpr std::string_view WORDS[] = {"error",   "exception", "failed",      "not found", "denied",
                                               "refused", "timed out", "unreachable", "missing",   "invalid",
                                               "cannot",  "could not", "no such"};
  for (auto w : WORDS) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// The events of one block: each line on its own, from byte `from` on.
void split_block(RunEvent& block, std::size_t from, std::vector<RunEvent>& out) {
  const std::string_view text(block.text);
  while (from < text.size()) {
    std::size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) lf = text.size();
    out.push_back(RunEvent{block.kind, std::string(text.substr(from, lf - from)), {}, {}});
    from = lf + 1;
  }
}

}  // namespace

std::optional<RunEvent> RunEventChannel::next(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  // Waiting registers with the stop token; a queued event needs no wait.
  if (empty()) m_cv.wait(lock, std::move(stop), [&] { return !empty() || m_ended; });
  if (empty()) return std::nullopt;
  RunEvent& front = m_queue[m_head];
  RunEvent e;
  if (front.lines == 0) {
    e = std::move(front);
    ++m_head;
  } else {
    // One line of the block; the rest stays queued.
    const std::string_view text(front.text);
    std::size_t lf = text.find('\n', m_front_offset);
    if (lf == std::string_view::npos) lf = text.size();
    e = RunEvent{front.kind, std::string(text.substr(m_front_offset, lf - m_front_offset)), {}, {}};
    m_front_offset = lf + 1;
    if (--front.lines == 0) {
      ++m_head;
      --m_blocks;
      m_front_offset = 0;
    }
  }
  --m_count;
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
  if (empty() || queued() == m_capacity / 2) m_cv.notify_all();
  return e;
}

std::vector<RunEvent> RunEventChannel::next_batch(std::stop_token stop) {
  std::vector<RunEvent> out;
  next_batch(out, std::move(stop));
  return out;
}

bool RunEventChannel::next_batch(std::vector<RunEvent>& out, std::stop_token stop) {
  return take_when_queued(out, std::move(stop), &RunEventChannel::take_all);
}

bool RunEventChannel::next_blocks(std::vector<RunEvent>& out, std::stop_token stop) {
  return take_when_queued(out, std::move(stop), &RunEventChannel::take_blocks);
}

bool RunEventChannel::take_when_queued(std::vector<RunEvent>& out, std::stop_token stop,
                                       void (RunEventChannel::*take)(std::vector<RunEvent>&)) {
  out.clear();
  std::unique_lock lock(m_mutex);
  if (empty()) m_cv.wait(lock, std::move(stop), [&] { return !empty() || m_ended; });
  if (empty()) return false;
  (this->*take)(out);
  // All the room is free: the producer (or end()) may go on.
  m_cv.notify_all();
  return true;
}

ChildEnd read_to_end(RunEventChannel& events, const LineReader& each, const std::stop_token& stop) {
  ChildEnd end;
  std::vector<RunEvent> batch;
  while (!end.exit && events.next_batch(batch, stop)) {
    for (auto& ev : batch) {
      switch (ev.kind) {
        case RunEvent::Kind::Stdout:
        case RunEvent::Kind::Stderr:
          if (each(ev.kind, ev.text) == KeepLine::InChildEnd)
            (ev.kind == RunEvent::Kind::Stdout ? end.stdout_bytes : end.stderr_bytes).append(ev.text).push_back('\n');
          break;
        case RunEvent::Kind::Error:
          break;
        case RunEvent::Kind::Terminated:
          end.exit = ExitStatus{ev.code, ev.signal};
          break;
      }
    }
  }
  events.close_receiver();
  return end;
}

void RunEventChannel::drop_all() {
  m_queue.clear();
  m_head = 0;
  m_count = 0;
  m_blocks = 0;
  m_front_offset = 0;
}

void RunEventChannel::take_all(std::vector<RunEvent>& out) {
  out.clear();
  if (m_head == 0 && m_blocks == 0) {
    out.swap(m_queue);
  } else {
    out.reserve(queued());
    for (std::size_t i = m_head; i < m_queue.size(); ++i) {
      RunEvent& e = m_queue[i];
      if (e.lines == 0) {
        out.push_back(std::move(e));
      } else {
        split_block(e, i == m_head ? m_front_offset : 0, out);
      }
    }
  }
  drop_all();
}

void RunEventChannel::take_blocks(std::vector<RunEvent>& out) {
  out.clear();
  if (m_head == 0 && m_front_offset == 0) {
    out.swap(m_queue);
  } else {
    out.reserve(m_queue.size() - m_head);
    for (std::size_t i = m_head; i < m_queue.size(); ++i) out.push_back(std::move(m_queue[i]));
    // The first block's lines taken one at a time are not handed out again.
    if (m_front_offset > 0) out.front().text.erase(0, m_front_offset);
  }
  drop_all();
}

bool RunEventChannel::has_queued() {
  std::lock_guard lock(m_mutex);
  return !empty();
}

bool RunEventChannel::ended() {
  std::lock_guard lock(m_mutex);
  return m_ended && empty();
}

void RunEventChannel::close_receiver() {
  std::lock_guard lock(m_mutex);
  m_receiver_gone = true;
  drop_all();
  m_cv.notify_all();
}

void CauseLine::offer(std::string_view text) {
  if (m_found.load(std::memory_order_relaxed)) return;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view raw = text.substr(from, lf - from);
    from = lf + 1;
    if (!is_cause_line(raw)) continue;
    std::string line = trim_unicode(lossy_utf8(raw.substr(0, CAUSE_MAX_BYTES * 2)));
    if (line.size() > CAUSE_MAX_BYTES) line = lossy_utf8(std::string_view(line).substr(0, CAUSE_MAX_BYTES));
    std::lock_guard lock(m_mutex);
    if (m_line) return;
    m_line = std::move(line);
    m_found.store(true);
    return;
  }
}

std::optional<std::string> CauseLine::get() const {
  std::lock_guard lock(m_mutex);
  return m_line;
}

bool RunEventChannel::push(RunEvent e) {
  if (e.kind == RunEvent::Kind::Stderr) m_cause->offer(e.text);
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [&] { return queued() < m_capacity || m_receiver_gone || m_ended; });
  if (m_receiver_gone || m_ended) return false;
  e.lines = 0;
  m_queue.push_back(std::move(e));
  ++m_count;
  if (queued() == 1) m_cv.notify_all();
  return true;
}

bool RunEventChannel::push_block(RunEvent::Kind kind, std::string& text, std::uint32_t lines) {
  if (lines == 0) return true;
  if (kind == RunEvent::Kind::Stderr) m_cause->offer(text);
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [&] { return queued() < m_capacity || m_receiver_gone || m_ended; });
  if (m_receiver_gone || m_ended) return false;
  const bool was_empty = empty();
  m_queue.push_back(RunEvent{kind, std::move(text), {}, {}, lines});
  m_count += lines;
  ++m_blocks;
  text.clear();
  if (!m_spare.empty()) {
    text.swap(m_spare.back());
    m_spare.pop_back();
  }
  if (was_empty) m_cv.notify_all();
  return true;
}

void RunEventChannel::give_back(std::vector<RunEvent>& blocks) {
  // Enough for the blocks in flight at once (the queue's, the monitor's, the one being written).
  constexpr std::size_t KEPT = 4;
  constexpr std::size_t MAX_ROOM = std::size_t{256} << 10;
  std::lock_guard lock(m_mutex);
  for (auto& b : blocks) {
    if (b.lines == 0 || m_spare.size() >= KEPT || b.text.capacity() > MAX_ROOM || m_receiver_gone) continue;
    b.text.clear();
    m_spare.push_back(std::move(b.text));
  }
  blocks.clear();
}

void RunEventChannel::end() {
  std::unique_lock lock(m_mutex);
  // The events still queued are delivered first (or dropped when nobody reads).
  m_cv.wait(lock, [&] { return empty() || m_receiver_gone; });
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
constexpr int CHILD_PIPE_ROOM = 1 << 20;

void read_stream(UniqueFd fd, RunEvent::Kind kind, const std::shared_ptr<RunEventChannel>& ch,
                 const std::shared_ptr<Readers>& rd, const std::shared_ptr<StreamSecrets>& names,
                 const std::stop_token& stop) {
  const int stream = kind == RunEvent::Kind::Stdout ? StreamSecrets::OUTPUT : StreamSecrets::ERRORS;
  std::string partial;
  std::string masked_room;
  bool delivering = true;
  // A block of output at a time; its whole lines travel to the monitor together, as they came. Left
  // uncleared: a quiet stream (most stderr) never touches its pages.
  constexpr std::size_t READ_SIZE = 65536;
  const auto buf = std::make_unique_for_overwrite<char[]>(READ_SIZE);
  std::string block;
  if (fd) {
    while (!stop.stop_requested()) {
      pollfd p{fd.get(), POLLIN, 0};
      const int ready = retry_on_eintr([&] { return ::poll(&p, 1, STOP_CHECK_MS); });
      if (ready == 0) continue;
      ssize_t r = -1;
      // The bytes are in hand from here until they are masked: the other stream's lines wait for them.
      if (ready > 0) names->set_reading(stream, true);
      // No lock is held here (the analyser takes the stop token's own for one).
      if (ready > 0)
        r = retry_on_eintr([&] {
          return ::read(fd.get(), buf.get(), READ_SIZE);
        });  // NOLINT(clang-analyzer-unix.BlockInCriticalSection)
      if (r <= 0) names->set_reading(stream, false);
      if (r < 0) {
        if (errno == EAGAIN) continue;
        if (delivering) delivering = ch->push(RunEvent{RunEvent::Kind::Error, os_error_text(errno), {}, {}});
        break;
      }
      if (r == 0) break;
      const std::string_view chunk(buf.get(), static_cast<std::size_t>(r));
      const auto last_lf = chunk.rfind('\n');
      if (last_lf == std::string_view::npos) {
        // No whole line yet (a progress bar redrawn in place): nothing for the other stream to wait on.
        names->set_reading(stream, false);
        partial.append(chunk);
        continue;
      }
      const std::string_view whole = chunk.substr(0, last_lf + 1);
      const auto lines = static_cast<std::uint32_t>(std::count(whole.begin(), whole.end(), '\n'));
      // The block: what was left of the line before, then this read's whole lines. `block` holds
      // the room of one the monitor is done with, when there is one.
      block.clear();
      block.reserve(partial.size() + whole.size());
      block.append(partial).append(whole);
      partial.assign(chunk.substr(last_lf + 1));
      if (!delivering) {
        names->set_reading(stream, false);
        continue;
      }
      names->mask(stream, block, masked_room, stop);
      delivering = ch->push_block(kind, block, lines);
    }
    if (!partial.empty() && delivering) {
      names->set_reading(stream, true);
      names->mask(stream, partial, masked_room, stop);
      (void)ch->push(RunEvent{kind, std::move(partial), {}, {}});
    }
  }
  // The descriptor closes when this returns: the other stream looks at it no more.
  names->end(stream);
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
                                 const std::string& cwd, const Environment& env, bool held,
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
  o.held = held;
  auto spawned = spawn_process(o);
  PELMOR_TRY_VOID(spawned);
  auto child = std::make_shared<ChildProcess>(std::move(*spawned));
  auto ch = std::make_shared<RunEventChannel>();
  auto rd = std::make_shared<Readers>();
  auto names = std::make_shared<StreamSecrets>();
  auto ex = std::make_shared<Exit>();
  // A leader ended by a signal may not have ended the run (a guard killed -9 takes only its command
  // with it): the rest goes before anyone hears of the end, the journal and the exit watch included,
  // which hear of it after this (the reaper calls them in order).
  const auto mark = env.find(RUN_MARK_ENV);
  child->on_exit(
      [ex, mark = mark == env.end() ? std::string() : mark->second, group = child->pid()](const ExitStatus& s) {
        if (s.signal) (void)end_run_remains(mark, group, REMAINS_WAIT);
        std::lock_guard lock(ex->mutex);
        ex->status = s;
        ex->cv.notify_all();
      });
  auto reader = [ch, rd, names](UniqueFd fd, RunEvent::Kind kind) {
    // Room for a chatty child to write on while its lines are handled: fewer, larger reads and
    // fewer wake-ups on both sides. Where the system refuses, the pipe keeps its size.
    if (fd) (void)::fcntl(fd.get(), F_SETPIPE_SZ, CHILD_PIPE_ROOM);
    // Known before either reader starts: the child may write on both before they do.
    names->watch(kind == RunEvent::Kind::Stdout ? StreamSecrets::OUTPUT : StreamSecrets::ERRORS, fd ? fd.get() : -1);
    // std::function needs a copyable body: the descriptor travels in a shared holder.
    auto owned = std::make_shared<UniqueFd>(std::move(fd));
    return [owned, kind, ch, rd, names](const std::stop_token& st) {
      read_stream(std::move(*owned), kind, ch, rd, names, st);
    };
  };
  bool started = false;
  try {
    started = threads.start(reader(child->take_stdout(), RunEvent::Kind::Stdout)) &&
              threads.start(reader(child->take_stderr(), RunEvent::Kind::Stderr)) &&
              threads.start([ex, ch, rd, drain_grace](const std::stop_token& st) {
                report_termination(ex, ch, rd, drain_grace, st);
              });
  } catch (const std::system_error& e) {
    names->forget_descriptors();
    (void)end_run_tree(*child);
    ch->close_receiver();
    return std::unexpected(std::string(e.what()));
  }
  if (!started) {
    names->forget_descriptors();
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
