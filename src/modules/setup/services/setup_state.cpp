/*
 * Finds the registered setup state and ends its tools; on exit, cancel is requested first, so it
 * is already set when a running tool is ended.
 */
#include "modules/setup/services/setup_state.hpp"

#include "command/app_context.hpp"

namespace pelmor::setup {

std::shared_ptr<SetupState> find_setup_state(const AppContext& app) { return app.states().get<SetupState>(); }

void end_setup_tools(const AppContext& app) {
  if (auto state = find_setup_state(app)) state->tools.end_all();
}

void cancel_setup_for_exit(const AppContext& app) {
  auto state = find_setup_state(app);
  if (!state) return;
  state->tools.request_cancel();
  state->tools.end_all();
}

}  // namespace pelmor::setup
