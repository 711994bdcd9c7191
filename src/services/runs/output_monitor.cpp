#include "services/runs/output_monitor.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/secret_mask.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "services/log/log_writer.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/hidden_output.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/run_log.hpp"

namespace pelmor::runs {

namespace {

bool is_set(const StopFlag& flag) { return flag && flag->load(); }

// A batch longer than this goes to the run log and out in parts of this many lines, so the writing
// of one part overlaps the sending of the part before.
constexpr std::size_t PART_LINES = 4096;
// How long a run's stream waits for a full receiver before it stops waiting for it.
constexpr std::chrono::milliseconds ROOM_WAIT{5000};

// What the page is told once it has room again after lines went past it: how many, and where they
// are (`hidden`: where they were kept, once any was; those it did not keep were dropped).
std::string missed_lines_text(std::size_t count, const std::optional<std::filesystem::path>& log,
                              HiddenOutput* hidden) {
  const std::string what =
      count == 1 ? std::string("1 line of output was") : fmt::format("{} lines of output were", count);
  if (!log) return fmt::format("{} not shown here because the page fell behind.", what);
  if (!hidden || hidden->in_run_log())
    return fmt::format("{} not shown here because the page fell behind; the full output is in the log file {}", what,
                       log->string());
  const auto told = hidden->take();
  const std::string from = told.kept > 0 ? fmt::format(" from its line {}", told.first_line) : std::string();
  // A file that could not be written (a full disk) lost them, whatever room its bound still left.
  const std::string why = told.failure.empty() ? fmt::format("dropped past its bound of {} bytes", hidden->bound())
                                               : fmt::format("lost to a failed write: {}", told.failure);
  return fmt::format("{} not shown here because the page fell behind; {} of them are in the log file {}{}; {} were {}",
                     what, told.kept, hidden->path().string(), from, count - told.kept, why);
}

// Writes a batch's run-log lines on a thread of its own, so the monitor takes in the next batch
// meanwhile. The monitor sends a batch's events only after wait(): an event seen means its line is in
// the file. Without a thread (none could be made) the lines are written in start().
class LogBehind {
 public:
  LogBehind(std::optional<HeldLogFile>& log, std::string_view tag) : m_log(log), m_tag(tag) {
    if (!m_log) return;
    try {
      m_thread = std::jthread([this](const std::stop_token& st) { loop(st); });
    } catch (const std::system_error&) {
    }
  }
  LogBehind(const LogBehind&) = delete;
  LogBehind& operator=(const LogBehind&) = delete;
  ~LogBehind() {
    wait();
    if (m_thread.joinable()) {
      m_thread.request_stop();
      m_cv.notify_all();
    }
  }

  // The lines are read until wait() returns; the caller leaves them as they are until then.
  void start(std::span<const std::string_view> lines) {
    if (!m_log || lines.empty()) return;
    if (!m_thread.joinable()) {
      m_log->write_lines(m_tag, lines);
      return;
    }
    {
      std::lock_guard lock(m_mutex);
      m_job = lines;
      m_busy = true;
    }
    m_cv.notify_all();
  }
  // The lines written on the calling thread, once the ones started before are: when nothing else
  // is to be taken in meanwhile, a hand-off to the thread would only add two wake-ups.
  void write_now(std::span<const std::string_view> lines) {
    if (!m_log || lines.empty()) return;
    wait();
    try {
      m_log->write_lines(m_tag, lines);
    } catch (...) {
      // As on the thread: the batch's lines are lost.
    }
  }
  // Until the lines last started are written.
  void wait() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_busy; });
  }

 private:
  void loop(const std::stop_token& st) {
    std::unique_lock lock(m_mutex);
    while (m_cv.wait(lock, st, [&] { return m_busy; })) {
      const auto job = m_job;
      lock.unlock();
      try {
        m_log->write_lines(m_tag, job);
      } catch (...) {
        // Out of memory for the batch: its lines are lost, as a failed write loses them.
      }
      lock.lock();
      m_busy = false;
      m_cv.notify_all();
    }
  }

  std::optional<HeldLogFile>& m_log;
  std::string m_tag;
  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  std::span<const std::string_view> m_job;
  bool m_busy = false;
  std::jthread m_thread;  // last: it ends before the members it uses
};

}  // namespace

namespace {

// The line repaired (made in `made`, whose texts stay where they are while it grows) and trimmed.
std::string_view repaired_line(std::string_view text, bool valid, std::deque<std::string>& made) {
  std::string_view line = text;
  if (!valid && !is_valid_utf8(text)) line = made.emplace_back(lossy_utf8(text));
  if (!line.empty()) {
    const auto last = static_cast<unsigned char>(line.back());
    // The trim only ever shortens the line; a visible ASCII end needs none.
    if ((last <= 0x20 || last >= 0x80) && (last >= 0x80 || is_unicode_space(last)))
      line = line.substr(0, trim_end(line).size());
  }
  return line;
}

// An output line as it is logged and sent: most are valid UTF-8 ending in a visible ASCII character
// and are taken where they lie. `valid`: the line is known to be valid UTF-8.
inline std::string_view output_line(std::string_view text, bool valid, std::deque<std::string>& made) {
  if (valid && !text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last > 0x20 && last < 0x80) return text;
  }
  return repaired_line(text, valid, made);
}

// What a run that became ready and ended well does next, on a thread of its own.
template <class Completed>
void start_completed(AppContext& app, Completed completed) {
  try {
    (void)app.threads().start([f = std::move(completed)](const std::stop_token&) { f(); });
  } catch (const std::system_error&) {
  }
}

}  // namespace

namespace {

// The texts of one batch, logged and sent as views: into the blocks the lines were read in (kept
// here until the batch is out, then given back to the channel for its room), or into the texts made
// for it (error and end lines, repaired lines).
struct HeldTexts {
  std::vector<std::string_view> texts;
  std::vector<RunEvent> blocks;
  std::deque<std::string> made;
  bool empty() const { return texts.empty(); }
  void clear(RunEventChannel& channel) {
    texts.clear();
    channel.give_back(blocks);
    made.clear();
  }
  void swap(HeldTexts& other) noexcept {
    texts.swap(other.texts);
    blocks.swap(other.blocks);
    made.swap(other.made);
  }
};

// The monitor of one run: the batches of its stream taken in, logged and sent, each step a member.
// The events of one drained batch go out together: one write to the run log and one hand-off of the
// log events, in the order the lines came. The write runs while the batch before's events go out and
// the next batch is taken in (a long batch goes in parts, which overlap the same way), or at once
// when nothing more has come; whatever is held or in flight is written and sent before the ready
// event and the termination.
class OutputMonitor {
 public:
  OutputMonitor(AppContext& app, const RunRules& rules, MonitorInputs in)
      : m_in(std::move(in)),
        m_app(app),
        m_rules(rules),
        m_out(rules.output),
        m_tag(run_log_name(rules.kind)),
        m_log(open_log(m_in.log_path)),
        m_prefix(fmt::format("[{}] ", m_in.nickname)),
        m_writer(m_log, m_tag),
        m_ready_message(m_out.ready_message) {}
  OutputMonitor(const OutputMonitor&) = delete;
  OutputMonitor& operator=(const OutputMonitor&) = delete;

  void run(const std::stop_token& stop) {
    m_stop = stop;
    while (!m_ended) {
      // Nothing more yet: the batch before goes out now rather than with the next one.
      if (!m_in_flight.empty() && !m_in.events->has_queued()) finish();
      if (!m_in.events->next_blocks(m_batch, stop)) break;
      take_batch();
      // The batch's blocks stay with its texts until they are out; the held ones of the batch before
      // (already out) come back as the room for the next batch.
      m_held.blocks.swap(m_batch);
      hand_off(m_in.events->has_queued());
    }
    finish();
    // Also when no end line follows them (the run's stop ended the monitor).
    try {
      tell_missed();
    } catch (...) {
    }
    m_in.events->close_receiver();
  }

 private:
  // Held open for the whole run instead of opened for every line. The lines come masked from their
  // reader; the monitor's own (the end, an error) are masked as they are made (send_made).
  static std::optional<HeldLogFile> open_log(const std::optional<std::filesystem::path>& path) {
    std::optional<HeldLogFile> log;
    if (path) log.emplace(*path, LogSecrets::Masked);
    return log;
  }

  bool stopped() const { return m_out.stop_flag == MonitorStop::EndsAtNextEvent && is_set(m_in.stop_flag); }

  // `always`: sent at once even while the receiver is full (the ready line, the run's end: one line
  // each, which the page waits on and the run's end must not wait for).
  void send_out(std::span<const std::string_view> texts, bool always = false) {
    if (texts.empty()) return;
    try {
      // The receiver's room first: while it is full this run's stream waits, and its child with it on
      // its pipe, as under a terminal. A receiver that takes nothing for ROOM_WAIT is not waited for
      // again until it has room: the lines meanwhile go to the run log and the hidden lines' file only,
      // so memory stays bounded and the run's end is not held, and once it has room it is told how many
      // it missed and where they are, before the lines after them.
      const bool room =
          m_app.events().wait_for_room(m_stop, m_missed > 0 || always ? std::chrono::milliseconds(0) : ROOM_WAIT);
      if (!room && !always && !m_stop.stop_requested()) {
        m_missed += texts.size();
        keep_hidden(texts);
        return;
      }
      tell_missed();
      m_app.send_lines(m_rules.log_event, m_prefix, texts, EventSink::MaskedWhenRead{});
    } catch (...) {
      // A failed emission is dropped.
    }
  }

  // Lines the receiver misses, kept beside the run log: it rotates them away under a flood.
  void keep_hidden(std::span<const std::string_view> texts) {
    if (!m_in.log_path) return;
    if (!m_hidden) m_hidden.emplace(hidden_output_path(*m_in.log_path, m_in.nickname), m_tag);
    m_hidden->keep(texts);
  }

  // The notice of the lines the receiver missed, if any.
  void tell_missed() {
    if (m_missed == 0) return;
    const std::string notice = missed_lines_text(m_missed, m_in.log_path, m_hidden ? &*m_hidden : nullptr);
    const std::string_view view(notice);
    m_missed = 0;
    m_app.send_lines(m_rules.log_event, m_prefix, std::span<const std::string_view>(&view, 1));
  }

  // The batch before, once written, sent.
  void finish(bool always = false) {
    if (!m_in_flight.empty()) {
      m_writer.wait();
      send_out(m_in_flight.texts, always);
    }
    m_in_flight.clear(*m_in.events);
  }

  // Everything held, written and sent now.
  void flush(bool always = false) {
    finish(always);
    if (m_held.empty()) return;
    m_writer.write_now(m_held.texts);
    send_out(m_held.texts, always);
    // What they point into stays until the batch is done: the line being taken may be one of them.
    m_held.texts.clear();
  }

  // At the end of a batch (or part): what it held is written while the batch before's events go
  // out and the next batch is taken in. When nothing more has come and nothing is going out, a
  // hand-off to the writer would only add two wake-ups: it is written and sent at once.
  void hand_off(bool more_coming) {
    m_writer.wait();
    m_written.swap(m_in_flight);
    m_in_flight.swap(m_held);
    if (more_coming || !m_written.empty()) {
      m_writer.start(m_in_flight.texts);
      if (!m_written.empty()) send_out(m_written.texts);
      m_written.clear(*m_in.events);
      return;
    }
    if (!m_in_flight.empty()) {
      m_writer.write_now(m_in_flight.texts);
      send_out(m_in_flight.texts);
    }
    m_in_flight.clear(*m_in.events);
  }

  // The monitor's own lines go out with the read ones, which the event sink does not mask again: masked
  // here once (a facility error may quote what it could not do).
  void send_made(std::string text) {
    if (auto masked = masked_secrets(text)) text = std::move(*masked);
    m_held.texts.push_back(m_held.made.emplace_back(std::move(text)));
  }

  // One line of the stream `kind`; false once the run's stop ends the monitor.
  bool take_line(RunEvent::Kind kind, std::string_view text, bool valid) {
    if (stopped()) return false;
    const std::string_view line = output_line(text, valid, m_held.made);
    if (line.empty()) return true;
    if (m_out.ready_test != ReadyTest::None) {
      const bool tested = m_out.ready_test == ReadyTest::StdoutConsumed ? kind == RunEvent::Kind::Stdout : !m_ready;
      if (tested && line.find(m_out.marker) != std::string_view::npos) {
        if (!m_ready) {
          m_ready = true;
          // An event only, not a run-log line: what came before it goes first.
          flush();
          send_out(std::span<const std::string_view>(&m_ready_message, 1), true);
        }
        if (m_out.ready_test == ReadyTest::StdoutConsumed) return true;
      }
    }
    m_held.texts.push_back(line);
    return true;
  }

  // The lines of one read, taken where they lie; one look tells whether all are valid UTF-8 (no
  // UTF-8 sequence holds a line feed, so a block is valid exactly when its lines are). False once
  // the run's stop ends the monitor.
  bool take_block(const RunEvent& ev) {
    m_held.texts.reserve(m_held.texts.size() + ev.lines);
    const std::string_view text(ev.text);
    const bool valid = is_valid_utf8(text);
    for (std::size_t from = 0; from < text.size();) {
      std::size_t lf = text.find('\n', from);
      if (lf == std::string_view::npos) lf = text.size();
      const bool going = take_line(ev.kind, text.substr(from, lf - from), valid);
      from = lf + 1;
      // The block stays in the batch until its last part is out.
      if (m_held.texts.size() >= PART_LINES && from < text.size()) hand_off(true);
      if (!going) return false;
    }
    return true;
  }

  // The run's end: its line, everything out, the kind's end-of-run work.
  void take_termination(const RunEvent& ev) {
    flush();
    send_made(termination_text(m_out.terminated, ExitStatus{ev.code, ev.signal}));
    flush(true);
    m_rules.kind_steps().output_ended(m_in);
    if (m_in.completed && m_ready && ev.code && *ev.code == 0) start_completed(m_app, std::move(m_in.completed));
  }

  // One event of a batch; false once the monitor ends.
  bool take_event(const RunEvent& ev) {
    if (ev.lines > 0) return take_block(ev);
    if (stopped()) return false;
    switch (ev.kind) {
      case RunEvent::Kind::Error:
        send_made(fmt::format(fmt::runtime(m_out.shell_error), ev.text));
        return true;
      case RunEvent::Kind::Terminated:
        take_termination(ev);
        return false;
      default:
        return take_line(ev.kind, ev.text, false);
    }
  }

  void take_batch() {
    for (const auto& ev : m_batch) {
      if (!take_event(ev)) {
        m_ended = true;
        return;
      }
    }
  }

  // In the order they are destroyed in: the writer goes before the texts it writes and the log it
  // writes to.
  MonitorInputs m_in;
  AppContext& m_app;
  const RunRules& m_rules;
  const OutputRules& m_out;
  const std::string m_tag;
  bool m_ready = false;
  std::optional<HeldLogFile> m_log;
  const std::string m_prefix;
  // Each held text is both a run-log line and, behind the prefix, an event: the sink writes the
  // prefix itself, so a line is neither copied behind it nor made twice. Kept from batch to batch.
  HeldTexts m_held;
  // The batch before: its lines being written, its events sent once they are.
  HeldTexts m_in_flight;
  // The one before that, written: its events are going out.
  HeldTexts m_written;
  LogBehind m_writer;
  const std::string_view m_ready_message;
  bool m_ended = false;
  std::stop_token m_stop;
  // Lines the receiver missed since it last had room.
  std::size_t m_missed = 0;
  // Where they are kept too, from the first of them on.
  std::optional<HiddenOutput> m_hidden;
  // Handed back and forth with the channel, so neither side allocates a batch's room again.
  std::vector<RunEvent> m_batch;
};

}  // namespace

void run_output_monitor(AppContext& app, const RunRules& rules, MonitorInputs in, const std::stop_token& stop) {
  OutputMonitor(app, rules, std::move(in)).run(stop);
}

}  // namespace pelmor::runs
