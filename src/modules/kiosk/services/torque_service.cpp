/*
 * Releases the torque of a robot's arms by running a separate utility through uv. The utility
 * needs the arm serial ports, so the manual drive bridge and the kiosk host are stopped first, and
 * a short pause follows before it starts. A stop that fails is logged and does not end the
 * attempt; an invalid nickname or a missing Python environment does. Progress and results go both
 * to the kiosk screen and to the robot's session log.
 */
#include "modules/kiosk/services/torque_service.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "database/database_manager.hpp"
#include "modules/kiosk/services/kiosk_host_service.hpp"
#include "modules/kiosk/services/kiosk_rules.hpp"
#include "modules/kiosk/services/manual_drive_service.hpp"
#include "platform/process.hpp"

namespace pelmor::kiosk {

using namespace std::chrono_literals;

// The nickname prefix tells robots apart in the shared event stream: nickname "arm1" and text
// "Done" give "[arm1] Done".
void log_torque_message(AppContext& app, std::string_view nickname, std::string_view text) {
  const std::string line = fmt::format("[{}] {}", nickname, text);
  app.send(events::KIOSK_HOST_LOG, line);
  runs::append_session_log(app.base_dir(), RunKind::KioskHost, line);  // the kiosk robot's log
}

Result<std::string> run_untorque_utility(AppContext& app, const std::string& nickname,
                                         const runs::PythonCommandEnvironment& env,
                                         const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  SpawnOptions o;
  o.program = env.program;
  o.args = args;
  o.cwd = env.working_dir;
  o.env = env.env;
  // uv and the Python it starts end together, whatever ends the run (the limit, a close, a kill).
  o.guard_tree = true;
  // run_command reports a close and a timeout only through its error text, so both are recognised
  // by that text below. If the wording changes there, these cases turn into the "Failed to launch"
  // error.
  auto ran = run_command(o, limit);
  const bool closing = !ran && ran.error() == COMMAND_CLOSING_ERROR;
  if (closing || (!ran && ran.error().starts_with("Timed out after"))) {
    std::string text =
        closing ? std::string("The untorque utility was stopped because the application is closing.")
                : fmt::format("The untorque utility did not answer within {} and was stopped.", duration_words(limit));
    log_torque_message(app, nickname, text);
    return std::unexpected(std::move(text));
  }
  if (!ran) return std::unexpected(fmt::format("Failed to launch untorque utility: {}", ran.error()));
  // The output is raw bytes and may not be valid UTF-8; it is converted before it goes into events
  // and the log.
  const std::string out = trim_unicode(lossy_utf8(ran->stdout_bytes));
  const std::string err = trim_unicode(lossy_utf8(ran->stderr_bytes));
  if (!out.empty()) log_torque_message(app, nickname, out);
  if (!err.empty()) log_torque_message(app, nickname, err);
  if (!ran->status.success()) {
    // The utility's own stderr explains a failure best, so the exit status is named only when
    // stderr is blank. Stderr text with a successful exit is logged above but is no failure.
    std::string text = err.empty()
                           ? fmt::format("Untorque utility exited with status {}.", untorque_status_text(ran->status))
                           : fmt::format("Untorque utility failed: {}", err);
    log_torque_message(app, nickname, text);
    return std::unexpected(std::move(text));
  }
  // Whatever the utility printed is the answer; the fixed sentence stands in only for blank
  // output.
  std::string text = out.empty() ? std::string("Untorqued both arms.") : out;
  log_torque_message(app, nickname, text);
  return text;
}

Result<std::string> untorque_kiosk_robot_arms(AppContext& app, const std::shared_ptr<KioskHostProcess>& hosts,
                                              const std::shared_ptr<KioskManualDriveProcess>& bridges,
                                              std::string_view raw_nickname) {
  auto db = app.states().get<DatabaseManager>();
  const std::string nickname = PELMOR_TRY(validate_start_nickname(raw_nickname));
  if (auto stopped = stop_manual_drive_bridge(*bridges, nickname); !stopped) {
    log_torque_message(app, nickname, fmt::format("Manual drive stop skipped before untorque: {}", stopped.error()));
  }
  log_torque_message(app, nickname, "Stopping kiosk host before untorque so the arm serial ports can be reopened.");
  // The host registry is keyed by the nickname as the host start received it: a host registered
  // under the raw text is stopped as itself, not searched for among every robot's hosts.
  std::string host_key = nickname;
  {
    // The lock covers only the lookup and is released before the registry is handed to the stop
    // below.
    std::lock_guard lock(hosts->mutex);
    // The validated nickname wins when both keys are registered; the raw text is used only when it
    // alone is found.
    if (!hosts->entries.contains(nickname) && hosts->entries.contains(std::string(raw_nickname))) {
      host_key = std::string(raw_nickname);
    }
  }
  if (auto stopped = stop_kiosk_host_process(app, db, *hosts, host_key, false); !stopped) {
    log_torque_message(app, nickname, fmt::format("Failed to stop kiosk host before untorque: {}", stopped.error()));
  }
  // Gives the stopped processes half a second to let go of the serial ports before the utility
  // opens them.
  std::this_thread::sleep_for(500ms);
  // An error here returns after the stops, so the host and the bridge are not started again.
  auto env = PELMOR_TRY(runs::python_command_environment(app));
  const auto args = build_untorque_args(nickname);
  log_torque_message(app, nickname, fmt::format("Running untorque utility: {}", runs::format_uv_command(args)));
  return run_untorque_utility(app, nickname, env, args);
}

}  // namespace pelmor::kiosk
