#include "modules/configuration/services/calibration_files.hpp"

#include <fmt/format.h>

#include "modules/configuration/services/calibration_status.hpp"
#include "modules/configuration/services/file_io.hpp"

namespace pelmor::configuration {

std::expected<void, std::string> write_calibration_file(std::string_view robot_type, std::string_view nickname,
                                                        const records::Calibration& calibration) {
  auto path = robot_calibration_path(robot_type, nickname);
  if (!path) return std::unexpected(path.error());
  if (auto made = create_folders(path->parent_path()); !made) return made;
  return write_file_atomically(*path, records::to_pretty_text(calibration));
}

std::expected<records::Calibration, std::string> read_calibration_file(std::string_view robot_type,
                                                                       std::string_view nickname) {
  auto path = robot_calibration_path(robot_type, nickname);
  if (!path) return std::unexpected(path.error());
  if (auto made = create_folders(path->parent_path()); !made) return std::unexpected(made.error());
  if (!metadata_readable(*path)) {
    records::Calibration empty;
    if (auto written = write_calibration_file(robot_type, nickname, empty); !written) {
      return std::unexpected(written.error());
    }
    return empty;
  }
  auto text = read_utf8_file(*path);
  if (!text) return std::unexpected(text.error());
  auto calibration = records::parse_text<records::Calibration>(*text);
  if (!calibration) return std::unexpected(fmt::format("Failed to parse calibration file: {}", calibration.error()));
  return calibration;
}

}  // namespace pelmor::configuration
