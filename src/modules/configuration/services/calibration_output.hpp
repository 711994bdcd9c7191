#pragma once
// What a finished calibration or probe program left behind, turned into text, log entries and a verdict.
// Pure functions, any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor::configuration {

// What a finished child left behind: both streams as bytes and how it ended.
using ProcessOutput = CommandOutput;

struct OutputTexts {
  std::string stdout_text;
  std::string stderr_text;
};

// "exit code: 3", "exit code: 0xc0000005" (a code with the top bit set), "signal: 9 (SIGKILL)".
std::string exit_status_display(const ExitStatus& status);

// Both streams decoded lossily and trimmed of Unicode white space at both ends.
OutputTexts split_process_output(const ProcessOutput& output);

// The log entries of one stream: "<label> <stream>: <line>" first, "<label> <stream> | <line>" after.
std::vector<std::string> collect_formatted_lines(std::string_view label, std::string_view stream,
                                                 std::string_view text);

// The log entries of one stream as its lines arrive: line for line the entries
// collect_formatted_lines makes of the whole stream once it has ended.
class StreamEntries {
 public:
  StreamEntries(std::string_view label, std::string_view stream) : m_label(label), m_stream(stream) {}
  // The entry of one line (its bytes without the LF), or nullopt for a blank line.
  std::optional<std::string> entry(std::string_view raw_line);

 private:
  std::string m_label;
  std::string m_stream;
  bool m_first = true;
};

// Success, or the text the user sees.
Result<void> check_calibration_output(const ProcessOutput& output);

// Lower-casing for phrase search: ASCII plus the two code points whose full lower-case form reaches ASCII
// letters (U+212A KELVIN SIGN -> "k", U+0130 -> "i" U+0307).
std::string lower_for_search(std::string_view text);

}  // namespace pelmor::configuration
