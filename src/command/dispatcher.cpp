/*
 * Looks calls up in the command table, runs their on_accept, then sends them to the sync queue,
 * the caller's own thread or the pool. The routes meet in run_one, which turns the handler's
 * outcome into a masked answer. m_mutex guards the queue and both flags. m_sync_busy marks the one
 * sync lane as taken, whichever thread holds it.
 */
#include "command/dispatcher.hpp"

#include "command/outbound.hpp"
#include "records/decode.hpp"

namespace pelmor {

// The thread starts inside the initialiser list and uses the mutex, queue and flags at once, so
// m_sync_thread has to stay the last member.
Dispatcher::Dispatcher(AppContext& app, const CommandTable& table)
    : m_app(app), m_table(table), m_sync_thread([this](const std::stop_token& st) { run_sync_loop(st); }) {}

Dispatcher::~Dispatcher() { shutdown(); }

std::string Dispatcher::not_found_text(std::string_view name) {
  Answer text = std::unexpected(fmt::format("Command {} not found", name));
  outbound::mask_error(text);
  return text.error();
}

void Dispatcher::accept(const CommandSpec& spec, Call& call) {
  if (!spec.on_accept) return;
  try {
    Invocation inv(m_app, call);
    call.accepted = spec.on_accept(inv);
  } catch (...) {
    // The handler decodes the call again and answers for it.
  }
}

bool Dispatcher::dispatch(Call call, Responder respond) {
  const CommandSpec* spec = m_table.find(call.name);
  if (!spec) return false;
  // Counted before the hand-off, since run_one may finish and count down before this method
  // returns.
  ++m_pending;
  accept(*spec, call);
  if (spec->runs == Runs::Sync) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(SyncJob{spec, std::move(call), std::move(respond)});
    }
    m_cv.notify_one();
  } else {
    // The task keeps this and a pointer into the table, so both must outlive it; shutdown() waits
    // for the sync thread only.
    m_app.spawn(
        [this, spec, call = std::move(call), respond = std::move(respond)]() { run_one(*spec, call, respond); });
  }
  return true;
}

bool Dispatcher::dispatch_here(Call call, Responder respond) {
  const CommandSpec* spec = m_table.find(call.name);
  if (!spec) return false;
  // Passed on before accept(), because dispatch() calls it too and on_accept would run twice.
  if (spec->runs != Runs::Sync) return dispatch(std::move(call), std::move(respond));
  run_here_or_queue(*spec, std::move(call), std::move(respond));
  return true;
}

bool Dispatcher::dispatch_quick_here(Call call, Responder respond) {
  const CommandSpec* spec = m_table.find(call.name);
  if (!spec) return false;
  if (spec->runs != Runs::Sync || !spec->quick) return dispatch(std::move(call), std::move(respond));
  run_here_or_queue(*spec, std::move(call), std::move(respond));
  return true;
}

void Dispatcher::run_here_or_queue(const CommandSpec& spec, Call call, Responder respond) {
  accept(spec, call);
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping || m_sync_busy || !m_queue.empty()) {
      ++m_pending;
      m_queue.push_back(SyncJob{&spec, std::move(call), std::move(respond)});
      m_cv.notify_all();
      return;
    }
    // Taken under the same lock as the check, so two callers cannot both find the lane free. The
    // handler then runs unlocked, and calls arriving meanwhile are queued.
    m_sync_busy = true;
  }
  ++m_pending;
  run_one(spec, call, respond);
  bool queued;
  {
    std::lock_guard lock(m_mutex);
    m_sync_busy = false;
    queued = !m_queue.empty();
  }
  // The sync thread waits only for a queued call; waking it for nothing would cost a hand-off again.
  if (queued) m_cv.notify_all();
}

void Dispatcher::run_one(const CommandSpec& spec, const Call& call, const Responder& respond) {
  Answer answer = guarded<Json>(spec.name, spec.abnormal_end, [&] {
    Invocation inv(m_app, call);
    return spec.handler(inv);
  });
  if (!answer && call.payload) answer = std::unexpected(records::shorten_quoted_inputs(answer.error(), *call.payload));
  // Whatever produced the text (a tool's last lines, an exception), it leaves the program here.
  outbound::mask_error(answer);
  call.accepted.reset();
  try {
    respond(std::move(answer));
  } catch (...) {
    // A reply to a page that has gone away is dropped.
  }
  // Comes after the responder, so pending() still counts a call whose answer is being delivered.
  --m_pending;
}

void Dispatcher::run_sync_loop(const std::stop_token& stop) {
  for (;;) {
    SyncJob job;
    {
      std::unique_lock lock(m_mutex);
      // A stop request ends this wait even when the condition is false, so the queue and the busy
      // flag are looked at again below.
      m_cv.wait(lock, stop, [this] { return !m_queue.empty() && !m_sync_busy; });
      if (m_queue.empty()) return;  // stop requested and nothing left
      // Stopping with calls left: they still run, after the one running elsewhere.
      m_cv.wait(lock, [this] { return !m_sync_busy; });
      job = std::move(m_queue.front());
      m_queue.pop_front();
      m_sync_busy = true;
    }
    run_one(*job.spec, job.call, job.respond);
    {
      std::lock_guard lock(m_mutex);
      // Needs no notify: only this thread waits on m_cv, and it tests the condition again on its
      // next turn.
      m_sync_busy = false;
    }
  }
}

// A repeated call finds the thread no longer joinable and returns. Must not be called from the
// sync thread, which cannot join itself.
void Dispatcher::shutdown() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  if (!m_sync_thread.joinable()) return;
  m_sync_thread.request_stop();
  m_cv.notify_all();
  m_sync_thread.join();
}

}  // namespace pelmor
