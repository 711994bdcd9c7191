/*
 * Turns a finished program's output into log entries and a verdict. Bytes are decoded and trimmed
 * first, then split into lines, and the verdict searches a lower-cased copy while quoting the
 * original text. StreamEntries does the log formatting line by line while the program runs, so it
 * carries state and needs one object per stream, fed in order.
 */
#include "modules/configuration/services/calibration_output.hpp"

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/text.hpp"

namespace pelmor::configuration {

namespace {

// Lines split at LF, one CR before the LF dropped, no empty piece after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into text, which must outlive them. "a\r\n\nb" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

std::string exit_status_display(const ExitStatus& status) {
  // The cast keeps the bit pattern: -1073741819 becomes 0xc0000005. The width of 10 counts the
  // "0x", leaving eight digits.
  if (status.code && *status.code < 0) {
    return fmt::format("exit code: {:#010x}", static_cast<std::uint32_t>(*status.code));
  }
  return pelmor::exit_status_text(status);
}

OutputTexts split_process_output(const ProcessOutput& output) {
  return {trim_unicode(lossy_utf8(output.stdout_bytes)), trim_unicode(lossy_utf8(output.stderr_bytes))};
}

std::vector<std::string> collect_formatted_lines(std::string_view label, std::string_view stream,
                                                 std::string_view text) {
  std::vector<std::string> entries;
  for (std::string_view raw : split_lines(text)) {
    std::string line = trim_end(raw);
    if (line.empty()) continue;
    // The separator depends on the entries made so far, not on the line number, so blank lines at
    // the start do not use up the ": ".
    entries.push_back(fmt::format("{} {}{}{}", label, stream, entries.empty() ? ": " : " | ", line));
  }
  return entries;
}

std::optional<std::string> StreamEntries::entry(std::string_view raw_line) {
  const std::string text = lossy_utf8(raw_line);
  // The whole stream is trimmed at both ends before it is split: the first line loses its leading blanks.
  const std::string line = m_first ? trim_unicode(text) : trim_end(text);
  // A blank line leaves m_first set, so the first line with text still gets the full trim and the
  // ": ".
  if (line.empty()) return std::nullopt;
  std::string out = fmt::format("{} {}{}{}", m_label, m_stream, m_first ? ": " : " | ", line);
  m_first = false;
  return out;
}

std::string lower_for_search(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Other bytes of multi-byte characters are 0x80 or above and are copied unchanged.
    if (c >= 'A' && c <= 'Z') {
      out.push_back(ascii_lower(static_cast<char>(c)));
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A KELVIN SIGN
      i += 2;
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      // Two bytes become three, so offsets in the result do not fit the original text.
      out += "i\xCC\x87";  // U+0130 -> i + U+0307
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<void> check_calibration_output(const ProcessOutput& output) {
  const OutputTexts t = split_process_output(output);
  // With code 3, an empty stderr and "bad port" on stdout, the detail is "bad port".
  if (!output.status.success()) {
    // A kill is said by its signal: the tool's last words (in the log) were not why it ended.
    std::string detail = output.status.signal     ? "exit status " + exit_status_display(output.status)
                         : !t.stderr_text.empty() ? t.stderr_text
                         : !t.stdout_text.empty() ? t.stdout_text
                                                  : "exit status " + exit_status_display(output.status);
    return std::unexpected(fmt::format("Calibration command failed: {}", detail));
  }
  // Exit code 0 is not enough: a Python thread can die of an exception while the process still
  // ends normally. The line break keeps the last stdout line apart from the first stderr line.
  const std::string combined = t.stdout_text + "\n" + t.stderr_text;
  const std::string lowered = lower_for_search(combined);
  if (lowered.find("does not support auto-calibration") != std::string::npos) {
    return std::unexpected(
        std::string("Calibration command reported that this device does not support auto-calibration."));
  }
  if (lowered.find("exception in thread") == std::string::npos &&
      lowered.find("traceback (most recent call last):") == std::string::npos) {
    return {};
  }
  // Written in lower case because they are compared with the lowered line.
  static constexpr std::string_view SKIPPED[] = {
      "traceback (most recent call last):",
      "exception in thread",
      "during handling of the above exception",
      "raise ",
      "^",
      "file \"",
  };
  const auto lines = split_lines(combined);
  // Searched from the end, since Python prints the exception after its frames: below a "raise ..."
  // line, "ValueError: bad" is found first and reported.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = trim_unicode(*it);
    if (line.empty()) continue;
    const std::string low = lower_for_search(line);
    bool skip = false;
    for (auto p : SKIPPED) skip = skip || low.starts_with(p);
    if (!skip) return std::unexpected(fmt::format("Calibration command reported a Python exception: {}", line));
  }
  // Reached when every line with text starts with a skipped prefix.
  return std::unexpected(std::string("Calibration command reported a Python exception. Check logs for details."));
}

}  // namespace pelmor::configuration
