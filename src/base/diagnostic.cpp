/*
 * Writes one escaped line to a stream and flushes it. The functions are noexcept, so a failure
 * while building the text falls back to a fixed message.
 */
#include "base/diagnostic.hpp"

#include <string>

#include "base/text.hpp"

namespace pelmor {

void write_console_line(std::FILE* stream, std::string_view line) noexcept {
  try {
    std::string text = escape_controls(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
  } catch (...) {
    std::fputs("(a line could not be written)\n", stream);
  }
  std::fflush(stream);
}

void write_diagnostic_line(std::string_view line) noexcept { write_console_line(stderr, line); }

}  // namespace pelmor
