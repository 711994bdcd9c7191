#include <gtest/gtest.h>

#include "support/dispatch_harness.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

TEST(Startup, PrintsModeAndAnswersAppMode) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool kiosk;
  };
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{"--kiosk"}, {}, true},
      {{}, {{"TANDRELL_APP_MODE", " Kiosk "}}, true},
      {{}, {{"TANDRELL_APP_MODE", "yes"}}, true},
      {{}, {{"TANDRELL_APP_MODE", "0"}}, false},
      {{"--KIOSK"}, {}, false},
  };
  for (const auto& c : cases) {
    HarnessOptions o;
    o.args = c.args;
    o.env = c.env;
    o.env["HOME"] = home.home().string();
    o.env["XDG_DATA_HOME"] = home.data_home().string();
    if (!c.env.count("TANDRELL_APP_MODE")) o.unset_env.push_back("TANDRELL_APP_MODE");
    auto r = run_dispatch({R"({"id":1,"cmd":"get_app_mode","args":{}})",
                           R"({"id":2,"cmd":"get_pi_username"})",
                           R"({"id":3,"cmd":"no_such_command"})"},
                          o);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_FALSE(r.raw_stdout.empty());
    EXPECT_EQ(r.raw_stdout.front(), c.kiosk ? "kiosk_detected=true" : "kiosk_detected=false");
    EXPECT_EQ(r.answer(1)["ok"], c.kiosk);
    EXPECT_EQ(r.answer(2)["ok"], "unknown");
    EXPECT_EQ(r.answer(3)["err"], "Command no_such_command not found");
  }
}

}  // namespace
}  // namespace pelmor::test
