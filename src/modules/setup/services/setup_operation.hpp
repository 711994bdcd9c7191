#pragma once
// What one runtime-changing operation (setup_run, setup_reset, the desktop extras, the desktop
// action) works with, worked out once at its entry and handed down to every step.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_settings.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::setup {

struct SetupOperation {
  // The one lock that keeps two operations apart, of this process or another; held until the
  // operation's value goes.
  SetupOperationLock lock;
  // Its folders; an operation that needs them answers this error when they are not known.
  Result<SetupPaths> paths;
  // Where its archive, checksum, manifest and listing come from, and how they are checked.
  ReleaseSources sources;
};

// The lock first, without waiting: `busy_text` while another operation holds it.
Result<SetupOperation> open_setup_operation(const AppContext& app, std::string_view busy_text);

}  // namespace pelmor::setup
