/*
 * Stores a robot's calibration as pretty-printed JSON, and a read goes through the write path when
 * there is no file yet, so both agree on path and format.
 */
#include "modules/configuration/services/calibration_files.hpp"

#include <fmt/format.h>

#include "modules/configuration/services/calibration_status.hpp"
#include "modules/configuration/services/file_io.hpp"

namespace pelmor::configuration {

Result<void> write_calibration_file(std::string_view robot_type, std::string_view nickname,
                                    const records::Calibration& calibration) {
  auto path = robot_calibration_path(robot_type, nickname);
  PELMOR_TRY_VOID(path);
  // The folder comes first: the write needs it to exist.
  if (auto made = create_folders(path->parent_path()); !made) return made;
  return write_file_atomically(*path, records::to_pretty_text(calibration));
}

Result<records::Calibration> read_calibration_file(std::string_view robot_type, std::string_view nickname) {
  auto path = robot_calibration_path(robot_type, nickname);
  PELMOR_TRY_VOID(path);
  PELMOR_TRY_VOID(create_folders(path->parent_path()));
  if (!metadata_readable(*path)) {
    records::Calibration empty;
    // If the empty file cannot be written, the read fails too, rather than returning a calibration
    // that is not on disk.
    PELMOR_TRY_VOID(write_calibration_file(robot_type, nickname, empty));
    return empty;
  }
  auto text = read_utf8_file(*path);
  PELMOR_TRY_VOID(text);
  auto calibration = records::parse_text<records::Calibration>(*text);
  if (!calibration) return std::unexpected(fmt::format("Failed to parse calibration file: {}", calibration.error()));
  return calibration;
}

}  // namespace pelmor::configuration
