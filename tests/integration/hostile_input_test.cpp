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

// Each call is one line of frontend.log, without the secrets it carried, at a bounded length.
TEST_F(HostileInput, FrontendLogLinesAreEscapedMaskedAndCut) {
  struct LogCase {
    std::string level, message, logged;  // logged: the line after its timestamp
  };
  const std::string long_text(5000, 'x');
  const std::vector<LogCase> cases = {
      {"info", "password=hunter2 user=bob", "[frontend/info] password=*** user=bob"},
      {"info", R"({"email":"a@b.example","password":"hunter2"})",
       R"([frontend/info] {"email":"a@b.example","password":"***"})"},
      {"info", R"({"accessToken":"eyJabc","refresh_token": "r1","expiresAtMs":5})",
       R"([frontend/info] {"accessToken":"***","refresh_token": "***","expiresAtMs":5})"},
      {"warn", "Authorization: Bearer abc.def rest", "[frontend/warn] Authorization: Bearer *** rest"},
      {"info", "cookie=sid=123; theme=dark", "[frontend/info] cookie=***; theme=dark"},
      {"info", R"(body "{\"client_secret\":\"s3\",\"n\":1}")",
       R"([frontend/info] body "{\"client_secret\":\"***\",\"n\":1}")"},
      {"info", "Token = 'a b' and SECRET=z", "[frontend/info] Token = '***' and SECRET=***"},
      {"info", "passwords need 8 characters", "[frontend/info] passwords need 8 characters"},
      // Common spellings of secrets, each masked.
      {"info", "pass=hunter2 pwd=hunter3 api_key=k1", "[frontend/info] pass=*** pwd=*** api_key=***"},
      {"info", "apiKey: k2, x-api-key: k3", "[frontend/info] apiKey: ***, x-api-key: ***"},
      {"info", "my password is hunter2 ok", "[frontend/info] my password is *** ok"},
      {"info", "GET https://bob:hunter2@host.example/x and http://h.example:80/a@b",
       "[frontend/info] GET https://bob:***@host.example/x and http://h.example:80/a@b"},
      {"info", R"({"pw":"hunter2","db_pass":"x","passCount":3})",
       R"([frontend/info] {"pw":"***","db_pass":"***","passCount":3})"},
      // Sentences about a secret keep their words.
      {"error", "Failed to save password: Password must be at least 8 characters",
       "[frontend/error] Failed to save password: Password must be at least 8 characters"},
      {"error", "Failed to save password: Error: Password is required",
       "[frontend/error] Failed to save password: Error: Password is required"},
      {"info", "bypass=1 compass: north", "[frontend/info] bypass=1 compass: north"},
      {"info", "ok\n2025-01-01 00:00:00.000 [frontend/error] forged",
       R"([frontend/info] ok\n2025-01-01 00:00:00.000 [frontend/error] forged)"},
      {"info", "a\rb\x1b[31mc\tD\u2028e", R"([frontend/info] a\rb\u{1b}[31mc\tD\u{2028}e)"},
      {"error\n2025-01-01 00:00:00.000 [x", "m", R"([frontend/error\n2025-01-01 00:00:00.000 [...] m)"},
      {"info", long_text, "[frontend/info] " + std::string(4096, 'x') + "..."},
  };
  std::vector<std::string> lines;
  int id = 0;
  for (const auto& c : cases)
    lines.push_back(
        json{{"id", ++id}, {"cmd", "write_frontend_log"}, {"args", {{"level", c.level}, {"message", c.message}}}}
            .dump());
  auto r = run_dispatch(lines, home_options(home));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  for (int i = 1; i <= id; ++i) EXPECT_EQ(r.answer(i)["ok"], nullptr) << r.answer(i).dump().substr(0, 300);
  std::istringstream file(read_file(home.app_data() / "logs" / "frontend.log"));
  std::vector<std::string> written;
  for (std::string l; std::getline(file, l);) written.push_back(l.size() > 24 ? l.substr(24) : "<no timestamp> " + l);
  ASSERT_EQ(written.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(written[i], cases[i].logged) << "case " << i;
}

// A mismatch text quotes a short head of the value, never all of it.
TEST_F(HostileInput, MismatchTextsQuoteOnlyAHead) {
  const std::string huge(10 * 1024 * 1024, 'n');
  const std::string head(32, 'n');
  run_table({
      {"10 MiB text for a count", call(1, "get_frontend_log_tail", json{{"maxLines", huge}}.dump()), 1,
       "string \"" + head + "\xE2\x80\xA6\" (10485760 bytes)"},
      {"a secret-looking text for a flag",
       call(2, "desktop_setup_start", R"({"action":"repair","force":"hunter2-and-more-characters-than-shown"})"), 2,
       "string \"hunter2-and-more-characters-than\xE2\x80\xA6\" (38 bytes)"},
  });
}

// A NUL in any request text that could reach a file, a path or a command line is refused before
// anything runs, naming the field that held it; nothing is written.
TEST_F(HostileInput, NulIsRefusedInEveryRequestText) {
  const auto nul = [](const std::string& field) {
    return "The request field `" + field + "` must not contain a NUL character.";
  };
  run_table({
      {"address in a settings file",
       call(1, "write_remote_config", R"({"nickname":"bot","config":{"remote_ip":"a\u0000b"}})"), 1, nul("remote_ip")},
      {"nickname of a path", call(2, "read_config", R"({"nickname":"bo\u0000t"})"), 2, nul("nickname")},
      {"front-end log message", call(3, "write_frontend_log", R"({"level":"info","message":"a\u0000b"})"), 3,
       nul("message")},
      {"an element of a list", call(4, "set_remote_teleop_keys", R"({"nickname":"bot","keys":["w","\u0000"]})"), 4,
       nul("keys")},
      {"a key of a map",
       call(5, "write_calibration", R"({"robotType":"t","nickname":"bot","calibration":{"sho\u0000":{}}})"), 5,
       nul("calibration")},
      {"address of a command line",
       call(6, "start_remote_teleop", R"({"config":{"nickname":"bot","remote_ip":"10.0.0.1\u0000x"}})"), 6,
       nul("remote_ip")},
      {"optional argument", call(7, "upsert_robot_template", R"({"robotType":"a\u0000"})"), 7, nul("robotType")},
  });
  const fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  EXPECT_FALSE(fs::exists(cache / "bot")) << "a refused call wrote the robot folder";
  EXPECT_FALSE(fs::exists(cache / "calibration"));
  EXPECT_FALSE(fs::exists(home.app_data() / "logs" / "frontend.log"));
}

// Fields with a natural bound refuse absurd sizes, and no answer echoes a huge value.
TEST_F(HostileInput, BoundedFieldsRefuseAbsurdSizes) {
  const std::string huge(10 * 1024 * 1024, 'n');
  run_table({
      {"10 MiB nickname", call(1, "read_config", json{{"nickname", huge}}.dump()), 1,
       "The request field `nickname` is too long: 10485760 bytes, at most 128."},
      {"10 MiB nickname in a rename",
       call(2, "update_owned_robot_nickname", json{{"request", {{"id", "x"}, {"nickname", huge}}}}.dump()), 2,
       "The request field `nickname` is too long: 10485760 bytes, at most 128."},
      {"address of 300 bytes",
       call(3, "start_remote_teleop",
            json{{"config", {{"nickname", "bot"}, {"remote_ip", std::string(300, '1')}}}}.dump()),
       3, "The request field `remote_ip` is too long: 300 bytes, at most 253."},
      {"id of 200 bytes", call(4, "get_command_log", json{{"id", std::string(200, 'a')}}.dump()), 4,
       "The request field `id` is too long: 200 bytes, at most 128."},
      {"robot type of 129 bytes",
       call(5, "read_calibration", json{{"robotType", std::string(129, 't')}, {"nickname", "bot"}}.dump()), 5,
       "The request field `robotType` is too long: 129 bytes, at most 128."},
      {"nickname of exactly 128 bytes", call(6, "read_config", json{{"nickname", std::string(128, 'n')}}.dump()), 6,
       "ok"},
  });
}

// An OS failure names what failed, never only the system's text.
TEST_F(HostileInput, OsErrorsNameWhatFailed) {
  const fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  write_file(cache / "blocked", "a file where the robot folder goes");
  write_file(cache / "calibration" / "robots" / "t", "a file where the type folder goes");
  run_table({
      {"robot folder is a file", call(1, "read_config", R"({"nickname":"blocked"})"), 1,
       "Failed to create folder '" + (cache / "blocked").string() + "': Not a directory (os error 20)"},
      {"settings file under it", call(2, "read_remote_config", R"({"nickname":"blocked"})"), 2,
       "Failed to create folder '" + (cache / "blocked").string() + "': "},
      {"type folder is a file", call(3, "read_calibration", R"({"robotType":"t","nickname":"bot"})"), 3,
       "Failed to create folder '" + (cache / "calibration" / "robots" / "t").string() + "': "},
  });
}

// Nicknames that pass as file names but must not name a robot's files: control and bidirectional
// control characters, the cache home's own folders, and "..".
TEST_F(HostileInput, NicknameRulesHoldInEveryPathCommand) {
  const std::string control = "Invalid nickname: control characters are not allowed";
  const std::string bidi = "Invalid nickname: bidirectional control characters are not allowed";
  const auto reserved = [](const std::string& n) {
    return "Invalid nickname: '" + n + "' names one of the cache home's own folders";
  };
  run_table({
      {"line feed", call(1, "read_config", R"({"nickname":"a\nb"})"), 1, control},
      {"carriage return", call(2, "write_calibration", R"({"robotType":"t","nickname":"a\rb","calibration":{}})"), 2,
       control},
      {"escape sequence", call(3, "read_remote_config", R"({"nickname":"a\u001b[2Jb"})"), 3, control},
      {"right-to-left override", call(4, "read_config", R"({"nickname":"a\u202eb"})"), 4, bidi},
      {"isolate", call(5, "read_calibration", R"({"robotType":"t","nickname":"a\u2066b"})"), 5, bidi},
      {"calibration folder", call(6, "read_config", R"({"nickname":"calibration"})"), 6, reserved("calibration")},
      {"settings folder, trimmed", call(7, "read_remote_config", R"({"nickname":" settings "})"), 7,
       reserved("settings")},
      {"two full stops as a calibration file", call(8, "read_calibration", R"({"robotType":"t","nickname":".."})"), 8,
       "Invalid nickname: relative path segment is not allowed"},
      {"reserved calibration file", call(9, "get_calibration_modified_at", R"({"robotType":"t","nickname":"pairing"})"),
       9, reserved("pairing")},
      {"runtime id",
       call(10, "remote_auto_calibrate",
            R"({"config":{"nickname":"@@calibration","robot_type":"t","full_reset":false}})"),
       10, reserved("calibration")},
      {"runtime id with a line feed",
       call(11, "remote_auto_calibrate", R"({"config":{"nickname":"@a\nb","robot_type":"t","full_reset":false}})"), 11,
       control},
  });
  const fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  EXPECT_FALSE(fs::exists(cache / "calibration" / "robots" / "t" / "...json"));
  EXPECT_FALSE(fs::exists(cache / "calibration" / "config.json"));
  EXPECT_FALSE(fs::exists(cache / "settings" / "remote_config.json"));

  // The rename gives the same texts.
  auto added = run_dispatch({call(1, "upsert_robot_template", R"({"robotType":"tandrell"})")}, home_options(home));
  const std::string robot_id = added.answer(1)["ok"]["id"];
  auto owned = run_dispatch(
      {call(1, "add_owned_robot", json{{"request", {{"robot_id", robot_id}, {"nickname", "rover"}}}}.dump())},
      home_options(home));
  const std::string id = owned.answer(1)["ok"]["id"];
  const auto rename = [&](int n, const std::string& nickname) {
    return call(n, "update_owned_robot_nickname", json{{"request", {{"id", id}, {"nickname", nickname}}}}.dump());
  };
  run_table({
      {"rename to a line feed", rename(1, "a\nb"), 1, control},
      {"rename to an override", rename(2, "a\u202Eb"), 2, bidi},
      {"rename to a cache folder", rename(3, "ai_models"), 3, reserved("ai_models")},
      {"rename to an escape", rename(4, "x\x1b[1m"), 4, control},
      {"rename to a plain name", rename(5, "rover-2"), 5, "ok"},
  });
}

}  // namespace
}  // namespace pelmor::test
