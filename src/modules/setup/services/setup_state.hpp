#pragma once
// The setup feature's state of one application, a shared state the feature registers (tests make
// their own): the progress records of the desktop runtime and of the kiosk update, the release-tag
// caches and the setup's tool runs. Two runtime-changing operations are kept apart by the setup lock
// file (SetupOperation), across processes and within this one.
#include <atomic>
#include <cstdint>
#include <memory>

#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/kiosk_update_progress.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/tag_listing.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::setup {

struct SetupState {
  static constexpr const char* STATE_NAME = "SetupState";
  ProgressRecord desktop{desktop_progress_rules()};
  ProgressRecord kiosk{kiosk_progress_rules()};
  TagCache runtime_tags;  // the desktop update check's listing
  TagCache kiosk_app_tags;
  TagCache kiosk_runtime_tags;
  SetupTools tools;
  std::atomic<std::uint64_t> next_task{1};  // setup tasks' numbers, as the pool numbers its jobs
};

// The application's setup state; null when the setup feature is not registered.
std::shared_ptr<SetupState> find_setup_state(const AppContext& app);

// The application's setup tools all ended and refused from now on (SetupTools::end_all); nothing
// without the setup feature. For a program that is closing.
void end_setup_tools(const AppContext& app);
// The same for a program ending by itself (a signal, the end of its input): the operation that runs
// is cancelled first, so it stops between its steps, keeps the runtime in place and answers as
// cancelled.
void cancel_setup_for_exit(const AppContext& app);

}  // namespace pelmor::setup
