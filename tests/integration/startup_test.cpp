#include <gtest/gtest.h>

#include "support/dispatch_harness.hpp"
#include "support/network_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

TEST(Startup, ModeSelectionAndFirstLine) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    bool kiosk;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, false},
      {{"--kiosk"}, std::nullopt, true},
      {{"--other", "--kiosk"}, std::nullopt, true},
      {{}, " KIOSK ", true},
      {{}, "\u00a0kiosk\u3000", true},
      {{}, "1", true},
      {{}, "Yes", true},
      {{}, "TRUE", true},
      {{}, "kiosk-mode", false},
      {{}, "on", false},
      {{}, "2", false},
      {{"--kiosk"}, "0", true},
      {{"--kiosk"}, "false", true},
      {{"--KIOSK"}, std::nullopt, false},
      {{"--kiosk=1"}, std::nullopt, false},
      {{"-kiosk"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    HarnessOptions o;
    o.args = c.args;
    o.env["HOME"] = home.home().string();
    o.env["XDG_DATA_HOME"] = home.data_home().string();
    o.env[DISCOVERY_TARGETS_VAR] = SILENT_DISCOVERY_TARGETS;
    if (c.env)
      o.env["TANDRELL_APP_MODE"] = *c.env;
    else
      o.unset_env.push_back("TANDRELL_APP_MODE");
    o.unset_env.push_back("TANDRELL_PROJECT_ROOT");
    auto r = run_dispatch({R"({"id":1,"cmd":"get_app_mode","args":{}})", R"({"id":2,"cmd":"get_app_mode"})",
                           R"({"id":3,"cmd":"get_pi_username"})", R"({"id":4,"cmd":"no_such_command"})"},
                          o);
    const std::string label = c.env.value_or("<unset>") + (c.args.empty() ? "" : " " + c.args.back());
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_FALSE(r.raw_stdout.empty());
    EXPECT_EQ(r.raw_stdout.front(), c.kiosk ? "kiosk_detected=true" : "kiosk_detected=false") << label;
    EXPECT_EQ(std::count_if(r.raw_stdout.begin(), r.raw_stdout.end(),
                            [](const std::string& l) { return l.starts_with("kiosk_detected="); }),
              1);
    EXPECT_EQ(r.answer(1)["ok"], c.kiosk) << label;
    EXPECT_EQ(r.answer(2)["ok"], c.kiosk) << label;
    EXPECT_EQ(r.answer(3)["ok"], "unknown");
    EXPECT_EQ(r.answer(4)["err"], "Command no_such_command not found");
  }
}

TEST(Startup, BaseFolderFollowsTheMode) {
  // The desktop base folder is the app data folder, the kiosk one the robot-side folder: both show in
  // the project-root failure, first.
  TempHome home;
  for (bool kiosk : {false, true}) {
    HarnessOptions o;
    if (kiosk) o.args = {"--kiosk"};
    o.env["HOME"] = home.home().string();
    o.env["XDG_DATA_HOME"] = home.data_home().string();
    o.env[DISCOVERY_TARGETS_VAR] = SILENT_DISCOVERY_TARGETS;
    o.unset_env = {"TANDRELL_APP_MODE", "TANDRELL_PROJECT_ROOT"};
    auto r = run_dispatch({R"({"id":1,"cmd":"get_lerobot_pelmor_dir"})"}, o);
    const std::string first = kiosk ? "/home/tandrell/Desktop/Projects/tandrell-desktop" : home.app_data().string();
    const std::string err = r.answer(1).value("err", "");
    EXPECT_TRUE(
        err.starts_with("Project root not found. Expected modules/lerobot-pelmor in one of: [\"" + first + "\""))
        << err;
  }
}

}  // namespace
}  // namespace pelmor::test
