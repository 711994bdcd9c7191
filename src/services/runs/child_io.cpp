#include "services/runs/child_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/os_error.hpp"
#include "base/secret_mask.hpp"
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

// What a stream's lines leave for the next: `named`, the last line ended in a secret's name, whose
// value is then the next line's first; `open`, a name that no line of the stream took a value for
// (the value may be on the other stream).
struct LineNames {
  bool named = false;
  bool open = false;
};

// True when the line begins with a secret's name of its own and its separator ("password=…"): it
// says something itself, it is no value of a name on the other stream.
bool says_its_own(std::string_view line) {
  std::size_t k = line.find_first_not_of(" \t");
  if (k == std::string_view::npos) return false;
  const std::size_t begin = k;
  while (k < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[k])) != 0 || line[k] == '_' || line[k] == '-' || line[k] == '.'))
    ++k;
  if (k == begin || k + 1 >= line.size() || (line[k] != '=' && line[k] != ':') || line[k + 1] == '=') return false;
  bool named = false;
  return masked_line_secrets(line, named).has_value();
}

bool holds_no_text(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// The secrets of a block's lines masked where the lines are read, each line once, before anything
// logs, sends or keeps it (the events, the run log, the cause of the run's end). `offered`: the
// other stream's last line ended in a name with no value yet, so this block's first line may hold
// it. `room` holds the masked block's room between reads.
void mask_lines(std::string& block, std::string& room, LineNames& names, bool offered) {
  const std::string_view text(block);
  bool masked = false;
  std::size_t copied = 0;  // the bytes of `block` already in `room`
  for (std::size_t from = 0; from < text.size();) {
    std::size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view raw = text.substr(from, lf - from);
    const bool blank = holds_no_text(raw);
    bool named = names.named || (offered && !says_its_own(raw));
    const bool carried = named && !blank;
    if (!blank) offered = false;
    auto line = masked_line_secrets(raw, named);
    // A value taken closes the name; a line that holds none leaves it open for the other stream.
    if (carried && line) names.open = false;
    if (named && !blank) names.open = true;
    names.named = named;
    if (line) {
      if (!masked) room.clear();
      masked = true;
      room.append(text.substr(copied, from - copied)).append(*line);
      copied = lf;
    }
    from = lf + 1;
  }
  if (!masked) return;
  room.append(text.substr(copied));
  block.swap(room);
}

// The masking state the run's two streams share. A secret's name that ends a line of one stream may
// have its value on the next line of the other ("password:" on the output, the value on the error
// output), so the blocks of both are masked one at a time, in the order they were written as far as
// the pipes tell it: a block read while the other stream has bytes waiting, or a read of them in
// hand, lets those go first (they may be older), for a short while at most; a block that goes first
// while the other waits sees the name the other's block leaves open. Guarded by `mutex`.
struct SharedNames {
  std::mutex mutex;
  std::condition_variable_any cv;
  int fd[2] = {-1, -1};           // each stream's descriptor while it is read: a look at what waits there
  LineNames own[2];               // what each stream's lines leave for its next
  bool reading[2] = {};           // bytes of the stream read (or about to be) and not masked yet
  bool waiting[2] = {};           // the stream's block waits for the other's
  bool guess[2] = {};             // a waiting block leaves a name open, as things stand
  bool served[2] = {};            // that name was taken by the other stream's block already
  std::uint64_t settled[2] = {};  // the stream's reads done with: masked, or no whole line in them

  // How long a block waits for the other stream's older bytes: the other reader takes them at once
  // unless it waits itself on a full channel (which this block's push would wait on too).
  static constexpr std::chrono::milliseconds MOST_WAIT{250};

  bool has_bytes(int stream) const {
    if (fd[stream] < 0) return false;
    pollfd p{fd[stream], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
  void set_reading(int stream, bool on) {
    std::lock_guard lock(mutex);
    reading[stream] = on;
    if (on) return;
    ++settled[stream];
    cv.notify_all();
  }
  void mask(int stream, std::string& block, std::string& room, const std::stop_token& stop);
  // A reader that never started closed its descriptor: neither is looked at again.
  void forget_descriptors() {
    std::lock_guard lock(mutex);
    fd[0] = fd[1] = -1;
  }
};

void SharedNames::mask(int stream, std::string& block, std::string& room, const std::stop_token& stop) {
  const int other = 1 - stream;
  std::unique_lock lock(mutex);
  if (!waiting[other] && (reading[other] || has_bytes(other))) {
    // What this block leaves open, for the other's block if it goes first meanwhile.
    LineNames probe = own[stream];
    std::string copy = block, scratch;
    mask_lines(copy, scratch, probe, own[other].open);
    guess[stream] = probe.open;
    served[stream] = false;
    waiting[stream] = true;
    const std::uint64_t seen = settled[other];
    cv.wait_until(lock, stop, std::chrono::steady_clock::now() + MOST_WAIT,
                  [&] { return settled[other] != seen || (!reading[other] && !has_bytes(other)); });
    waiting[stream] = false;
  }
  // The other stream's open name, or its block waiting on this one that may end in the name this
  // block's first line holds the value of. Either is this block's to take: it came after.
  const bool offered = own[other].open || (waiting[other] && guess[other]);
  if (waiting[other] && guess[other]) served[other] = true;
  own[other].open = false;
  mask_lines(block, room, own[stream], offered);
  // A name the other stream took already while this block waited is not offered again.
  if (served[stream]) own[stream].open = false;
  served[stream] = false;
  reading[stream] = false;
  ++settled[stream];
  cv.notify_all();
}

void read_stream(UniqueFd fd, RunEvent::Kind kind, const std::shared_ptr<RunEventChannel>& ch,
                 const std::shared_ptr<Readers>& rd, const std::shared_ptr<SharedNames>& names,
                 const std::stop_token& stop) {
  const int stream = kind == RunEvent::Kind::Stdout ? 0 : 1;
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
  {
    // The descriptor closes when this returns: the other stream looks at it no more.
    std::lock_guard lock(names->mutex);
    names->fd[stream] = -1;
    names->reading[stream] = false;
    names->cv.notify_all();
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
  auto names = std::make_shared<SharedNames>();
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
    {
      // Known before either reader starts: the child may write on both before they do.
      std::lock_guard lock(names->mutex);
      names->fd[kind == RunEvent::Kind::Stdout ? 0 : 1] = fd ? fd.get() : -1;
    }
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
