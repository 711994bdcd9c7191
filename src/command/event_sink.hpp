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
#include "command/outbound.hpp"

namespace pelmor {

class AppContext;

// Where events for the front end go. Any thread; never blocks on the receiver; delivers events in
// the order they were emitted. The back end sends through send() and send_lines() with the listed
// events (command/events.hpp), every text of a payload masked there (outbound.hpp); a sink implements
// emit() and, if it can do better, emit_strings().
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
  // Every payload masked on its way out (outbound.hpp): a batch with no secret goes as it came, one
  // with a secret as whole payloads, each masked.
  void send_lines(const events::Route<std::string>& event, std::span<const std::string> lines) {
    if (!event) return;
    if (auto masked = outbound::masked_lines({}, lines)) return emit_strings(event.name(), *masked);
    emit_strings(event.name(), lines);
  }
  // The lines `prefix` + each text, the prefix written once by sinks that can.
  void send_lines(const events::Route<std::string>& event, std::string_view prefix,
                  std::span<const std::string> texts) {
    if (!event) return;
    if (auto masked = outbound::masked_lines(prefix, texts)) return emit_strings(event.name(), *masked);
    emit_strings(event.name(), prefix, texts);
  }
  // The same for texts that live elsewhere.
  void send_lines(const events::Route<std::string>& event, std::string_view prefix,
                  std::span<const std::string_view> texts) {
    if (!event) return;
    if (auto masked = outbound::masked_lines(prefix, texts)) return emit_strings(event.name(), *masked);
    emit_string_views(event.name(), prefix, texts);
  }
  // A run's output lines, in the blocks they were read in, which their reader masked line by line as
  // it read them (services/runs/child_io.hpp), with what the lines before and the other stream left:
  // a second look here would find nothing more and cost as much again, so only the prefix is looked
  // at. The tag is spelled out where those lines are sent; nothing else has a reason to.
  struct MaskedWhenRead {
    explicit MaskedWhenRead() = default;
  };
  void send_lines(const events::Route<std::string>& event, std::string_view prefix,
                  std::span<const std::string_view> texts, MaskedWhenRead) {
    if (!event) return;
    std::string unused;
    if (auto masked = outbound::masked_line({}, prefix, unused)) {
      const std::vector<std::string> payloads = joined(*masked, texts);
      return emit_strings(event.name(), payloads);
    }
    emit_string_views(event.name(), prefix, texts);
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
    return joined_texts(prefix, texts);
  }
  static std::vector<std::string> joined(std::string_view prefix, std::span<const std::string_view> texts) {
    return joined_texts(prefix, texts);
  }

 private:
  template <class Text>
  static std::vector<std::string> joined_texts(std::string_view prefix, std::span<const Text> texts) {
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
