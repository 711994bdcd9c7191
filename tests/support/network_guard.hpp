#pragma once
// No test may let the program broadcast on the real network: every start of the program by the test
// support names loopback discovery targets, or the start is refused with an exception that says why.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmor::test {

inline constexpr const char* DISCOVERY_TARGETS_VAR = "PELMOR_DISCOVERY_TARGETS";
// A loopback target nothing answers on (the discard port).
inline constexpr const char* SILENT_DISCOVERY_TARGETS = "127.0.0.1:9";

// Throws std::logic_error unless `value` (the variable as the program would see it, nullopt when unset)
// lists one or more targets, each "127.x.y.z:port".
void require_loopback_discovery(const std::optional<std::string>& value);
// The same, over a finished environment of "NAME=value" entries.
void require_loopback_discovery(const std::vector<std::string>& environment);
// The same, for a start that applies `overrides` after removing `unset` from the current environment.
void require_loopback_discovery(const std::vector<std::pair<std::string, std::string>>& overrides,
                                const std::vector<std::string>& unset);

}  // namespace pelmor::test
