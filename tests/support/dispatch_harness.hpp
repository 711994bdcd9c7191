#pragma once
// Drives pelmor-dispatch as a child process: write call lines, read answer and event lines.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelmor::test {

struct HarnessResult {
  int exit_code = -1;
  std::vector<nlohmann::json> lines;    // every stdout line that parsed as JSON, in order
  std::vector<std::string> raw_stdout;  // every stdout line as text
  std::string stderr_text;

  // The answer line with this id ({"id":…,"ok":…} or {"id":…,"err":…}); null json when absent.
  nlohmann::json answer(int id) const;
  std::vector<nlohmann::json> events(const std::string& name) const;
};

struct HarnessOptions {
  std::string program;                     // empty: the pelmor-dispatch of this build
  std::vector<std::string> args;           // extra arguments (e.g. "--kiosk")
  std::map<std::string, std::string> env;  // set on top of the current environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::chrono::seconds timeout{60};
};

// Runs the harness once with the given input lines (each a JSON call) and collects its output. Throws
// (before anything starts) unless the program's environment names loopback discovery targets. As a
// script that waits for its answers, it ends the input only once every waited call (a line without
// "async":true that has an id) is answered, since the end of input closes what is under way; the
// calls not waited for may still be under way then.
HarnessResult run_dispatch(const std::vector<std::string>& input_lines, const HarnessOptions& options = {});

}  // namespace pelmor::test
