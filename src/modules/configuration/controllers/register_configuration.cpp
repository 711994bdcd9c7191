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

Answer nothing(Result<void> r) {
  PELMOR_TRY_VOID(r);
  return Json(nullptr);
}

template <class T>
Answer encoded(Result<T> r) {
  PELMOR_TRY_VOID(r);
  return records::encode(*r);
}

}  // namespace

void register_configuration(Registrar& r) {
  using namespace configuration;
  // The calibrations' registry joins the run supervisor (registered by the run layer).
  auto supervisor = r.registered<runs::RunSupervisor>();
  if (!supervisor) return;
  auto calibrations = std::make_shared<CalibrationRuns>();
  supervisor->supervise(CALIBRATION_RULES, calibrations);
  r.state(calibrations);

  r.command({"read_config", Runs::Sync, {"nickname"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               return encoded(read_config_file(nickname));
             }});
  r.command({"write_config", Runs::Sync, {"nickname", "config"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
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
               return ms ? Json(*ms) : Json(nullptr);
             }});
  r.command({"desktop_get_teleop_calibration_status", Runs::Sync, {"config"}, [](Invocation& inv) -> Answer {
               // Read for its checks only: the status is the same for every robot.
               PELMOR_TRY(inv.arg<records::DesktopTeleopCalibrationStatusConfig>("config"));
               return encoded(get_desktop_teleop_calibration_status());
             }});

  r.command({"remote_auto_calibrate", Runs::Async, {"config"}, [](Invocation& inv) -> Answer {
               auto config = PELMOR_TRY(inv.arg<records::RemoteCalibrationConfig>("config"));
               auto db = PELMOR_TRY(db::require_database(inv.app()));
               auto calibrations = PELMOR_TRY(inv.state<CalibrationRuns>("state"));
               return nothing(remote_auto_calibrate(inv.app(), db, calibrations, config));
             }});
  r.command({"desktop_auto_calibrate_teleoperator", Runs::Async, {"config"}, [](Invocation& inv) -> Answer {
               auto config = PELMOR_TRY(inv.arg<records::DesktopTeleopCalibrationConfig>("config"));
               auto db = PELMOR_TRY(db::require_database(inv.app()));
               auto calibrations = PELMOR_TRY(inv.state<CalibrationRuns>("state"));
               return nothing(desktop_auto_calibrate_teleoperator(inv.app(), db, calibrations, config));
             }});
  // Cancels the robot's calibration: its call then answers that it was cancelled.
  r.command({"stop_calibration", Runs::Sync, {"nickname"}, [](Invocation& inv) -> Answer {
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto calibrations = PELMOR_TRY(inv.state<CalibrationRuns>("state"));
               return Json(stop_calibration(inv.app(), *calibrations, nickname));
             }});
  r.command({"desktop_list_serial_ports", Runs::Async, {}, [](Invocation& inv) -> Answer {
               return encoded(desktop_list_serial_ports(inv.app()));
             }});
}

}  // namespace pelmor
