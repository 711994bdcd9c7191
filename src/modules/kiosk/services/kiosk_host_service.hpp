#pragma once
// The robot host on the kiosk: one host child per nickname (the key exactly as received), its
// environment, start, stop and the "is a host running" tests. The host runs under the run
// supervisor like the remote runs: it starts through the shared start sequence, the supervisor ends
// it at shutdown, its exit watch reports a host that dies by itself, and its stops end the whole
// process group.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "command/app_context.hpp"
#include "database/database_manager.hpp"
#include "modules/kiosk/services/kiosk_runs.hpp"
#include "platform/process.hpp"
#include "records/status_views.hpp"
#include "services/runs/run_description.hpp"

namespace pelmor::kiosk {

// The supervisor's description of the host kind (its start, its shutdown stop and its exit watch).
extern const runs::RunRules& KIOSK_HOST_RULES;

// Our environment plus PYTHONUNBUFFERED, VIRTUAL_ENV, the runtime first on PATH and PYTHONPATH, and
// both credential-path variables.
Result<Environment> build_kiosk_host_environment(const directory::BaseDir& base);

// Prints the line and sends it on "kiosk-host-log".
void emit_kiosk_host_log(AppContext& app, std::string_view line);

// The start through the supervisor's start sequence; the database is the application's.
Result<std::string> start_kiosk_host_process(AppContext& app, const std::shared_ptr<KioskHostProcess>& registry,
                                             const std::string& nickname);

Result<std::string> stop_kiosk_host_process(AppContext& app, const std::shared_ptr<DatabaseManager>& db,
                                            KioskHostProcess& registry, const std::string& nickname, bool emit_events,
                                            bool cancels_pending = true);

// The error: the process search was cut short (the program's close, its time limit), so no answer
// is known; a search that cannot run at all answers false.
Result<bool> is_kiosk_host_running(const directory::BaseDir& base, KioskHostProcess& registry,
                                   const std::string& nickname);
// The same with what this program knows of its own host: how long it has run and whether it has
// reported ready (a host started outside this program: neither).
Result<records::KioskHostStatus> kiosk_host_status(const directory::BaseDir& base, KioskHostProcess& registry,
                                                   const std::string& nickname);

// Processes found by "pgrep -f tandrell-host" that really are hosts: this user's, alive, running
// this runtime's own host program (as the program or the script an interpreter runs), never this
// process. The error: pgrep cannot run, or was cut short.
Result<std::vector<std::uint32_t>> find_external_hosts(const directory::BaseDir& base);
// Whether find_external_hosts finds one; false when pgrep cannot run, the error when it was cut short.
Result<bool> is_external_host_running(const directory::BaseDir& base);

}  // namespace pelmor::kiosk
