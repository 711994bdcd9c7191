// The fake uv as a program for the target: the packaging accepts only an executable as the bundled
// uv, so the tests bundle this, which runs the fake's script with its own arguments.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "setup/fake_uv_script.hpp"

int main(int argc, char** argv) {
  std::vector<char*> args{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                          const_cast<char*>(pelmor::test::FAKE_UV_SCRIPT), const_cast<char*>("uv")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  std::perror("fake uv: /bin/sh");
  return 127;
}
