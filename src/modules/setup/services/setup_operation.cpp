/*
 * Takes the lock before working out folders and settings; a failed folder lookup is carried inside
 * the value.
 */
#include "modules/setup/services/setup_operation.hpp"

#include "base/result.hpp"

namespace pelmor::setup {

Result<SetupOperation> open_setup_operation(const AppContext& app, std::string_view busy_text) {
  auto lock = PELMOR_TRY(lock_setup_operation(app, busy_text));
  return SetupOperation{std::move(lock), setup_paths(app), read_release_sources()};
}

}  // namespace pelmor::setup
