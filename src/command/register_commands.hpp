#pragma once
// Each feature adds its commands and its shared states through one register function, declared here
// and defined in the feature's own folder. src/app/register_all.cpp calls them all at start.
#include "command/registrar.hpp"

namespace pelmor {

void register_runs(Registrar& r);            // src/services/runs: the run supervisor, the kept ends
void register_system(Registrar& r);          // src/modules/system: mode, user name
void register_log_folder(Registrar& r);      // src/modules/log: log folder and front-end log
void register_log(Registrar& r);             // src/modules/log: command log
void register_robot_listing(Registrar& r);   // src/modules/robot: listing, deletion, discovery
void register_robot_registry(Registrar& r);  // src/modules/robot: templates, add, rename
void register_configuration(Registrar& r);   // src/modules/configuration
void register_remote_control(Registrar& r);  // src/modules/remote_control (and its run registries)
void register_updater(Registrar& r);         // src/modules/updater: desktop update check, debug_check_updates
void register_setup(Registrar& r);           // src/modules/setup: runtime setup and its update check
void register_models(Registrar& r);          // src/modules/models: AI model library
void register_dataset_sync(Registrar& r);    // src/modules/dataset_sync: dataset metadata sync
void register_settings(Registrar& r);        // src/modules/settings: device and account settings
void register_kiosk(Registrar& r);           // src/modules/kiosk: robot host on the kiosk (and its states)
void register_database(Registrar& r);        // src/database: the start-up notice

}  // namespace pelmor
