#include "command/register_commands.hpp"
#include "services/process/kiosk_states.hpp"

namespace pelmor {

// The kiosk's run states; its commands join them as the kiosk host is built.
void register_kiosk_control(Registrar& r) {
  r.state(std::make_shared<KioskHostProcess>());
  r.state(std::make_shared<KioskManualDriveProcess>());
  r.state(std::make_shared<KioskPairingState>());
}

}  // namespace pelmor
