#include "command/register_commands.hpp"

namespace pelmor {

// The AI model library: cache, downloads, listings.
void register_models(Registrar& r) { (void)r; }

}  // namespace pelmor
