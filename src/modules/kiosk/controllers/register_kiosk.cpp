
/*
 * Registers the kiosk commands and the shared state they work on. register_kiosk creates the host
 * and manual-drive registries, hands both to the run supervisor and publishes them as state; the
 * handlers look them up again on each call. A handler reads its arguments, fetches its state,
 * calls a service and turns the result into an answer, and a failure on the way becomes the
 * answer. The start and stop commands also carry an accept hook, whose work the handler takes up
 * through a scope object held across the service call.
 */
#include "base/diagnostic.hpp"
#include "base/result.hpp"
#include "command/register_commands.hpp"
#include "database/database_manager.hpp"
#include "modules/kiosk/services/battery_service.hpp"
#include "modules/kiosk/services/kiosk_host_service.hpp"
#include "modules/kiosk/services/kiosk_rules.hpp"
#include "modules/kiosk/services/manual_drive_service.hpp"
#include "modules/kiosk/services/pairing_service.hpp"
#include "modules/kiosk/services/torque_service.hpp"
#include "services/http/http_client.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor {

namespace {

using namespace kiosk;

// The error leaves first, so the text is moved only out of a result that holds one.
Answer text_answer(Result<std::string> r) {
  PELMOR_TRY_VOID(r);
  return Json(std::move(*r));
}

// Shared by the two pairing commands, which differ only in the flag: the info command passes true
// and the status command false. Each call makes its own HTTP client, while the pairing state is
// common to them.
Answer pairing_answer(Invocation& inv, bool start_if_unpaired) {
  auto pairing = PELMOR_TRY(inv.state<hand_offs::KioskPairingState>("pairingState"));
  auto http = http::make_curl_client();
  auto info = PELMOR_TRY(resolve_kiosk_cloud_pairing(inv.app().base_dir(), *pairing, start_if_unpaired, *http));
  return records::encode(info);
}

// The start is pending from the moment its call arrives: a stop written right behind it cancels it.
template <class Registry>
std::shared_ptr<void> accept_nickname(Invocation& inv) {
  // Both lookups may fail here without a report: the hook then returns null, and the handler
  // repeats the same lookups and answers with the error.
  auto nickname = inv.arg<std::string>("nickname");
  auto registry = inv.state<Registry>("state");
  if (!nickname || !registry) return nullptr;
  // The first star unwraps the lookup result, the second reaches the registry behind the shared
  // pointer. The returned hold loses its type in the shared_ptr<void>, and the start handlers cast
  // it back.
  return runs::accept_start(**registry, *nickname);
}

// The manual-drive bridge's commands.
void register_manual_drive(Registrar& r) {
  r.command({"start_kiosk_manual_drive",
             Runs::Async,
             {"nickname"},
             [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto bridges = PELMOR_TRY(inv.state<KioskManualDriveProcess>("state"));
               // The cast from void is unchecked: it is right only while the hook of this command,
               // accept_nickname, yields a PendingHold. The scope gets a plain pointer and lives
               // until the start below has returned.
               const runs::AcceptedStart scope(
                   static_cast<const runs::RunRegistry::PendingHold*>(inv.call().accepted.get()));
               // The start receives the shared pointer itself, whereas stop and key input work on
               // a reference for the length of the call.
               return text_answer(start_kiosk_manual_drive(inv.app(), bridges, nickname));
             },
             accept_nickname<KioskManualDriveProcess>});
  r.command({"stop_kiosk_manual_drive",
             Runs::Sync,
             {"nickname"},
             [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto bridges = PELMOR_TRY(inv.state<KioskManualDriveProcess>("state"));
               // Must be a named local, so that it lasts until the stop has returned; it belongs
               // with the accept_stop hook given below.
               const runs::AcceptedStop scope(inv);
               return text_answer(stop_manual_drive_bridge(*bridges, nickname));
             },
             runs::accept_stop<KioskManualDriveProcess>});
  // Has no accept hook: the keys go to the bridge registry directly, and success is answered with
  // null because there is no value to report.
  r.command({"set_kiosk_manual_drive_keys", Runs::Sync, {"nickname", "keys"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto keys = PELMOR_TRY(inv.arg<std::vector<std::string>>("keys"));
               auto bridges = PELMOR_TRY(inv.state<KioskManualDriveProcess>("state"));
               PELMOR_TRY_VOID(send_manual_drive_keys(*bridges, nickname, keys));
               return Json(nullptr);
             }});
}

}  // namespace

void register_kiosk(Registrar& r) {
  // The two run registries join the run supervisor (registered by the run layer), which ends their
  // runs at shutdown and answers for them whether a run is live on a robot.
  auto supervisor = r.registered<runs::RunSupervisor>();
  // Without a supervisor nothing of the kiosk is registered, neither state nor commands, so the
  // run layer has to be registered before this call.
  if (!supervisor) return;
  auto hosts = std::make_shared<KioskHostProcess>();
  auto bridges = std::make_shared<KioskManualDriveProcess>();
  // The supervisor and the state table get the same two objects, so a run started by a command is
  // in the registry that the supervisor holds. A separate instance for either side would split the
  // two views.
  supervisor->supervise(KIOSK_HOST_RULES, hosts);
  supervisor->supervise(MANUAL_DRIVE_RULES, bridges);
  r.state(hosts);
  r.state(bridges);
  // The kiosk update reaches these too (services/hand_offs/kiosk_states.hpp).
  r.state(std::make_shared<hand_offs::KioskPairingState>());
  r.state(std::make_shared<hand_offs::KioskUpdateGate>());
  // One cache serves both the state table and the battery command, whose handler captures the
  // pointer instead of looking it up.
  auto battery = std::make_shared<BatteryCache>();
  r.state(battery);
  // The system information reads the battery through the same program (services/hand_offs).
  battery->program = std::make_shared<hand_offs::BatteryProgram>();
  r.state(battery->program);

  r.command({"start_kiosk_host",
             Runs::Async,
             {"nickname"},
             [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               // Refused before anything runs on its behalf (the supervision, the pairing refresh).
               PELMOR_TRY_VOID(validate_start_nickname(nickname));
               auto hosts = PELMOR_TRY(inv.state<KioskHostProcess>("state"));
               auto pairing = PELMOR_TRY(inv.state<hand_offs::KioskPairingState>("pairingState"));
               // The refresh is a best effort: an exception from it is logged and the host start
               // goes on. Only the refresh sits inside the try block, so errors of the start
               // itself still reach the caller.
               try {
                 auto http = http::make_curl_client();
                 refresh_pairing_before_host_start(inv.app().base_dir(), *pairing, *http);
               } catch (const std::exception& e) {
                 log_diagnostic("Failed to run cloud pairing refresh task before host start: {}", e.what());
               }
               // Taken after the refresh, from the hold that accept_nickname made when the call
               // arrived, so the start counts as pending during the refresh too.
               const runs::AcceptedStart scope(
                   static_cast<const runs::RunRegistry::PendingHold*>(inv.call().accepted.get()));
               return text_answer(start_kiosk_host_process(inv.app(), hosts, nickname));
             },
             accept_nickname<KioskHostProcess>});
  r.command({"stop_kiosk_host",
             Runs::Sync,
             {"nickname"},
             [](Invocation& inv) -> Answer {
               // The nickname is read but not put through validate_start_nickname, which only the
               // host start calls.
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto hosts = PELMOR_TRY(inv.state<KioskHostProcess>("state"));
               // The host is stopped even without a database; only its command-log completion is skipped.
               auto db = inv.app().states().get<DatabaseManager>();
               const runs::AcceptedStop scope(inv);
               return text_answer(stop_kiosk_host_process(inv.app(), db, *hosts, nickname, true));
             },
             runs::accept_stop<KioskHostProcess>});
  // On the pool: both answers may ask pgrep, which must never hold the synchronous lane.
  r.command({"is_kiosk_host_active", Runs::Async, {"nickname"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto hosts = PELMOR_TRY(inv.state<KioskHostProcess>("state"));
               // The inner result is unwrapped first, so a failed check is answered as an error
               // and not as "not active".
               return Json(PELMOR_TRY(is_kiosk_host_running(inv.app().base_dir(), *hosts, nickname)));
             }});
  r.command({"get_kiosk_host_status", Runs::Async, {"nickname"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto hosts = PELMOR_TRY(inv.state<KioskHostProcess>("state"));
               return records::encode(PELMOR_TRY(kiosk_host_status(inv.app().base_dir(), *hosts, nickname)));
             }});
  r.command({"get_kiosk_cloud_pairing_info", Runs::Sync, {}, [](Invocation& inv) -> Answer {
               return pairing_answer(inv, true);
             }});
  r.command({"get_kiosk_cloud_pairing_status", Runs::Sync, {}, [](Invocation& inv) -> Answer {
               return pairing_answer(inv, false);
             }});
  // On the pool: a reader that hangs holds its own call, never the synchronous lane (stops included).
  r.command({"get_battery_data", Runs::Async, {}, [battery](Invocation& inv) -> Answer {
               // Uses the captured cache, so successive calls share what it holds.
               auto reading = PELMOR_TRY(read_battery_data(inv.app().base_dir(), *battery));
               return records::encode(reading);
             }});
  register_manual_drive(r);
  r.command({"untorque_kiosk_robot_arms", Runs::Async, {"nickname"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               // Needs both registries, and a failed lookup of either ends the command before the
               // service is called. The type tells them apart: elsewhere the same name "state" is
               // used for both.
               auto hosts = PELMOR_TRY(inv.state<KioskHostProcess>("hostState"));
               auto bridges = PELMOR_TRY(inv.state<KioskManualDriveProcess>("manualDriveState"));
               return text_answer(untorque_kiosk_robot_arms(inv.app(), hosts, bridges, nickname));
             }});
}

}  // namespace pelmor
