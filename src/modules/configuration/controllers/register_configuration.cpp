// Commands of the robot files, calibration files, calibration runs and the serial-port probe.
#include <stdexcept>

#include "base/result.hpp"
#include "command/register_commands.hpp"
#include "database/database_manager.hpp"
#include "modules/configuration/services/calibration_files.hpp"
#include "modules/configuration/services/calibration_service.hpp"
#include "modules/configuration/services/calibration_status.hpp"
#include "modules/configuration/services/config_files.hpp"
#include "records/all.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor {

namespace {

// Turns an outcome without a value into the JSON null answer. A failure leaves through the macro
// first, so the caller sees the error text and never a null.
Answer nothing(Result<void> r) {
  PELMOR_TRY_VOID(r);
  return Json(nullptr);
}

// Counterpart of nothing() for results that carry a value: the value is only dereferenced once the
// macro has returned any error.
template <class T>
Answer encoded(Result<T> r) {
  PELMOR_TRY_VOID(r);
  return records::encode(*r);
}

// A calibration is pending from the moment its call arrives: a stop written right behind it cancels it.
template <class Config>
void add_calibration(Registrar& r, const char* name,
                     Result<void> (*start)(AppContext&, const std::shared_ptr<db::DatabaseManager>&,
                                           const std::shared_ptr<configuration::CalibrationRuns>&, const Config&)) {
  // calibration_robot is overloaded, and Config picks the overload that gives the robot's key.
  // That key must equal the one run_calibration builds for the same config, or a stop would look
  // under another name than the start.
  runs::add_config_start<configuration::CalibrationRuns, Config>(
      r, name, configuration::calibration_robot,
      [start](Invocation& inv, const std::shared_ptr<configuration::CalibrationRuns>& calibrations,
              const Config& config) -> Answer {
        // Without a database the call is answered here, before the start writes its log line or
        // its command record. The start itself waits for the program, so the answer comes when the
        // calibration has ended, not when it has begun.
        auto db = PELMOR_TRY(db::require_database(inv.app()));
        return nothing(start(inv.app(), db, calibrations, config));
      });
}

// The two calibrations and their stop.
void register_calibration_runs(Registrar& r) {
  using namespace configuration;
  add_calibration<records::RemoteCalibrationConfig>(r, "remote_auto_calibrate", remote_auto_calibrate);
  add_calibration<records::DesktopTeleopCalibrationConfig>(r, "desktop_auto_calibrate_teleoperator",
                                                           desktop_auto_calibrate_teleoperator);
  // Cancels the robot's calibration: its call then answers that it was cancelled. It cancels only
  // the starts written before it.
  r.command({"stop_calibration",
             Runs::Sync,
             {"nickname"},
             [](Invocation& inv) -> Answer {
               // The nickname arrives raw; stop_calibration turns it into the file name form that
               // keys the registry.
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto calibrations = PELMOR_TRY(inv.state<CalibrationRuns>("state"));
               // Must be a named local: it then lives until the handler returns and spans the stop
               // below, where an unnamed temporary would end at once.
               const runs::AcceptedStop scope(inv);
               // The answer is plain text in both cases: when no calibration runs for the robot,
               // that message is returned as a normal answer and not as an error.
               return Json(stop_calibration(inv.app(), *calibrations, nickname));
             },
             runs::accept_stop<CalibrationRuns>});
}

}  // namespace

// Registers the commands and ties them to one shared calibration registry. The run layer has to be
// registered before this is called, because the supervisor is looked up at once.
void register_configuration(Registrar& r) {
  using namespace configuration;
  // The calibrations' registry joins the run supervisor (registered by the run layer).
  auto supervisor = r.registered<runs::RunSupervisor>();
  // Without a supervisor none of the commands below exist, including the plain file reads and
  // writes.
  if (!supervisor) return;
  auto calibrations = std::make_shared<CalibrationRuns>();
  // The same registry object goes to the supervisor and into the command state, so the stop
  // command acts on the runs the supervisor knows. Two separate objects would split them.
  supervisor->supervise(CALIBRATION_RULES, calibrations);
  r.state(calibrations);

  // The file commands share one shape: decode each argument, returning at the first that fails,
  // then call the service and convert its result.
  r.command({"read_config", Runs::Sync, {"nickname"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               return encoded(read_config_file(nickname));
             }});
  r.command({"write_config", Runs::Sync, {"nickname", "config"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               // Decoded in full before the file is touched, so a malformed config leaves the
               // stored one as it was.
               auto config = PELMOR_TRY(inv.arg<records::Config>("config"));
               return nothing(write_config_file(nickname, config));
             }});
  r.command({"read_remote_config", Runs::Sync, {"nickname"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               return encoded(read_remote_config_file(nickname));
             }});
  // The robot list's settings in one call, whatever the number of robots.
  r.command({"read_remote_config_list", Runs::Sync, {"nicknames"}, [](Invocation& inv) -> Answer {
               auto nicknames = PELMOR_TRY(inv.arg<std::vector<std::string>>("nicknames"));
               // Goes straight to records::encode: the list read has no error branch here, unlike
               // the single read above.
               return records::encode(read_remote_config_files(nicknames));
             }});
  r.command({"write_remote_config", Runs::Sync, {"nickname", "config"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto config = PELMOR_TRY(inv.arg<records::RemoteConfig>("config"));
               return nothing(write_remote_config_file(nickname, config));
             }});

  r.command({"read_calibration", Runs::Sync, {"robotType", "nickname"}, [](Invocation& inv) -> Answer {
               auto robot_type = PELMOR_TRY(inv.arg<std::string>("robotType"));
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               // A missing file is not an error: the service creates an empty calibration and
               // returns it, so this read can write to disk.
               auto calibration = PELMOR_TRY(read_calibration_file(robot_type, nickname));
               return records::read_calibration_reply(calibration);
             }});
  r.command({"write_calibration", Runs::Sync, {"robotType", "nickname", "calibration"}, [](Invocation& inv) -> Answer {
               auto robot_type = PELMOR_TRY(inv.arg<std::string>("robotType"));
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto calibration = PELMOR_TRY(inv.arg<records::Calibration>("calibration"));
               return nothing(write_calibration_file(robot_type, nickname, calibration));
             }});
  r.command({"get_calibration_modified_at", Runs::Sync, {"robotType", "nickname"}, [](Invocation& inv) -> Answer {
               auto robot_type = PELMOR_TRY(inv.arg<std::string>("robotType"));
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto ms = PELMOR_TRY(get_calibration_file_modified_at(robot_type, nickname));
               // Three outcomes: an error from the lookup, a number when there is a time, and null
               // when there is none.
               return ms ? Json(*ms) : Json(nullptr);
             }});
  r.command({"desktop_get_teleop_calibration_status", Runs::Sync, {"config"}, [](Invocation& inv) -> Answer {
               // Read for its checks only: the status is the same for every robot.
               PELMOR_TRY(inv.arg<records::DesktopTeleopCalibrationStatusConfig>("config"));
               return encoded(get_desktop_teleop_calibration_status());
             }});

  register_calibration_runs(r);
  // Async, unlike the file commands, because the handler waits for a child process that may take
  // up to serial_probe_timeout(), 120 seconds by default.
  r.command({"desktop_list_serial_ports", Runs::Async, {}, [](Invocation& inv) -> Answer {
               return encoded(desktop_list_serial_ports(inv.app()));
             }});
}

}  // namespace pelmor
