#pragma once
// Shared pieces of the settings tests: a fresh HOME, a folder of fake tools first on PATH, and
// small file helpers. The fakes record what they were given; no real system tool is ever run.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    const char* path = std::getenv("PATH");
    env.set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  std::filesystem::path bin() const { return home.root() / "fakebin"; }
  std::filesystem::path lerobot() const { return home.home() / ".cache" / "huggingface" / "lerobot"; }
  std::filesystem::path settings_dir() const { return lerobot() / "settings"; }
  std::filesystem::path log() const { return home.root() / "tool.log"; }

  // A fake tool on PATH: a shell script body after the shebang.
  void fake_tool(const std::string& name, const std::string& body) const {
    const auto p = bin() / name;
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  // A fake that appends each argument on its own line (then "--stdin--" and its input) to the log.
  std::string recorder_body() const {
    return "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log().string() +
           "'; done\nprintf -- '--stdin--\\n' >> '" + log().string() + "'\ncat >> '" + log().string() + "'\n";
  }

  TempHome home;
  EnvGuard env;
};

}  // namespace pelmor::test
