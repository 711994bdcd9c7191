#include "app/register_commands.hpp"

namespace pelmor {

void register_command_log_commands(CommandTable& /*table*/) {}

}  // namespace pelmor
