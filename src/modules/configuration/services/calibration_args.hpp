#pragma once
// Argument lists of the runtime programs run by the calibration commands (each element one argument,
// never a shell line). Pure, any thread.
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::configuration {

// "run", "--no-sync", "tandrell-calibrate", "--id=<directory::nickname_file_name>" [, "--full-reset", "--yes"].
std::vector<std::string> build_remote_calibrate_args(std::string_view nickname, bool full_reset);

// "run", "--no-sync", "tandrell-teleop-calibrate", "--left-arm-port=<left>", "--right-arm-port=<right>".
std::vector<std::string> build_teleop_calibrate_args(std::string_view left_port, std::string_view right_port);

// "run", "--no-sync", "python", "-c", <probe program text>.
std::vector<std::string> build_serial_probe_args();

// The probe program: lists the serial ports, pings the motor bus on each and prints one JSON line.
extern const std::string_view SERIAL_PROBE_PROGRAM;

}  // namespace pelmor::configuration
