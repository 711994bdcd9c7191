#include "command/register_commands.hpp"

namespace pelmor {

// The dataset metadata sync: queue, delivery, upload module bridge.
void register_dataset_sync(Registrar& r) { (void)r; }

}  // namespace pelmor
