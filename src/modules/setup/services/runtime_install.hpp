#pragma once
// The install and the repair of the desktop runtime: each builds the runtime's packages in a release
// folder of its own (or the folder in place) and swaps it in once every step passed. Blocking; the
// caller holds the operation lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/setup_env.hpp"

namespace pelmor::setup {

// `archive_url` given: that address. `replace`: a runtime folder in place is replaced, but only once
// the new runtime is built and works beside it; until then it and its markers stay. `known_digest`:
// the archive's SHA-256 as a release manifest names it; `known_size` its size in bytes, which caps the
// download; `named_by` that manifest's address, when it named `archive_url`.
std::expected<void, std::string> install_runtime(SetupEnv& env, const ProgressSink& sink,
                                                 const std::optional<std::string>& archive_url, bool replace = false,
                                                 const std::optional<std::string>& known_digest = std::nullopt,
                                                 std::optional<std::uint64_t> known_size = std::nullopt,
                                                 const std::string& named_by = {});
std::expected<void, std::string> repair_runtime(SetupEnv& env, const ProgressSink& sink);

}  // namespace pelmor::setup
