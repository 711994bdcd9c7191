#pragma once
// Routes calls by name. Synchronous commands run one at a time, in call order, on the dispatcher's own
// thread (never the GTK thread); asynchronous ones run as tasks on the application's pool. Every
// error text it answers leaves masked (outbound.hpp), not_found_text's too.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "command/command_table.hpp"

namespace pelmor {

class Dispatcher {
 public:
  Dispatcher(AppContext& app, const CommandTable& table);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Any thread. False when the name is unknown: the caller then rejects with not_found_text().
  // Otherwise `respond` is called exactly once, from the sync thread or a pool thread.
  bool dispatch(Call call, Responder respond);

  // For a caller that would only wait for the answer (pelmor-dispatch, one call at a time): a
  // synchronous command runs on the calling thread, sparing the two thread hand-offs, when no
  // earlier synchronous call is queued or running, so they stay one at a time in call order. Any
  // other call goes as dispatch() does.
  bool dispatch_here(Call call, Responder respond);

  // For a window's call on the GTK thread: a quick command (CommandSpec::quick) runs here as
  // dispatch_here() runs it; any other call goes as dispatch() does.
  bool dispatch_quick_here(Call call, Responder respond);

  static std::string not_found_text(std::string_view name);

  // Calls accepted but not answered yet.
  std::size_t pending() const { return m_pending.load(); }

  // Stops taking sync calls and joins the sync thread once its queue is empty.
  void shutdown();

 private:
  void run_sync_loop(const std::stop_token& stop);
  void run_one(const CommandSpec& spec, const Call& call, const Responder& respond);
  // A synchronous call on the calling thread when the sync lane is free, else queued for it.
  void run_here_or_queue(const CommandSpec& spec, Call call, Responder respond);
  // Runs the command's on_accept, if any, into call.accepted.
  void accept(const CommandSpec& spec, Call& call);

  AppContext& m_app;
  const CommandTable& m_table;
  std::atomic<std::size_t> m_pending{0};

  struct SyncJob {
    const CommandSpec* spec;
    Call call;
    Responder respond;
  };
  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  std::deque<SyncJob> m_queue;
  // A synchronous call is running (on the sync thread or a dispatch_here caller).
  bool m_sync_busy = false;
  bool m_stopping = false;
  std::jthread m_sync_thread;
};

}  // namespace pelmor
