#pragma once
// The runtime's update check (check_lerobot_update): the installed release against the newest
// listed tag and the update manifest. Blocking (network); changes nothing.
#include "modules/setup/models/setup_records.hpp"
#include "modules/setup/services/setup_env.hpp"

namespace pelmor::setup {

RuntimeUpdateStatus check_runtime_update(SetupEnv& env);

}  // namespace pelmor::setup
