#pragma once
// A robot's motor calibration file, <cache home>/calibration/robots/<type>/<nickname>.json: read
// (created as "{}" when missing) and written (atomically). Blocking file calls; any thread.
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/robot_files.hpp"

namespace pelmor::configuration {

// "Failed to parse calibration file: {}" when the text is not a Calibration; the file stays untouched.
Result<records::Calibration> read_calibration_file(std::string_view robot_type, std::string_view nickname);
Result<void> write_calibration_file(std::string_view robot_type, std::string_view nickname,
                                    const records::Calibration& calibration);

}  // namespace pelmor::configuration
