#include "app/register_commands.hpp"

namespace pelmor {

void register_remote_control_commands(CommandTable& /*table*/) {}

}  // namespace pelmor
