#pragma once
#include "command/command_table.hpp"
#include "command/state_registry.hpp"

namespace pelmor {
// Every feature adds its commands and shared states; throws std::logic_error on the first duplicate
// command name or state, so a clash fails at start.
void register_all(CommandTable& table, StateRegistry& states);
}  // namespace pelmor
