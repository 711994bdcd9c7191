#pragma once
// Helpers for the command tests of the process, command-log and robot-listing commands.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dispatch_harness.hpp"
#include "support/network_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {

// The answer line of `id` exactly as written (key order kept).
inline std::string raw_answer(const HarnessResult& r, int id) {
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  for (const auto& l : r.raw_stdout)
    if (l.starts_with(prefix)) return l;
  return {};
}

inline HarnessOptions home_options(const TempHome& home) {
  HarnessOptions o;
  o.env["HOME"] = home.home().string();
  o.env["XDG_DATA_HOME"] = home.data_home().string();
  o.env[DISCOVERY_TARGETS_VAR] = SILENT_DISCOVERY_TARGETS;
  o.unset_env = {"TANDRELL_PROJECT_ROOT", "PELMOR_DISCOVERY_LOCAL_IPV4"};
  return o;
}

// Makes the database fail to open: a folder where the file should be.
inline void break_database(const TempHome& home) {
  std::filesystem::create_directories(home.app_data() / "pelmor-studio.db");
}

inline std::string call(int id, const std::string& cmd, const std::string& args = "{}") {
  return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
}

}  // namespace pelmor::test
