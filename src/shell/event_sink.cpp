#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include "base/env.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "shell/shell.hpp"

// The back end's events on their way to the windows: queued from any thread, in runs of one name,
// handed to the GTK thread in one idle call, and bounded in bytes so a run's output waits for room.
namespace pelmor::shell {

ShellEventSink::ShellEventSink() {
  if (auto text = env_text("PELMOR_EVENT_QUEUE_BYTES")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    if (end && *end == '\0' && v > 0) m_max_bytes = static_cast<std::size_t>(v);
  }
}

bool ShellEventSink::room_locked() const { return !m_shell || m_queued_bytes + m_window_bytes < m_max_bytes; }

bool ShellEventSink::wait_for_room(const std::stop_token& stop, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  return m_room.wait_for(lock, stop, limit, [this] { return room_locked(); });
}

void ShellEventSink::set_window_bytes(std::size_t bytes) {
  std::lock_guard lock(m_mutex);
  const bool less = bytes < m_window_bytes;
  m_window_bytes = bytes;
  if (less) m_room.notify_all();
}

void ShellEventSink::schedule_locked() {
  if (m_shell && !m_scheduled) {
    m_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &ShellEventSink::drain, this, nullptr);
  }
}

void ShellEventSink::emit(std::string_view event, const Json& payload) {
  const std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(m_mutex);
  if (m_queue.empty() || m_queue.back().event != event) m_queue.push_back(EventRun{std::string(event), {}, {}});
  m_queue.back().add(text);
  m_queued_bytes += text.size() + 1;
  schedule_locked();
}

template <typename Text>
void ShellEventSink::queue_strings(std::string_view event, std::string_view prefix, std::span<const Text> texts) {
  if (texts.empty()) return;
  // The payload texts are made before the lock, without a tree per event; the prefix's escaped text
  // once for the batch.
  std::string head = "\"";
  append_json_string_contents(head, prefix);
  EventRun run{std::string(event), {}, {}};
  std::size_t size = 0;
  for (const auto& t : texts) size += head.size() + t.size() + 2;
  run.ends.reserve(texts.size());
  // Most lines are their own JSON text: those are copied into room made once, without a call per
  // piece; from the first one that needs escaping on, each is written piece by piece.
  std::size_t i = 0;
  run.payloads.resize_and_overwrite(size, [&](char* out, std::size_t) {
    char* at = out;
    for (; i < texts.size(); ++i) {
      const std::string_view t(texts[i]);
      if (!is_plain_json_text(t)) break;
      if (i > 0) *at++ = ',';
      at = std::copy_n(head.data(), head.size(), at);
      at = std::copy_n(t.data(), t.size(), at);
      *at++ = '"';
      run.ends.push_back(static_cast<std::size_t>(at - out));
    }
    return static_cast<std::size_t>(at - out);
  });
  if (i < texts.size()) run.payloads.reserve(size + size / 8);
  for (; i < texts.size(); ++i) {
    if (i > 0) run.payloads += ',';
    run.payloads += head;
    append_json_string_contents(run.payloads, texts[i]);
    run.payloads += '"';
    run.ends.push_back(run.payloads.size());
  }
  // A batch is a run of its own even after one of the same name: the page's parts join them, so
  // nothing is copied again here, under the lock.
  std::lock_guard lock(m_mutex);
  m_queued_bytes += run.payloads.size();
  m_queue.push_back(std::move(run));
  schedule_locked();
}

void ShellEventSink::emit_strings(std::string_view event, std::span<const std::string> payloads) {
  queue_strings(event, {}, payloads);
}

void ShellEventSink::emit_strings(std::string_view event, std::string_view prefix, std::span<const std::string> texts) {
  if (is_valid_utf8(prefix)) {
    queue_strings(event, prefix, texts);
    return;
  }
  // A prefix cut inside a UTF-8 sequence would be repaired together with what follows it.
  queue_strings(event, std::string_view{}, std::span<const std::string>(joined(prefix, texts)));
}

// A run's lines straight from the blocks they were read in: no owned copy of each first.
void ShellEventSink::emit_string_views(std::string_view event, std::string_view prefix,
                                       std::span<const std::string_view> texts) {
  if (is_valid_utf8(prefix)) {
    queue_strings(event, prefix, texts);
    return;
  }
  const std::vector<std::string> owned(texts.begin(), texts.end());
  queue_strings(event, std::string_view{}, std::span<const std::string>(joined(prefix, owned)));
}

void ShellEventSink::attach(Shell* shell) {
  std::lock_guard lock(m_mutex);
  m_shell = shell;
  if (!m_queue.empty() && !m_scheduled) {
    m_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &ShellEventSink::drain, this, nullptr);
  }
}

void ShellEventSink::detach() {
  std::lock_guard lock(m_mutex);
  m_shell = nullptr;
  m_room.notify_all();  // nothing drains the queue any more: no one waits for it
}

gboolean ShellEventSink::drain(gpointer p) {
  auto* self = static_cast<ShellEventSink*>(p);
  EventBatch batch;
  Shell* shell;
  {
    std::lock_guard lock(self->m_mutex);
    batch.swap(self->m_queue);
    self->m_scheduled = false;
    shell = self->m_shell;
    // The windows hold these bytes now, if any window listens: the shell counts them next.
    self->m_queued_bytes = 0;
  }
  if (shell) shell->deliver_events(batch);
  return G_SOURCE_REMOVE;
}

}  // namespace pelmor::shell
