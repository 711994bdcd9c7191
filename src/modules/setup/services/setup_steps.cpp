/*
 * Runs a table of steps and turns the first failure into at most one event and one error text. The
 * failure builders differ only in that event: the same words, other words or none. Later steps are
 * skipped, and earlier ones are not undone here.
 */
#include "modules/setup/services/setup_steps.hpp"

namespace pelmor::setup {

std::unexpected<StepFailure> step_error(std::string text) {
  // Copied first, because `text` is moved away below.
  std::string message = text;
  return std::unexpected(StepFailure{std::move(text), std::move(message)});
}

std::unexpected<StepFailure> step_error(std::string message, std::string text) {
  return std::unexpected(StepFailure{std::move(text), std::move(message)});
}

std::unexpected<StepFailure> quiet_error(std::string text) {
  return std::unexpected(StepFailure{std::move(text), std::nullopt});
}

Result<void> run_setup_steps(const ProgressSink& sink, std::span<const SetupStep> steps) {
  for (const SetupStep& step : steps) {
    if (step.started) emit_setup_progress(sink, step.name, "started", step.started);
    if (step.run) {
      if (auto r = step.run(); !r) {
        if (r.error().event) emit_setup_progress(sink, step.name, "error", std::move(r.error().event));
        return std::unexpected(std::move(r.error().text));
      }
    }
    if (step.says_success) emit_setup_progress(sink, step.name, "success", step.success);
  }
  return {};
}

}  // namespace pelmor::setup
