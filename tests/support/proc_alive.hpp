#pragma once
// Whether a process exists and is not a zombie, read from /proc.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace pelmor::test {

inline bool pid_alive(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // Plain read(): the process may vanish mid-read (ESRCH), which an ifstream turns into a throw.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto p = text.rfind(')');
  return p != std::string::npos && p + 2 < text.size() && text[p + 2] != 'Z';
}

}  // namespace pelmor::test
