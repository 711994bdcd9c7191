#pragma once
#include <string_view>

#include "base/json.hpp"

namespace pelmor {

// Where events for the front end go. emit() may be called from any thread, never blocks on the
// receiver, and delivers events in the order they were emitted.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// Drops every event (start-up paths and tests that do not care).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

}  // namespace pelmor
