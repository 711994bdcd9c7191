/*
 * Looks up one environment variable and treats a badly encoded value as unset.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace pelmor {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace pelmor
