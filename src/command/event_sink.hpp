#pragma once
#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "command/event_payloads.hpp"
#include "command/events.hpp"

namespace pelmor {

class AppContext;

// Where events for the front end go. Any thread; never blocks on the receiver; delivers events in
// the order they were emitted. The back end sends through send() and send_lines() with the listed
// events (command/events.hpp); a sink implements emit() and, if it can do better, emit_strings().
// Those take any name, so they are the sink's own: only the shell's test driver, holding the shell's
// sink itself, names events of its own.
class EventSink {
 public:
  virtual ~EventSink() = default;

  template <class Payload, class V>
  requires events::Carries<Payload, V>
  void send(const events::Route<Payload>& event, const V& payload) {
    if (event) emit(event.name(), events::payload_json(payload));
  }
  template <class Payload, class V>
  requires events::Carries<Payload, V>
  void send(const events::Event<Payload>& event, const V& payload) { send(events::Route<Payload>(event), payload); }
  void send_lines(const events::Route<std::string>& event, std::span<const std::string> lines) {
    if (event) emit_strings(event.name(), lines);
  }
  // The lines `prefix` + each text, the prefix written once by sinks that can.
  void send_lines(const events::Route<std::string>& event, std::string_view prefix,
                  std::span<const std::string> texts) {
    if (event) emit_strings(event.name(), prefix, texts);
  }
  // The same for texts that live elsewhere (a run's lines, in the blocks they were read in).
  void send_lines(const events::Route<std::string>& event, std::string_view prefix,
                  std::span<const std::string_view> texts) {
    if (event) emit_string_views(event.name(), prefix, texts);
  }

  // For a producer that can wait, so that what it sends never outruns the receiver (a run's output,
  // whose child then waits on its pipe): returns once the receiver has room for more (true), or at
  // `stop` or after `limit` (false: a receiver that has stopped taking events holds nothing up for
  // longer). Sending never waits: only a caller of this does. A sink without a bound answers true at
  // once. Any thread.
  virtual bool wait_for_room(const std::stop_token& stop, std::chrono::milliseconds limit) {
    (void)stop;
    (void)limit;
    return true;
  }

 protected:
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Events of one name whose payloads are strings, in order, as if each were emitted on its own. A
  // sink that writes JSON text overrides it to write the batch without a tree per event (a chatty
  // run sends every output line this way).
  virtual void emit_strings(std::string_view event, std::span<const std::string> payloads) {
    for (const auto& p : payloads) emit(event, Json(p));
  }
  // The same with the payloads `prefix` + each text, for a sink that can write the prefix once
  // instead of every payload being made first (a run's lines all start with its nickname).
  virtual void emit_strings(std::string_view event, std::string_view prefix, std::span<const std::string> texts) {
    for (const auto& p : joined(prefix, texts)) emit(event, Json(p));
  }
  // The same with texts held by the caller; a sink that writes text straight from them overrides it.
  virtual void emit_string_views(std::string_view event, std::string_view prefix,
                                 std::span<const std::string_view> texts) {
    const std::vector<std::string> owned(texts.begin(), texts.end());
    emit_strings(event, prefix, owned);
  }

 protected:
  // The payloads themselves: `prefix` + each text.
  static std::vector<std::string> joined(std::string_view prefix, std::span<const std::string> texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      std::string& p = out.emplace_back();
      p.reserve(prefix.size() + t.size());
      p.append(prefix).append(t);
    }
    return out;
  }
};

// Drops every event (start-up paths and tests that do not care).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

}  // namespace pelmor
