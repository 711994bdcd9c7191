#include "base/diagnostic.hpp"

#include <cstdio>
#include <string>

namespace pelmor {

void write_diagnostic_line(std::string_view line) noexcept {
  try {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

}  // namespace pelmor
