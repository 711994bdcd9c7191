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

#include "base/text.hpp"
#include "command/app_context.hpp"
#include "services/log/log_writer.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/run_log.hpp"

namespace pelmor::runs {

namespace {

bool is_set(const StopFlag& flag) { return flag && flag->load(); }

// A batch longer than this goes to the run log and out in parts of this many lines, so the writing
// of one part overlaps the sending of the part before.
constexpr std::size_t PART_LINES = 4096;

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

}  // namespace

void run_output_monitor(AppContext& app, const RunRules& rules, MonitorInputs in, const std::stop_token& stop) {
  const OutputRules& out = rules.output;
  const std::string tag(run_kind_name(rules.kind));
  bool ready = false;
  // Held open for the whole run instead of opened for every line.
  std::optional<HeldLogFile> log;
  if (in.log_path) log.emplace(*in.log_path);
  // The events of one drained batch go out together: one write to the run log and one hand-off of
  // the log events, in the order the lines came. The write runs while the batch before's events go
  // out and the next batch is taken in (a long batch goes in parts, which overlap the same way), or at
  // once when nothing more has come; whatever is held or in flight is written and sent before the
  // ready event and the termination.
  const std::string prefix = fmt::format("[{}] ", in.nickname);
  // Each held text is both a run-log line and, behind the prefix, an event: the sink writes the
  // prefix itself, so a line is neither copied behind it nor made twice. Kept from batch to batch.
  HeldTexts held;
  // The batch before: its lines being written, its events sent once they are.
  HeldTexts in_flight;
  // The one before that, written: its events are going out.
  HeldTexts written;
  LogBehind writer(log, tag);
  const auto send_out = [&](std::span<const std::string_view> texts) {
    try {
      app.send_lines(rules.log_event, prefix, texts);
    } catch (...) {
      // A failed emission is dropped.
    }
  };
  const auto finish = [&] {
    if (!in_flight.empty()) {
      writer.wait();
      send_out(in_flight.texts);
    }
    in_flight.clear(*in.events);
  };
  // Everything held, written and sent now.
  const auto flush = [&] {
    finish();
    if (held.empty()) return;
    writer.write_now(held.texts);
    send_out(held.texts);
    // What they point into stays until the batch is done: the line being taken may be one of them.
    held.texts.clear();
  };
  // At the end of a batch (or part): what it held is written while the batch before's events go
  // out and the next batch is taken in. When nothing more has come and nothing is going out, a
  // hand-off to the writer would only add two wake-ups: it is written and sent at once.
  const auto hand_off = [&](bool more_coming) {
    writer.wait();
    written.swap(in_flight);
    in_flight.swap(held);
    if (more_coming || !written.empty()) {
      writer.start(in_flight.texts);
      if (!written.empty()) send_out(written.texts);
      written.clear(*in.events);
      return;
    }
    if (!in_flight.empty()) {
      writer.write_now(in_flight.texts);
      send_out(in_flight.texts);
    }
    in_flight.clear(*in.events);
  };
  const auto send_made = [&](std::string text) { held.texts.push_back(held.made.emplace_back(std::move(text))); };
  const std::string_view ready_message(out.ready_message);
  bool ended = false;
  // One line of the stream `kind`; false once the run's stop ends the monitor.
  const auto take_line = [&](RunEvent::Kind kind, std::string_view text, bool valid) {
    if (out.stop_flag == MonitorStop::EndsAtNextEvent && is_set(in.stop_flag)) return false;
    const std::string_view line = output_line(text, valid, held.made);
    if (line.empty()) return true;
    if (out.ready_test != ReadyTest::None) {
      const bool tested = out.ready_test == ReadyTest::StdoutConsumed ? kind == RunEvent::Kind::Stdout : !ready;
      if (tested && line.find(out.marker) != std::string_view::npos) {
        if (!ready) {
          ready = true;
          // An event only, not a run-log line: what came before it goes first.
          flush();
          send_out(std::span<const std::string_view>(&ready_message, 1));
        }
        if (out.ready_test == ReadyTest::StdoutConsumed) return true;
      }
    }
    held.texts.push_back(line);
    return true;
  };
  // Handed back and forth with the channel, so neither side allocates a batch's room again.
  std::vector<RunEvent> batch;
  while (!ended) {
    // Nothing more yet: the batch before goes out now rather than with the next one.
    if (!in_flight.empty() && !in.events->has_queued()) finish();
    if (!in.events->next_blocks(batch, stop)) break;
    for (auto& ev : batch) {
      if (ev.lines > 0) {
        // The lines of one read, taken where they lie; one look tells whether all are valid UTF-8
        // (no UTF-8 sequence holds a line feed, so a block is valid exactly when its lines are).
        held.texts.reserve(held.texts.size() + ev.lines);
        const std::string_view text(ev.text);
        const bool valid = is_valid_utf8(text);
        for (std::size_t from = 0; from < text.size() && !ended;) {
          std::size_t lf = text.find('\n', from);
          if (lf == std::string_view::npos) lf = text.size();
          ended = !take_line(ev.kind, text.substr(from, lf - from), valid);
          from = lf + 1;
          // The block stays in `batch` until its last part is out.
          if (held.texts.size() >= PART_LINES && from < text.size()) hand_off(true);
        }
        if (ended) break;
        continue;
      }
      if (out.stop_flag == MonitorStop::EndsAtNextEvent && is_set(in.stop_flag)) {
        ended = true;
        break;
      }
      if (ev.kind == RunEvent::Kind::Error) {
        send_made(fmt::format(fmt::runtime(out.shell_error), ev.text));
        continue;
      }
      if (ev.kind == RunEvent::Kind::Terminated) {
        send_made(fmt::format(fmt::runtime(out.terminated), exit_words(ExitStatus{ev.code, ev.signal})));
        flush();
        if (out.clears_request_at_end && rules.stop.clear) rules.stop.clear(in.nickname);
        if (in.completed && ready && ev.code && *ev.code == 0) start_completed(app, std::move(in.completed));
        ended = true;
        break;
      }
      if (!take_line(ev.kind, ev.text, false)) {
        ended = true;
        break;
      }
    }
    // The batch's blocks stay with its texts until they are out; the held ones of the batch before
    // (already out) come back as the room for the next batch.
    held.blocks.swap(batch);
    hand_off(in.events->has_queued());
  }
  finish();
  in.events->close_receiver();
}

}  // namespace pelmor::runs
