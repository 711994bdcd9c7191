#pragma once
// A run's child and the stream of its events: each output line of either stream, facility errors,
// then one termination, delivered in order through a bounded channel, so a slow reader slows the
// child's output instead of dropping lines (room for several reads' worth of lines, so a read's lines
// travel in one hand-off and the threads wake once per read at most, not per line or per few lines). The termination
// comes after both streams have ended (or a short grace after the child's own end, when a descendant keeps a pipe
// open); once the reader has gone, the output is still drained and discarded so no descendant blocks on a pipe.
// Each line's secrets are masked as it is read, once (masked_line_secrets, base/secret_mask.hpp): every
// reader of the stream, the cause line of its end included, only ever sees the masked line. The two
// streams are masked as one text (StreamSecrets, base/secret_streams.hpp), so a secret's name that
// ends a line of one has its value masked on the next line of the other.
//
// Threads: two readers and one termination waiter per child, all started in the given ThreadGroup;
// each ends with its stream, or soon after its stop token is set.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/thread_group.hpp"
#include "platform/process.hpp"

namespace pelmor::runs {

struct RunEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string text;  // the line's bytes (its LF removed), or the error text; a block's lines, each with its LF
  std::optional<int> code;
  std::optional<int> signal;
  // Above 0: a block, the lines of one read of the stream (`kind`), in order. Only next_blocks()
  // hands blocks out; every other read hands out one event per line.
  std::uint32_t lines = 0;
};

// The first line of a run's error output that says what went wrong ("OSError: [Errno 98] Address
// already in use"), skipping a traceback's header and frames. Filled by the channel's producers;
// read from any thread.
class CauseLine {
 public:
  // The lines of `text` (one line, or a block's lines each ending in LF), until a cause is found.
  void offer(std::string_view text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_line;
  std::atomic<bool> m_found{false};
};

class RunEventChannel {
 public:
  explicit RunEventChannel(std::size_t capacity = 16384) : m_capacity(capacity ? capacity : 1) {}
  // Blocks until an event is there; nullopt at the end of the stream or once `stop` is set.
  std::optional<RunEvent> next(std::stop_token stop = {});
  // Blocks until an event is there, then takes every queued event (in order) at once; empty at the
  // end of the stream or once `stop` is set.
  std::vector<RunEvent> next_batch(std::stop_token stop = {});
  // The same into `out` (emptied first), so a reader that drains batch after batch keeps one
  // vector's memory instead of fresh memory each time; false when it is left empty.
  bool next_batch(std::vector<RunEvent>& out, std::stop_token stop = {});
  // As next_batch(out), but the lines of one read stay together as one block (RunEvent::lines), so a
  // reader that handles lines in place takes none of them apart.
  bool next_blocks(std::vector<RunEvent>& out, std::stop_token stop = {});
  // True once the stream has ended and every event was taken.
  bool ended();
  // True when an event waits to be taken (a batch would come without waiting).
  bool has_queued();
  // The reader is gone: later events are dropped and pushes never block again.
  void close_receiver();

  // Producer side. Returns false when the receiver is gone or the stream has ended.
  bool push(RunEvent e);
  // The `lines` whole lines of one read, each ending in LF, as one block, taken once there is room
  // (so the queue may pass its capacity by one read's lines). False as push(). `text` is taken and
  // left empty, holding the room of a block given back when there is one.
  bool push_block(RunEvent::Kind kind, std::string& text, std::uint32_t lines);
  // The reader is done with these blocks' text: their room is kept for the next reads.
  void give_back(std::vector<RunEvent>& blocks);
  void end();
  // The cause line of the run's error output, as the lines come in.
  const std::shared_ptr<CauseLine>& cause() const { return m_cause; }

 private:
  std::shared_ptr<CauseLine> m_cause = std::make_shared<CauseLine>();
  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  std::size_t m_capacity;
  // The queued events are m_queue[m_head..]: a vector, swapped with the reader's at each batch, so
  // the two keep their memory from batch to batch instead of allocating for every few events. A
  // block counts as its lines; of the first one, the bytes before m_front_offset were taken already.
  std::vector<RunEvent> m_queue;
  std::size_t m_head = 0;
  std::size_t m_count = 0;   // queued lines and events
  std::size_t m_blocks = 0;  // queued blocks
  std::size_t m_front_offset = 0;
  std::size_t queued() const { return m_count; }
  bool empty() const { return m_count == 0; }
  void take_all(std::vector<RunEvent>& out);
  void take_blocks(std::vector<RunEvent>& out);
  // Waits as next_batch does, then takes what is queued into `out` with `take`.
  bool take_when_queued(std::vector<RunEvent>& out, std::stop_token stop,
                        void (RunEventChannel::*take)(std::vector<RunEvent>&));
  void drop_all();
  // Room of blocks given back, for the next ones (a few, so a burst does not keep its memory).
  std::vector<std::string> m_spare;
  bool m_ended = false;
  bool m_receiver_gone = false;
};

// What a child left by the end of its output: the lines its reader kept, each with its LF, and how it
// ended (none: a stop came first, or its end could not be waited for).
struct ChildEnd {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<ExitStatus> exit;
};
// What a reader of the output to its end does with a line once it has seen it.
enum class KeepLine {
  InChildEnd,  // appended to its stream's bytes in the ChildEnd
  No,
};
// Each line of a child's output as it comes (`kind`: Stdout or Stderr; the line's bytes without its
// LF, which the reader may change before it is kept).
using LineReader = std::function<KeepLine(RunEvent::Kind kind, std::string& line)>;

// Reads a child's events to their end, the termination (which comes a short grace after the child's
// own end when a descendant holds a pipe open), or until `stop`: each line to `each`, facility errors
// skipped. The receiver is then closed, so the rest is drained.
ChildEnd read_to_end(RunEventChannel& events, const LineReader& each, const std::stop_token& stop);

struct RunChild {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<RunEventChannel> events;
};

// The start error when the thread group no longer takes threads.
inline constexpr const char* SHUTTING_DOWN = "The application is shutting down";

// Spawns `program` with the arguments in `cwd` with exactly `env`; stdin is a pipe held by the
// handle. The error is the facility's text; a child whose threads cannot start is ended. `held`: the
// program starts only with the child's start_held(), its readers already waiting (SpawnOptions::held).
// A child that ends by a signal (a guard killed alone) has what is left of its run (its process group,
// the processes carrying the run mark of `env`) ended before its end is told (end_run_remains).
Result<RunChild> spawn_run_child(ThreadGroup& threads, const std::string& program, const std::vector<std::string>& args,
                                 const std::string& cwd, const Environment& env, bool held = false,
                                 std::chrono::milliseconds drain_grace = std::chrono::milliseconds(2000));

// True while the run's direct child runs or any member of its process group is left.
bool run_group_alive(const ChildProcess& child);
// Kills the direct child alone (never a pid that has already ended); the error is the system's text.
Result<void> kill_direct_child(const ChildProcess& child);
// Ends the run's tree, or the direct child when the tree cannot be ended; the tree's error, if any.
Result<void> end_run_tree(const ChildProcess& child);

// Sleeps `d` unless `stop` is set first; false when it was.
bool pause_for(const std::stop_token& stop, std::chrono::milliseconds d);

}  // namespace pelmor::runs
