// Hostile request lines through pelmor-dispatch, as an attacker on the bridge would send them: each
// is answered with a clear error (or its sound value), under the id the caller can match, and the
// harness keeps going.
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/process_dispatch_util.hpp"
#include "support/files.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct LineCase {
  std::string name;
  std::string line;
  json id;               // the id the answer must carry
  std::string expected;  // "ok" for a value, else a text the error must contain
};

class HostileInput : public ::testing::Test {
 protected:
  // Runs every case in one harness, then a plain call that must still be answered.
  void run_table(const std::vector<LineCase>& cases) {
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    lines.push_back(call(424242, "get_app_mode"));
    auto r = run_dispatch(lines, home_options(home));
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    // Answers come in input order (each is awaited before the next line is read).
    std::vector<json> answers;
    for (const auto& l : r.lines)
      if (l.is_object() && (l.contains("ok") || l.contains("err"))) answers.push_back(l);
    ASSERT_EQ(answers.size(), cases.size() + 1) << r.stderr_text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const auto& a = answers[i];
      EXPECT_EQ(a["id"], c.id) << c.name << ": " << a.dump().substr(0, 400);
      if (c.expected == "ok") {
        EXPECT_TRUE(a.contains("ok")) << c.name << ": " << a.dump().substr(0, 400);
      } else {
        ASSERT_TRUE(a.contains("err")) << c.name << ": " << a.dump().substr(0, 400);
        EXPECT_NE(a["err"].get<std::string>().find(c.expected), std::string::npos)
            << c.name << ": " << a["err"].get<std::string>().substr(0, 400);
        EXPECT_LT(a["err"].get<std::string>().size(), 1000u) << c.name << ": an error text quotes too much";
      }
    }
    EXPECT_EQ(answers.back(), json::parse(R"({"id":424242,"ok":false})"));
  }

  TempHome home;
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(HostileInput, UnparsableAndDeepLinesAreAnsweredUnderTheirId) {
  const std::string limit = "malformed request line: recursion limit exceeded";
  run_table({
      {"90,000 levels", R"({"id":1,"cmd":"get_app_mode","args":{"a":)" + nested(90000) + "}}", 1, limit},
      {"id after the deep part", R"({"cmd":"get_app_mode","args":)" + nested(5000) + R"(,"id":"late"})", "late", limit},
      {"one level under the limit", R"({"id":2,"cmd":"get_app_mode","args":{"a":)" + nested(125) + "}}", 2, "ok"},
      {"at the limit", R"({"id":3,"cmd":"get_app_mode","args":{"a":)" + nested(126) + "}}", 3, limit},
      {"invalid UTF-8", "{\"id\":4,\"cmd\":\"get_app_mode\",\"args\":{\"x\":\"\xff\"}}", 4, "malformed request line"},
      {"lone surrogate", R"({"id":5,"cmd":"get_app_mode","args":{"x":"\ud800"}})", 5, "malformed request line"},
      {"number out of range before the id", R"({"cmd":"get_app_mode","args":{"n":1e309},"id":6})", 6,
       "malformed request line"},
      {"string id", "{\"cmd\":\"get_app_mode\",\"id\":\"abc\",\"args\":{\"s\":\"\xfe\"}}", "abc",
       "malformed request line"},
      {"unreadable id", R"({"id":1e309,"cmd":"get_app_mode"})", nullptr, "malformed request line"},
      {"id only inside the arguments", "{\"args\":{\"id\":9,\"x\":\"\xff\"},\"cmd\":\"get_app_mode\"}", nullptr,
       "malformed request line"},
      {"no command", R"({"id":7})", 7, "malformed request line"},
      {"not an object", R"([1,2,3])", nullptr, "malformed request line"},
  });
}

}  // namespace
}  // namespace pelmor::test
