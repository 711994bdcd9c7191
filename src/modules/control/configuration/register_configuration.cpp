#include "app/register_commands.hpp"

namespace pelmor {

void register_configuration_commands(CommandTable& /*table*/) {}

}  // namespace pelmor
