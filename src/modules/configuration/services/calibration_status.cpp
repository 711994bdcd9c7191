#include "modules/configuration/services/calibration_status.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/directory.hpp"
#include "base/text.hpp"
#include "modules/configuration/services/file_io.hpp"
#include "platform/process.hpp"

namespace pelmor::configuration {

std::expected<fs::path, std::string> robot_calibration_path(std::string_view robot_type, std::string_view nickname) {
  if (auto type = directory::validate_robot_type(robot_type); !type) return std::unexpected(type.error());
  // The nickname's own rules, with its texts: a file name passing is not enough ("..", "...json").
  if (auto nick = directory::validate_nickname(nickname); !nick) return std::unexpected(nick.error());
  return directory::get_calibration_file_path(robot_type, std::string(nickname) + ".json");
}

std::expected<fs::path, std::string> get_teleop_calibration_file_path(std::string_view nickname) {
  auto type = directory::validate_path_segment("tandrell_leader", "teleop_type");
  if (!type) return std::unexpected(type.error());
  auto nick = directory::validate_nickname(nickname);
  if (!nick) return std::unexpected(nick.error());
  auto home = directory::get_lerobot_home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "calibration" / "teleoperators" / *type / (*nick + ".json");
}

std::expected<std::uint64_t, std::string> modified_at_ms(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(
        fmt::format("Failed to read the time of '{}': {}", lossy_path_text(path), io_error_text(errno)));
  if (st.st_mtim.tv_sec < 0) return std::unexpected(std::string("second time provided was later than self"));
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

std::expected<std::optional<std::uint64_t>, std::string> get_calibration_file_modified_at(std::string_view robot_type,
                                                                                          std::string_view nickname) {
  auto path = robot_calibration_path(robot_type, nickname);
  if (!path) return std::unexpected(path.error());
  if (!metadata_readable(*path)) return std::optional<std::uint64_t>{};
  auto ms = modified_at_ms(*path);
  if (!ms) return std::unexpected(ms.error());
  return std::optional<std::uint64_t>{*ms};
}

std::expected<records::TeleopCalibrationStatus, std::string> get_desktop_teleop_calibration_status() {
  auto left = get_teleop_calibration_file_path("tandrell_left");
  if (!left) return std::unexpected(left.error());
  auto right = get_teleop_calibration_file_path("tandrell_right");
  if (!right) return std::unexpected(right.error());
  records::TeleopCalibrationStatus status;
  status.leftCalibrated = metadata_readable(*left);
  status.rightCalibrated = metadata_readable(*right);
  status.isCalibrated = status.leftCalibrated && status.rightCalibrated;
  for (const fs::path* p : {&*left, &*right}) {
    if (!metadata_readable(*p)) continue;
    auto ms = modified_at_ms(*p);
    if (!ms) return std::unexpected(ms.error());
    if (!status.modifiedAt || *ms > *status.modifiedAt) status.modifiedAt = *ms;
  }
  if (left->has_parent_path()) status.calibrationPath = lossy_utf8(left->parent_path().native());
  return status;
}

}  // namespace pelmor::configuration
