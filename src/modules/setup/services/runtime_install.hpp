#pragma once
// The install and the repair of the desktop runtime: each builds the runtime's packages in a release
// folder of its own (or the folder in place) and swaps it in once every step passed, as one table of
// steps. Blocking; the caller holds the operation (its lock, folders and settings).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/setup_env.hpp"
#include "modules/setup/services/setup_operation.hpp"
#include "modules/setup/services/setup_paths.hpp"

namespace pelmor::setup {

// Where an install takes its archive from: this address (none: the operation's setting, else the
// built-in one); the archive's SHA-256 as a release manifest names it, and its size in bytes, which
// caps the download; `named_by` that manifest's address, when it named `url`.
struct ArchiveChoice {
  std::optional<std::string> url;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> size;
  std::string named_by;
};

// `replace`: a runtime folder in place is replaced, but only once the new runtime is built and works
// beside it; until then it and its markers stay.
Result<void> install_runtime(SetupEnv& env, const SetupOperation& op, const SetupPaths& p, const ProgressSink& sink,
                             const ArchiveChoice& archive, bool replace);
Result<void> repair_runtime(SetupEnv& env, const SetupOperation& op, const SetupPaths& p, const ProgressSink& sink);

// The address of the archive an unpacked runtime folder came from, as it keeps it (secrets removed).
std::optional<std::string> archive_source_of(const std::filesystem::path& runtime_dir);
// An installed runtime without its release marker (a kill between the setup marker and the release
// marker, of an install or an update) gets it from the archive the runtime came from; one that names
// none is left as it is.
void record_missing_release(SetupEnv& env, const ReleaseSources& sources, const SetupPaths& p);

}  // namespace pelmor::setup
