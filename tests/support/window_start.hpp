#pragma once
// How a windowed test starts the program: a fresh home of its own (with a private runtime folder), the
// environment every such start gives (the data folders in that home, discovery and every service on
// loopback, no accessibility bus, no compositing) with the test's own settings on top, and for the
// kiosk its mode and its window manager on the test's display. WindowProgram runs what start() makes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/own_display.hpp"
#include "support/temp_home.hpp"
#include "support/window_program.hpp"

namespace pelmor::test {

class WindowStart {
 public:
  WindowStart();
  // A failed test shows the end of each program's standard error it kept.
  ~WindowStart();
  WindowStart(const WindowStart&) = delete;
  WindowStart& operator=(const WindowStart&) = delete;

  const TempHome& home() const { return m_home; }
  std::filesystem::path root() const { return m_home.root(); }
  std::filesystem::path run_dir() const { return m_home.root() / "run"; }
  // Where the start named `name` keeps its stderr.
  std::filesystem::path stderr_path(const std::string& name = "program") const;

  // Sets one variable of every later start, replacing an earlier value.
  void set(const std::string& name, const std::string& value);
  // Leaves one out of every later start, inherited or set.
  void unset(const std::string& name);
  const WindowProgram::Env& env() const { return m_env; }

  // The environment settings file of the home: the developer environment with these addresses
  // ({"custom_updater_manifest_url": …}); those not named keep its default, this machine. Without
  // one, every start writes the silent loopback ones.
  void write_environment_settings(const nlohmann::json& addresses) const;

  // The kiosk mode, its discovery answered on 127.0.0.1 at `discovery_port` (0: a port the system picks).
  void kiosk(std::uint16_t discovery_port = 0);
  // matchbox on the test's display (DISPLAY), once it has taken the screen; a failure when it never did.
  ::testing::AssertionResult start_window_manager();
  // A screen of the test's own at this size (Xvfb) with matchbox on it, the DISPLAY of every later
  // start; one made before ends first.
  ::testing::AssertionResult own_screen(int width, int height);
  // That screen's display name.
  const std::string& display() const;

  // A start of `program` with this environment, its stderr at stderr_path(name).
  WindowProgram::Start start(const std::string& program, const std::string& name = "program") const;
  // The end of that start's stderr, for a failed test's report.
  void print_stderr(const std::string& name = "program") const;

 private:
  TempHome m_home;
  WindowProgram::Env m_env;
  std::vector<std::string> m_unset;
  std::unique_ptr<ScreenProcess> m_window_manager;
  std::unique_ptr<OwnDisplay> m_screen;
};

}  // namespace pelmor::test
