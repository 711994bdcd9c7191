#pragma once
// Starts a program with its standard streams on the given descriptors, without fork: a fork from a
// sanitized test program costs it about 20 ms of CPU (the sanitizer locks and unlocks its whole stack
// table around each fork, and the child copies that table page by page), a spawn next to nothing.
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelmor::test {

// `argv[0]` is the program's path. Each of `in`, `out` and `err` becomes descriptor 0, 1 or 2 of the
// program; -1 leaves the test's own. Throws std::runtime_error when the program cannot start.
pid_t spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int in, int out,
                    int err);

}  // namespace pelmor::test
