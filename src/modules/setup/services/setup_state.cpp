#include "modules/setup/services/setup_state.hpp"

#include "command/app_context.hpp"

namespace pelmor::setup {

std::shared_ptr<SetupState> find_setup_state(const AppContext& app) { return app.states().get<SetupState>(); }

void end_setup_tools(const AppContext& app) {
  if (auto state = find_setup_state(app)) state->tools.end_all();
}

}  // namespace pelmor::setup
