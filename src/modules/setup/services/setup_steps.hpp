#pragma once
// Setup operations as tables of steps: each step names the progress events it gives, and one runner
// emits them around the step's work, in the table's order, stopping at the first failure.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "modules/setup/services/progress.hpp"

namespace pelmor::setup {

// How a step failed: the operation's error, and the message of the step's "error" event (none: the
// failure is in the answer only).
struct StepFailure {
  std::string text;
  std::optional<std::string> event;
};
using StepResult = std::expected<void, StepFailure>;

// The error event says the text.
std::unexpected<StepFailure> step_error(std::string text);
// The error event says `message`; the operation's error is `text`.
std::unexpected<StepFailure> step_error(std::string message, std::string text);
// No error event.
std::unexpected<StepFailure> quiet_error(std::string text);

struct SetupStep {
  std::string_view name;                              // the step its events name
  std::optional<std::string> started = std::nullopt;  // the "started" event's message; none: no "started" event
  bool says_success = true;                           // a "success" event once the work is done
  std::optional<std::string> success = std::nullopt;  // its message
  // The work; empty: none. A step whose events depend on what it finds (a digest that exists, an
  // environment that works) gives them itself and says neither "started" nor "success" here.
  std::function<StepResult()> run = nullptr;
};

// The steps in order; the first failure's error event is emitted and its text returned.
Result<void> run_setup_steps(const ProgressSink& sink, std::span<const SetupStep> steps);

}  // namespace pelmor::setup
