#include "app/register_commands.hpp"

namespace pelmor {

void register_robot_registry_commands(CommandTable& /*table*/) {}

}  // namespace pelmor
