#include "shell/bridge_script.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmor::shell {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The shell reads a call as the bridge world posts it; what JSON cannot carry, or what is nested too
// deep to copy and write safely, is refused with its own text, never read as none.
TEST(CallText, CommandArgumentsAndRefusals) {
  struct Case {
    std::string what, text;
    std::optional<std::string> cmd;  // none: refused with `error`
    std::optional<Json> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"named arguments, in their order", "\"set\"\n{\"b\":1,\"a\":[true]}", "set",
       Json::parse(R"({"b":1,"a":[true]})"), ""},
      {"raw bytes: no arguments line", "\"upload\"\n", "upload", std::nullopt, ""},
      {"null arguments are none given", "\"get_app_mode\"\nnull", "get_app_mode", Json::object(), ""},
      {"a nesting the reader takes", "\"c\"\n" + nested(127), "c", Json::parse(nested(127)), ""},
      {"no line break", "\"get_app_mode\"", std::nullopt, std::nullopt, "malformed call"},
      {"not a text at all", "", std::nullopt, std::nullopt, "malformed call"},
      {"a command that is no string", "5\n{}", std::nullopt, std::nullopt, "malformed call"},
      {"a command that is no JSON", "get_app_mode\n{}", std::nullopt, std::nullopt, "malformed call"},
      {"a lone surrogate", "\"get_app_mode\"\n{\"t\":\"\\ud800\"}", std::nullopt, std::nullopt,
       "malformed call: the arguments of get_app_mode are not JSON"},
      {"cut short", "\"get_app_mode\"\n{\"t\":", std::nullopt, std::nullopt,
       "malformed call: the arguments of get_app_mode are not JSON"},
      {"nested too deep", "\"c\"\n" + nested(128), std::nullopt, std::nullopt,
       "malformed call: recursion limit exceeded"},
      {"far too deep", "\"c\"\n" + nested(100'000), std::nullopt, std::nullopt,
       "malformed call: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto call = read_call_text(c.text);
    if (!c.cmd) {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error(), c.error);
      continue;
    }
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->cmd, *c.cmd);
    EXPECT_EQ(call->args, c.args);
  }
}

}  // namespace
}  // namespace pelmor::shell
