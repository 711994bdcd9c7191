// pelmor-dispatch: the program's start-up without a window. Reads one JSON call per line on stdin,
// writes one JSON line per answer and per event on stdout.
//
//   in:  {"id":1,"cmd":"get_app_mode","args":{}}          (optional: "async":true, "raw":true, "window":"main")
//   out: {"id":1,"ok":false}  |  {"id":1,"err":"…"}  |  {"event":"teleop-log","payload":"…"}
//
// Calls are dispatched in input order and each answer is awaited before the next line is dispatched,
// unless the line carries "async":true. The input is read on a thread of its own, so its end is seen
// while a waited call is under way: what is under way then ends as at a close (helper tools,
// requests, runs through their stops), every line already written is still dispatched and answered
// (those that need what the close ended fail at their start), the answers still due are awaited
// (bounded by PELMOR_DISPATCH_DRAIN_SECONDS, default 60), then the program ends its background work
// and exits 0. SIGTERM or SIGHUP end it the same way, without waiting for the answers of calls not
// waited for; SIGINT, or a second signal, at once, without dispatching what is left.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "base/diagnostic.hpp"
#include "base/fs_util.hpp"
#include "base/json_text.hpp"
#include "base/line_batch.hpp"
#include "base/text.hpp"
#include "records/record.hpp"
#include "records/source.hpp"

namespace {

// Process-wide by nature: one standard output for the process.
std::mutex g_out_mutex;

// Room for the answers to a whole read of calls, so those that are ready together go out in one write
// (the standard size would write every 4 KiB).
constexpr std::size_t OUT_BUFFER = 1 << 20;

// `hold`: the line may wait in the output buffer; the main thread passes it for the answers it writes
// itself, and flushes before it waits for anything (flush_held): more input, a waited call, a
// synchronous command, the end. Every other line goes out at once, and takes what was held with it,
// in order.
void write_text(std::string_view s, bool hold) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(s.data(), 1, s.size(), stdout);
  if (!hold) std::fflush(stdout);
}

// {"id":…,"ok":…} or {"id":…,"err":"…"}, as the tree of those two keys prints, without making it.
// Invalid UTF-8 from a child's output must not end the harness.
std::string answer_line(const pelmor::Json& id, const pelmor::Answer& answer) {
  constexpr auto REPLACE = pelmor::Json::error_handler_t::replace;
  std::string s = "{\"id\":";
  // Most ids are whole numbers: their digits, as the tree's writer prints them.
  if (id.is_number_unsigned()) {
    s += std::to_string(id.get<std::uint64_t>());
  } else if (id.is_number_integer()) {
    s += std::to_string(id.get<std::int64_t>());
  } else {
    s += id.dump(-1, ' ', false, REPLACE);
  }
  if (!answer) {
    s += ",\"err\":";
    pelmor::append_json_string(s, answer.error());
  } else if (answer->is_string()) {
    s += ",\"ok\":";
    pelmor::append_json_string(s, answer->get_ref<const std::string&>());
  } else {
    s += ",\"ok\":";
    pelmor::append_json(s, *answer);
  }
  s += "}\n";
  return s;
}

// Writes out what the main thread held (nothing when nothing is buffered).
void flush_held() {
  std::lock_guard lock(g_out_mutex);
  std::fflush(stdout);
}

// Event lines go into the output buffer and one flusher writes them out a moment later, so a run
// printing thousands of lines costs a write per batch rather than per line. Answers are flushed at
// once, with every event before them, so the order on stdout is the order of writing.
class EventFlusher {
 public:
  EventFlusher() : m_thread([this](const std::stop_token& st) { loop(st); }) {}
  EventFlusher(const EventFlusher&) = delete;
  EventFlusher& operator=(const EventFlusher&) = delete;

  // Called with g_out_mutex held, after an event was written to the buffer.
  void written() {
    {
      std::lock_guard lock(m_mutex);
      if (m_dirty) return;
      m_dirty = true;
    }
    m_cv.notify_one();
  }

 private:
  void loop(const std::stop_token& st) {
    for (;;) {
      {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait(lock, st, [&] { return m_dirty; })) break;
        // A moment to gather the lines that follow.
        m_cv.wait_for(lock, st, std::chrono::milliseconds(1), [] { return false; });
      }
      std::lock_guard out(g_out_mutex);
      {
        std::lock_guard lock(m_mutex);
        m_dirty = false;
      }
      std::fflush(stdout);
    }
    std::lock_guard out(g_out_mutex);
    std::fflush(stdout);
  }

  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  bool m_dirty = false;
  std::jthread m_thread;
};

class StdoutEvents final : public pelmor::EventSink {
 public:
  explicit StdoutEvents(EventFlusher& flusher) : m_flusher(flusher) {}
  void emit(std::string_view event, const pelmor::Json& payload) override {
    pelmor::Json line;
    line["event"] = event;
    line["payload"] = payload;
    std::string s = line.dump(-1, ' ', false, pelmor::Json::error_handler_t::replace);
    s += '\n';
    std::lock_guard lock(g_out_mutex);
    std::fwrite(s.data(), 1, s.size(), stdout);
    m_flusher.written();
  }
  // The same lines as emit() writes, made as text (no tree per event) and written out at once: the
  // batch is already one write, so waking the flusher for it would only add a hand-off and a delay.
  void emit_strings(std::string_view event, std::span<const std::string> payloads) override {
    write_batch(event, {}, payloads);
  }
  void emit_strings(std::string_view event, std::string_view prefix, std::span<const std::string> texts) override {
    write_prefixed(event, prefix, texts);
  }
  void emit_string_views(std::string_view event, std::string_view prefix,
                         std::span<const std::string_view> texts) override {
    write_prefixed(event, prefix, texts);
  }

 private:
  template <class Text>
  void write_prefixed(std::string_view event, std::string_view prefix, std::span<const Text> texts) {
    if (pelmor::is_valid_utf8(prefix)) {
      write_batch(event, prefix, texts);
      return;
    }
    // A prefix cut inside a UTF-8 sequence would be repaired together with what follows it.
    const std::vector<std::string> owned(texts.begin(), texts.end());
    write_batch(event, {}, std::span<const std::string>(joined(prefix, owned)));
  }

  // One line per text: the event's head and the prefix's escaped text made once for the batch.
  template <class Text>
  static void write_batch(std::string_view event, std::string_view prefix, std::span<const Text> texts) {
    if (texts.empty()) return;
    std::string head = "{\"event\":";
    pelmor::append_json_string(head, event);
    head += ",\"payload\":\"";
    pelmor::append_json_string_contents(head, prefix);
    static constexpr std::string_view TAIL = "\"}\n";
    std::size_t size = 0;
    bool plain = true;
    for (const auto& t : texts) {
      size += head.size() + t.size() + TAIL.size();
      plain = plain && pelmor::is_plain_json_text(t);
    }
    // Kept between batches: a run's monitor writes one after another, and fresh memory for each
    // would cost its page faults again.
    thread_local std::string s;
    std::string_view out;
    if (plain) {
      // Most batches: every text is its own JSON text, so each line is copied straight to its spot.
      const pelmor::BatchHead<128> lead(head);
      char* at = lead.make_room(s, size);
      for (const auto& t : texts) at = lead.put(at, t, TAIL);
      out = std::string_view(s.data(), size);
    } else {
      s.clear();
      s.reserve(size + size / 8);
      for (const auto& t : texts) {
        s += head;
        pelmor::append_json_string_contents(s, t);
        s += TAIL;
      }
      out = s;
    }
    {
      // What the buffer holds goes first; the batch then goes out in one write of its own, not
      // copied through the buffer in pieces.
      std::lock_guard lock(g_out_mutex);
      std::fflush(stdout);
      (void)pelmor::write_all(STDOUT_FILENO, out);
    }
    pelmor::give_back_large_room(s);
  }

  EventFlusher& m_flusher;
};

// SIGTERM, SIGINT and SIGHUP end the harness the way the end of its input does, so the runs are
// stopped through their own stops before it exits; a second one, or a SIGINT, ends them at once
// (`on_signal(true)`). The three are blocked in every thread (the watcher is made before any other
// thread) and taken by one watcher thread, which wakes the input's reader from its read with
// SIGUSR1 until the reader has stopped reading.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(bool at_once)> on_signal) : m_on_signal(std::move(on_signal)) {
    sigemptyset(&m_set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&m_set, s);
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
    struct sigaction wake {};
    wake.sa_handler = [](int) {};  // no SA_RESTART: a blocked read returns EINTR
    sigemptyset(&wake.sa_mask);
    sigaction(SIGUSR1, &wake, nullptr);
    m_thread = std::thread([this] { watch(); });
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    m_quit = true;
    pthread_kill(m_thread.native_handle(), SIGHUP);
    m_thread.join();
  }

  bool signalled() const { return m_signal.load() != 0; }
  // A SIGINT or a second signal: what is left is not dispatched, and answers are not waited for.
  bool at_once() const { return m_at_once.load(); }
  // The reader has stopped reading: no more wake-ups.
  void reading_over() { m_left = true; }
  // Wake-ups go only to the reader's read of the input (the calling thread): a synchronous command
  // that runs on the main thread never sees its system calls interrupted.
  void reading(bool now) {
    if (now) m_reader = pthread_self();
    m_reading = now;
  }

 private:
  void watch() {
    const timespec slice{0, 50'000'000};
    while (!m_quit) {
      // Idle, it sleeps until a signal; once one came, it wakes every slice to repeat the wake-up.
      const int sig = m_signal.load() == 0 ? sigwaitinfo(&m_set, nullptr) : sigtimedwait(&m_set, nullptr, &slice);
      if (m_quit) return;
      if (sig > 0) {
        const bool first = m_signal.load() == 0;
        if (first) m_signal = sig;
        if (!first || sig == SIGINT) m_at_once = true;
        if (m_on_signal) m_on_signal(m_at_once.load());
      }
      // Repeated: the signal may land just before the reader enters its read.
      if (m_signal.load() != 0 && !m_left && m_reading) pthread_kill(m_reader, SIGUSR1);
    }
  }

  sigset_t m_set{};
  pthread_t m_reader{};  // written before m_reading is set, read after it was seen set
  std::function<void(bool)> m_on_signal;
  std::atomic<int> m_signal{0};
  std::atomic<bool> m_quit{false}, m_left{false}, m_reading{false}, m_at_once{false};
  std::thread m_thread;
};

// What can be told about a line before (or without) parsing it: how deep it nests, and the value of
// its top-level "id" when that value reads on its own. Iterative, so any depth is safe to scan.
struct LineShape {
  int depth = 0;
  pelmor::Json id;  // null when absent or unreadable
};

LineShape scan_line(std::string_view s) {
  LineShape shape;
  int depth = 0;
  char last = 0;  // last structural character outside strings
  std::size_t i = 0;
  const auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  };
  // Index just past the string that opens at s[i].
  const auto string_end = [&](std::size_t at) {
    std::size_t k = at + 1;
    while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
    return std::min(k + 1, s.size());
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t end = string_end(i);
      const bool key = depth == 1 && (last == '{' || last == ',');
      const std::string_view text = s.substr(i, end - i);
      i = end;
      last = '"';
      if (!key || text != "\"id\"") continue;
      skip_ws();
      if (i >= s.size() || s[i] != ':') continue;
      ++i;
      skip_ws();
      std::size_t value_end = i;
      if (value_end < s.size() && s[value_end] == '"') {
        value_end = string_end(value_end);
      } else {
        while (value_end < s.size() && std::string_view(",}] \t\r\n").find(s[value_end]) == std::string_view::npos)
          ++value_end;
      }
      auto v = pelmor::records::parse_utf8_text<pelmor::Json>(s.substr(i, value_end - i));
      shape.id = v && (v->is_number() || v->is_string()) ? std::move(*v) : pelmor::Json();
      i = value_end;
      continue;
    }
    if (c == '{' || c == '[') shape.depth = std::max(shape.depth, ++depth);
    if (c == '}' || c == ']') --depth;
    if (c == '{' || c == '[' || c == '}' || c == ']' || c == ',' || c == ':') last = c;
    ++i;
  }
  return shape;
}

// Standard input read in blocks on a thread of its own, so that the end of the input (or a signal)
// is seen while the main thread runs a waited call: `on_end` then starts the close on the reader's
// thread, whatever call is under way. Everything read is kept for the main thread, in order; the
// reader waits while much is kept unread (a writer far ahead), looking meanwhile for its hang-up.
class InputReader {
 public:
  // `on_end(true)` at the end of the input (or its hang-up), `on_end(false)` after a signal; once.
  InputReader(SignalWatch& signals, std::function<void(bool input_ended)> on_end)
      : m_signals(signals), m_on_end(std::move(on_end)), m_thread([this] { run(); }) {}
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  ~InputReader() { m_thread.join(); }

  // Appends to `buf` what was read since the last call, waiting for it; false once nothing more
  // will come (the end was read, or the reader stopped after a signal).
  bool take(std::string& buf) {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return !m_kept.empty() || m_over; });
    if (m_kept.empty()) return false;
    // Most reads end on a whole line, so nothing is left to append to.
    if (buf.empty()) {
      buf.swap(m_kept);
    } else {
      buf += m_kept;
    }
    m_kept.clear();
    m_cv.notify_all();
    return true;
  }

 private:
  // Far more than any script writes ahead; the pipe's own room comes on top.
  static constexpr std::size_t KEPT_LIMIT = std::size_t{16} << 20;

  void run() {
    const bool signalled = read_all();
    // Nothing the writer sent before the signal is lost: what is in the pipe already is kept too.
    if (signalled) read_what_is_written();
    m_signals.reading_over();
    if (!m_close_started) m_on_end(!signalled);
    std::lock_guard lock(m_mutex);
    m_over = true;
    m_cv.notify_all();
  }

  // Reads until the end of the input (false) or a signal (true).
  bool read_all() {
    char chunk[65536];
    for (;;) {
      if (!wait_for_room()) return true;
      m_signals.reading(true);
      ssize_t n = -1;
      if (!m_signals.signalled()) n = ::read(0, chunk, sizeof chunk);
      m_signals.reading(false);
      if (n > 0) {
        keep(chunk, static_cast<std::size_t>(n));
      } else if (m_signals.signalled()) {
        return true;
      } else if (n == 0 || errno != EINTR) {
        return false;
      }
    }
  }

  void read_what_is_written() {
    char chunk[65536];
    for (std::size_t got = 0; got < KEPT_LIMIT;) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return;
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return;
      keep(chunk, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
  }

  void keep(const char* data, std::size_t size) {
    std::lock_guard lock(m_mutex);
    m_kept.append(data, size);
    m_cv.notify_all();
  }

  // Waits while too much is kept unread; a hang-up of the writer meanwhile is the end of the input
  // for the close, though what it wrote is still read. False after a signal.
  bool wait_for_room() {
    std::unique_lock lock(m_mutex);
    while (m_kept.size() >= KEPT_LIMIT) {
      if (m_signals.signalled()) return false;
      if (!m_close_started) {
        pollfd p{0, 0, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
          m_close_started = true;
          lock.unlock();
          m_on_end(true);
          lock.lock();
          continue;
        }
      }
      m_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }

  SignalWatch& m_signals;
  std::function<void(bool)> m_on_end;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::string m_kept;            // read, not yet taken
  bool m_over = false;           // nothing more will be kept
  bool m_close_started = false;  // on_end ran (reader thread only)
  std::thread m_thread;          // last: starts once the rest is made
};

// The reader's blocks cut into lines (LF removed; a last line without LF still counts).
class InputLines {
 public:
  explicit InputLines(InputReader& reader) : m_reader(reader) {}

  // False at the end of the input, once every line was given.
  bool next(std::string& line) {
    for (;;) {
      if (const auto nl = m_buf.find('\n', m_pos); nl != std::string::npos) {
        line.assign(m_buf, m_pos, nl - m_pos);
        m_pos = nl + 1;
        return true;
      }
      if (m_eof) {
        if (m_pos >= m_buf.size()) return false;
        line.assign(m_buf, m_pos);
        m_pos = m_buf.size();
        return true;
      }
      m_buf.erase(0, m_pos);
      m_pos = 0;
      // No answer waits in the buffer while this thread waits for input.
      flush_held();
      if (!m_reader.take(m_buf)) m_eof = true;
    }
  }

 private:
  InputReader& m_reader;
  std::string m_buf;
  std::size_t m_pos = 0;
  bool m_eof = false;
};

struct Outstanding {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
};

struct Request {
  pelmor::Json id;
  pelmor::Call call;
  bool async = false;
};

// One input line as a call; a blank line gives none, and a line that is not a call is answered here.
std::optional<Request> read_request(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return std::nullopt;
  // The reader refuses a line nested deeper than it allows, so a tree that came out of it is safe to
  // copy and write (both recursive); the line is scanned only to answer one that did not.
  pelmor::Json req = pelmor::records::parse_call_line<pelmor::Json>(line).value_or(pelmor::Json());
  // "raw" and "async" are flags: absent or null is false, and anything but a boolean makes the line
  // no call (a tree's bool read of it would throw and end the harness).
  const auto flag = [&req](const char* key) -> std::optional<bool> {
    const auto it = req.find(key);
    if (it == req.end() || it->is_null()) return false;
    return it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
  };
  const auto cmd = req.is_object() ? req.find("cmd") : req.end();
  const auto raw = flag("raw"), async = flag("async");
  if (cmd == req.end() || !cmd->is_string() || !raw || !async) {
    const LineShape shape = scan_line(line);
    write_text(answer_line(shape.id, std::unexpected(shape.depth >= pelmor::records::MAX_DEPTH
                                                         ? "malformed request line: recursion limit exceeded"
                                                         : "malformed request line")),
               true);
    return std::nullopt;
  }
  Request r;
  // Taken out of the tree, not copied: it is dropped right after.
  const auto take = [&req](const char* key) {
    const auto it = req.find(key);
    return it == req.end() ? std::optional<pelmor::Json>() : std::optional<pelmor::Json>(std::move(*it));
  };
  r.call.name = std::move(cmd->get_ref<std::string&>());
  r.id = take("id").value_or(pelmor::Json());
  if (!*raw) r.call.payload = take("args").value_or(pelmor::Json::object());
  if (const auto w = req.find("window"); w != req.end() && w->is_string())
    r.call.window_label = std::move(w->get_ref<std::string&>());
  r.async = *async;
  return r;
}

// Dispatches one call and, unless it is not waited for, waits for its answer.
void dispatch_request(pelmor::Application& app, Request request, Outstanding& out, SignalWatch& signals) {
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(out.mutex);
    ++out.count;
  }
  const bool async = request.async;
  // An answer made on this thread (a waited synchronous call and a quick one not waited for run right
  // here, below) is held until this thread would wait, so answers that are ready together go out in
  // one write: a write per read of calls written ahead.
  auto respond = [id = std::move(request.id), &out, done, main = std::this_thread::get_id()](pelmor::Answer answer) {
    write_text(answer_line(id, answer), std::this_thread::get_id() == main);
    std::lock_guard lock(out.mutex);
    *done = true;
    --out.count;
    out.cv.notify_all();
  };
  const std::string name = request.call.name;
  // A call waited for runs its synchronous command right here; one that is not waited for must not
  // hold up the reading: only a quick one may run here, when the synchronous lane is free, as the
  // window runs them.
  auto& dispatcher = app.dispatcher();
  if (!async) flush_held();
  if (!(async ? dispatcher.dispatch_quick_here(std::move(request.call), respond)
              : dispatcher.dispatch_here(std::move(request.call), respond))) {
    respond(std::unexpected(pelmor::Dispatcher::not_found_text(name)));
  }
  // A close ends what the call waits for, so its answer still comes before the next line's; only
  // an end at once does not wait for it.
  if (!async) {
    std::unique_lock lock(out.mutex);
    out.cv.wait(lock, [&] { return *done || signals.at_once(); });
  }
}

}  // namespace

static int run_harness(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Before anything is written; a terminal keeps its line at a time.
  static char out_buffer[OUT_BUFFER];
  if (!::isatty(STDOUT_FILENO)) (void)std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  // Output on a pipe gets room for a burst of event lines, so a chatty run's writes block on a
  // slower reader less often (a file or a terminal is left as it is; so is a refusal).
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  Outstanding out;
  // The application a signal closes, once it exists (under `closing`).
  std::mutex closing;
  pelmor::Application* closable = nullptr;
  // Set once the input has ended, which closes as a first signal does: a signal after it is a second
  // close, and the runs still finishing end at once.
  std::atomic<bool> input_ended{false};
  SignalWatch signals([&out, &closing, &closable, &input_ended](bool at_once) {
    {
      std::lock_guard lock(closing);
      if (closable) {
        closable->begin_close();
        if (at_once || input_ended.load()) closable->end_runs_now();
      }
    }
    std::lock_guard lock(out.mutex);
    out.cv.notify_all();
  });
  EventFlusher flusher;
  const bool kiosk = pelmor::detect_kiosk_mode_from_environment(argc, argv);
  pelmor::print_mode_line(kiosk);

  std::unique_ptr<pelmor::Application> app;
  try {
    app = pelmor::Application::create(kiosk, std::make_shared<StdoutEvents>(flusher));
  } catch (const std::exception& e) {
    pelmor::log_diagnostic("error while building the application: {}", e.what());
    return 101;
  }
  {
    std::lock_guard lock(closing);
    closable = app.get();
  }
  if (signals.signalled()) app->begin_close();
  app->run_setup_hook();

  {
    // The end of input is how a parent ends the harness, so it ends what is under way as the window's
    // close does, and every caller still waiting hears why: a helper (a scan, a switch, the untorque
    // tool) within its grace, a request its transfer cut, a run (a calibration answers only when it
    // ends) through its own stop. None of them holds the end for its own limit. A signal's close is
    // begun by the watcher; its runs are finished here too.
    InputReader reader(signals, [&](bool ended) {
      if (ended) input_ended = true;
      app->begin_close();
      app->finish_runs();
      std::lock_guard lock(out.mutex);
      out.cv.notify_all();
    });
    std::string line;
    InputLines input(reader);
    while (!signals.at_once() && input.next(line)) {
      if (auto request = read_request(line)) dispatch_request(*app, std::move(*request), out, signals);
    }
    flush_held();
    // Leaving the scope waits for the reader, which ends after a signal too, and so for its close.
  }
  flush_held();
  long drain = 60;
  if (const char* d = std::getenv("PELMOR_DISPATCH_DRAIN_SECONDS")) drain = std::strtol(d, nullptr, 10);
  // Asked to stop: answers still due are not waited for.
  if (signals.signalled()) drain = 0;
  {
    std::unique_lock lock(out.mutex);
    out.cv.wait_for(lock, std::chrono::seconds(drain), [&] { return out.count == 0; });
  }
  // As the program closes: nothing outstanding holds the end. Then every background thread and
  // task is ended (a thread blocked on a child is woken, not waited for), so nothing touches the
  // application, `out` or stdout once main returns.
  app->begin_close();
  app->shutdown();
  {
    std::lock_guard lock(closing);
    closable = nullptr;
  }
  app.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}

int main(int argc, char** argv) {
  // Nothing may escape main: a failure ends the harness with a message instead of an abort.
  try {
    return run_harness(argc, argv);
  } catch (const std::exception& e) {
    pelmor::log_diagnostic("pelmor-dispatch failed: {}", e.what());
  } catch (...) {
    pelmor::log_diagnostic("pelmor-dispatch failed");
  }
  return 101;
}
