/*
 * Builds the argument vectors for the two calibration programs and the serial-port probe, and
 * holds the probe's Python source. Each vector starts with "run" and "--no-sync" and leaves out
 * the program, which the caller supplies. Values are placed as given, apart from the nickname's
 * file name form, so checks belong to the caller.
 */
#include "modules/configuration/services/calibration_args.hpp"

#include <fmt/format.h>

#include "base/directory.hpp"

namespace pelmor::configuration {

// A port that fails gets its message in probeError and the loop goes on. Motors 1 to 6 suggest the
// left arm and 7 to 12 the right: {1, 2, 3} gives left but incomplete, {6, 7} gives no arm. The
// caller parses the whole of stdout, so nothing else may be printed there.
const std::string_view SERIAL_PROBE_PROGRAM = R"PY(
import json
from pathlib import Path
from serial.tools import list_ports
from lerobot.motors.feetech import FeetechMotorsBus

ports = {entry.device for entry in list_ports.comports()}
for alias in ("/dev/robotLeftArm", "/dev/robotRightArm"):
    if Path(alias).exists():
        ports.add(alias)

LEFT_IDS = set(range(1, 7))
RIGHT_IDS = set(range(7, 13))
results = []
for port in sorted(ports):
    motor_ids = []
    probe_error = None
    bus = None
    try:
        bus = FeetechMotorsBus(port=port, motors={})
        bus.connect(handshake=False)
        bus.set_baudrate(1_000_000)
        found = bus.broadcast_ping(num_retry=1)
        motor_ids = sorted(int(motor_id) for motor_id in (found or {}).keys())
    except Exception as exc:
        probe_error = str(exc).strip() or type(exc).__name__
    finally:
        if bus is not None:
            try:
                if bus.is_connected:
                    bus.disconnect(disable_torque=False)
            except Exception:
                pass
    found_ids = set(motor_ids)
    suggested_arm = None
    is_complete = False
    if found_ids and found_ids <= LEFT_IDS:
        suggested_arm = "left"
        is_complete = found_ids == LEFT_IDS
    elif found_ids and found_ids <= RIGHT_IDS:
        suggested_arm = "right"
        is_complete = found_ids == RIGHT_IDS
    results.append({
        "port": port,
        "motorIds": motor_ids,
        "suggestedArm": suggested_arm,
        "isComplete": is_complete,
        "probeError": probe_error,
    })

print(json.dumps(results))
)PY";

std::vector<std::string> build_remote_calibrate_args(std::string_view nickname, bool full_reset) {
  std::vector<std::string> args = {"run", "--no-sync", "tandrell-calibrate",
                                   "--id=" + directory::nickname_file_name(nickname)};
  // Four arguments without a reset, six with one; --yes is only passed together with --full-reset.
  if (full_reset) {
    args.emplace_back("--full-reset");
    args.emplace_back("--yes");
  }
  return args;
}

std::vector<std::string> build_teleop_calibrate_args(std::string_view left_port, std::string_view right_port) {
  return {"run", "--no-sync", "tandrell-teleop-calibrate", fmt::format("--left-arm-port={}", left_port),
          fmt::format("--right-arm-port={}", right_port)};
}

std::vector<std::string> build_serial_probe_args() {
  // The whole program is a single argument after -c, so its quotes and line breaks need no
  // escaping.
  return {"run", "--no-sync", "python", "-c", std::string(SERIAL_PROBE_PROGRAM)};
}

}  // namespace pelmor::configuration
