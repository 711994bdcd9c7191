#pragma once
// The processes that carry a home: HOME=<home> in their environment, as everything the program starts
// inherits it, and so does a bus autolaunched for it through the display. Each is known by its pid and
// start time, so a number the system hands out again is another process, and one seen once still
// counts while it is there in any state (stopped, ending, a zombie no one has reaped), also when its
// environment can no longer be read.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelmor::test {

struct HomeProcess {
  long pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  char state = '?';
  std::string command;
};

class HomeProcesses {
 public:
  explicit HomeProcesses(std::filesystem::path home) : m_home(std::move(home)) {}
  // Looks again: those carrying the home now join the known ones; gives the known ones still there.
  std::vector<HomeProcess> look();
  // Ends (SIGKILL) what is still there, so a failed test leaves nothing behind.
  void kill_all();
  // "pid state command", a line each.
  static std::string listed(const std::vector<HomeProcess>& processes);

 private:
  std::filesystem::path m_home;
  std::vector<HomeProcess> m_known;
};

}  // namespace pelmor::test
