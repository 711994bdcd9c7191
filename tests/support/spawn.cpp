/*
 * Turns the strings and descriptors it is given into the arrays and file actions of posix_spawn,
 * and any failure on the way into a std::runtime_error.
 */
#include "support/spawn.hpp"

#include <spawn.h>

#include <cstring>
#include <stdexcept>

namespace pelmor::test {

namespace {

// The result points into `texts`, which must outlive it unchanged; the closing null marks the end
// of the array.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int in, int out,
                    int err) {
  if (argv.empty()) throw std::runtime_error("spawn_program: no program");
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) throw std::runtime_error("spawn_program: no file actions");
  const int streams[3] = {in, out, err};
  int failed = 0;
  // The child runs these in order: with out = 7 and err = 1, descriptor 1 is already 7 when it is
  // copied to 2, so both streams go to 7.
  for (int target = 0; target < 3 && failed == 0; ++target) {
    // dup2 onto the target clears its close-on-exec flag, as the child's dup2 did.
    if (streams[target] >= 0) failed = ::posix_spawn_file_actions_adddup2(&actions, streams[target], target);
  }
  pid_t pid = -1;
  auto args = pointers(argv);
  auto envp = pointers(environment);
  // posix_spawn returns its error number, so the message uses `failed` and not errno.
  if (failed == 0) failed = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  return pid;
}

}  // namespace pelmor::test
