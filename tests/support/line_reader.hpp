#pragma once

#include <unistd.h>

#include <string>

namespace pelmor::test {

// Reads `fd` until its end, handing each complete line (without its newline) to `on_line`.
template <class OnLine>
void read_lines_until_end(int fd, OnLine&& on_line) {
  std::string buf;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      on_line(buf.substr(start, nl - start));
    buf.erase(0, start);
  }
}

}  // namespace pelmor::test
