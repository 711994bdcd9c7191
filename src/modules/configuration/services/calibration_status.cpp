/*
 * Builds the path of a calibration file from validated names, then stats it to answer whether it
 * is there and when it was last written. The path comes first in both queries, so a refused name
 * fails before the file is looked at. A missing file is an ordinary answer (no time, or not
 * calibrated), while a time that cannot be read is an error.
 */
#include "modules/configuration/services/calibration_status.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/directory.hpp"
#include "base/text.hpp"
#include "modules/configuration/services/file_io.hpp"
#include "platform/process.hpp"

namespace pelmor::configuration {

Result<fs::path> robot_calibration_path(std::string_view robot_type, std::string_view nickname) {
  PELMOR_TRY_VOID(directory::validate_robot_type(robot_type));
  // The nickname's own rules under the file's name: a file name passing is not enough ("..", "...json").
  PELMOR_TRY_VOID(directory::validate_nickname(nickname, directory::AtSigns::Keep, "filename"));
  return directory::get_calibration_file_path(robot_type, std::string(nickname) + ".json");
}

Result<fs::path> get_teleop_calibration_file_path(std::string_view nickname) {
  auto type = directory::validate_path_segment("tandrell_leader", "teleop_type");
  PELMOR_TRY_VOID(type);
  auto nick = directory::validate_nickname(nickname);
  PELMOR_TRY_VOID(nick);
  auto home = directory::get_lerobot_home_dir();
  PELMOR_TRY_VOID(home);
  return *home / "calibration" / "teleoperators" / *type / (*nick + ".json");
}

Result<std::uint64_t> modified_at_ms(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(
        fmt::format("Failed to read the time of '{}': {}", lossy_path_text(path), io_error_text(errno)));
  // A time before the epoch would wrap to a huge number in the unsigned result, so it is refused.
  if (st.st_mtim.tv_sec < 0) return std::unexpected(std::string("second time provided was later than self"));
  // Nanoseconds are cut to whole milliseconds, not rounded: 1700000000 s and 123999999 ns give
  // 1700000000123.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

Result<std::optional<std::uint64_t>> get_calibration_file_modified_at(std::string_view robot_type,
                                                                      std::string_view nickname) {
  auto path = robot_calibration_path(robot_type, nickname);
  PELMOR_TRY_VOID(path);
  // Tested before the time is read so that absence gives null; a file that vanishes between the
  // two calls gives the error of modified_at_ms instead.
  if (!metadata_readable(*path)) return std::optional<std::uint64_t>{};
  auto ms = modified_at_ms(*path);
  PELMOR_TRY_VOID(ms);
  return std::optional<std::uint64_t>{*ms};
}

Result<records::TeleopCalibrationStatus> get_desktop_teleop_calibration_status() {
  auto left = get_teleop_calibration_file_path("tandrell_left");
  PELMOR_TRY_VOID(left);
  auto right = get_teleop_calibration_file_path("tandrell_right");
  PELMOR_TRY_VOID(right);
  records::TeleopCalibrationStatus status;
  status.leftCalibrated = metadata_readable(*left);
  status.rightCalibrated = metadata_readable(*right);
  status.isCalibrated = status.leftCalibrated && status.rightCalibrated;
  // Keeps the newer of the times found: 5000 on the left and 7000 on the right give 7000, and the
  // left file alone gives 5000 although isCalibrated is then false.
  for (const fs::path* p : {&*left, &*right}) {
    if (!metadata_readable(*p)) continue;
    auto ms = modified_at_ms(*p);
    PELMOR_TRY_VOID(ms);
    if (!status.modifiedAt || *ms > *status.modifiedAt) status.modifiedAt = *ms;
  }
  // Set even when neither file exists; both paths share this folder, so the left one stands for
  // the two.
  if (left->has_parent_path()) status.calibrationPath = lossy_utf8(left->parent_path().native());
  return status;
}

}  // namespace pelmor::configuration
