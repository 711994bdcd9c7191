#include "command/register_commands.hpp"

namespace pelmor {

// The kiosk host: robot host, discovery responder, battery, manual drive, torque, pairing.
void register_kiosk(Registrar& r) { (void)r; }

}  // namespace pelmor
