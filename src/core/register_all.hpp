#pragma once
#include "app/command_table.hpp"

namespace pelmor {
// Fills the table with every command built so far; throws std::logic_error on a duplicate name.
void register_all_commands(CommandTable& table);
}
