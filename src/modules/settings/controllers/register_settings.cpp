#include "command/register_commands.hpp"

namespace pelmor {

// The device and account settings: environments, Wi-Fi, access point, system, sign-in.
void register_settings(Registrar& r) { (void)r; }

}  // namespace pelmor
