#pragma once
// The one diagnostic line: something went wrong that the program lives with, said on standard error.
// Not for a program's own documented output (usage, protocol lines): those stay where they are.
#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pelmor {

// Writes `line` and a newline to `stream` in one write, so lines of threads do not interleave, with
// its control characters escaped (escape_controls): text from a request or a child can neither end
// the line early nor add one of its own. For every plain line the program prints on either stream.
void write_console_line(std::FILE* stream, std::string_view line) noexcept;
// write_console_line on standard error.
void write_diagnostic_line(std::string_view line) noexcept;

// log_diagnostic("Failed to save {}: {}", what, why);
template <typename... Args>
void log_diagnostic(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    write_diagnostic_line(fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    write_diagnostic_line("(a diagnostic line could not be formatted)");
  }
}

}  // namespace pelmor
