#pragma once
// The program's environment as text.
#include <optional>
#include <string>

namespace pelmor {

// The value of the environment variable `name`; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace pelmor
