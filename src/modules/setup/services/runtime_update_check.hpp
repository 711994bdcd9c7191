#pragma once
// The runtime's update check (check_lerobot_update): the installed release against the newest
// listed tag and the update manifest, fetched from `sources` (read once at the command's entry).
// Blocking (network); changes nothing.
#include "modules/setup/models/setup_records.hpp"
#include "modules/setup/services/setup_env.hpp"
#include "modules/setup/services/setup_settings.hpp"

namespace pelmor::setup {

RuntimeUpdateStatus check_runtime_update(SetupEnv& env, const ReleaseSources& sources);

}  // namespace pelmor::setup
