// Hostile request lines through pelmor-dispatch, as an attacker on the bridge would send them: each
// is answered with a clear error (or its sound value), under the id the caller can match, and the
// harness keeps going.
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include <SQLiteCpp/Database.h>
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
      {"async that is no boolean", R"({"id":8,"cmd":"get_app_mode","async":"yes"})", 8, "malformed request line"},
      {"raw that is no boolean", R"({"id":9,"cmd":"get_app_mode","args":{},"raw":1})", 9, "malformed request line"},
      {"async null", R"({"id":10,"cmd":"get_app_mode","async":null})", 10, "ok"},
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
      // A value the page masked already keeps its stars: a password of 20 characters reads as 12.
      {"error", R"(login failed {"request":{"email":"a@b.example","password":"************"}})",
       R"([frontend/error] login failed {"request":{"email":"a@b.example","password":"************"}})"},
      {"info", "password=***x", "[frontend/info] password=***"},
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

// Request text that a diagnostic repeats stays inside that one line: no answer, event or line of its
// own reaches standard output or standard error.
TEST_F(HostileInput, RequestTextNeverForgesAnOutputLine) {
  const std::string forged = "bot\n{\"id\":9001,\"ok\":\"forged\"}\r\n{\"event\":\"forged-event\",\"payload\":1}\n";
  auto o = home_options(home);
  o.args = {"--kiosk"};
  o.env["PELMOR_KIOSK_DISCOVERY_ADDRESS"] = "127.0.0.1";
  o.env["PELMOR_KIOSK_DISCOVERY_PORT"] = "0";
  auto r =
      run_dispatch({json{{"id", 1}, {"cmd", "stop_kiosk_host"}, {"args", {{"nickname", forged}}}}.dump(),
                    json{{"id", 2}, {"cmd", "stop_kiosk_host"}, {"args", {{"nickname", "\x1b]0;x\x07\u2028"}}}}.dump(),
                    call(3, "get_app_mode")},
                   o);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  std::set<json> ids;
  for (const auto& raw : r.raw_stdout) {
    EXPECT_FALSE(raw.starts_with("{\"event\":\"forged") || raw.starts_with("{\"id\":9001")) << raw;
    EXPECT_EQ(raw.find_first_of("\r\x1b\x07"), std::string::npos) << raw;
    const auto line = json::parse(raw, nullptr, false);
    if (line.is_object() && line.contains("id")) ids.insert(line["id"]);
  }
  EXPECT_EQ(ids, (std::set<json>{1, 2, 3})) << ::testing::PrintToString(r.raw_stdout);
  EXPECT_EQ(r.answer(3)["ok"], true);
  // The diagnostic that named the nickname is one line, the text escaped.
  const std::string shown = R"(bot\n{"id":9001,"ok":"forged"}\r\n{"event":"forged-event","payload":1}\n)";
  EXPECT_TRUE(std::any_of(r.raw_stdout.begin(), r.raw_stdout.end(), [&](const std::string& l) {
    return l.find(shown) != std::string::npos;
  })) << ::testing::PrintToString(r.raw_stdout);
  std::istringstream err(r.stderr_text);
  for (std::string l; std::getline(err, l);) {
    EXPECT_FALSE(l.starts_with("{\"event\"") || l.starts_with("{\"id\"")) << l;
    EXPECT_EQ(l.find_first_of("\r\x1b\x07"), std::string::npos) << l;
  }
}

// A mismatch text quotes a short head of the value, never all of it.
TEST_F(HostileInput, MismatchTextsQuoteOnlyAHead) {
  // (A longer text is refused by its bound before it is read as a count.)
  const std::string huge(10 * 1024, 'n');
  const std::string head(32, 'n');
  run_table({
      {"10 KiB text for a count", call(1, "get_frontend_log_tail", json{{"maxLines", huge}}.dump()), 1,
       "string \"" + head + "\xE2\x80\xA6\" (10240 bytes)"},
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
       "The request field `nickname` is too long: 10485760 bytes, at most 204."},
      {"10 MiB nickname in a rename",
       call(2, "update_owned_robot_nickname", json{{"request", {{"id", "x"}, {"nickname", huge}}}}.dump()), 2,
       "The request field `nickname` is too long: 10485760 bytes, at most 204."},
      {"address of 300 bytes",
       call(3, "start_remote_teleop",
            json{{"config", {{"nickname", "bot"}, {"remote_ip", std::string(300, '1')}}}}.dump()),
       3, "The request field `remote_ip` is too long: 300 bytes, at most 253."},
      {"id of 200 bytes", call(4, "get_command_log", json{{"id", std::string(200, 'a')}}.dump()), 4,
       "The request field `id` is too long: 200 bytes, at most 128."},
      {"robot type of 129 bytes",
       call(5, "read_calibration", json{{"robotType", std::string(129, 't')}, {"nickname", "bot"}}.dump()), 5,
       "The request field `robotType` is too long: 129 bytes, at most 128."},
      {"nickname of exactly 204 bytes", call(6, "read_config", json{{"nickname", std::string(204, 'n')}}.dump()), 6,
       "ok"},
  });
}

// A nickname is taken as long as every file named after it stays a valid file name (the robot's
// folder, its calibration file, its key-state file); one byte more is refused with the limit named.
TEST_F(HostileInput, NicknamesUpToTheFileNameLimit) {
  const std::string at_limit(204, 'n');
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 102; ++i) s += "\u00e9";  // two bytes each: 204
    return s;
  }();
  const std::string over = at_limit + "n";
  const std::string refused = "The request field `nickname` is too long: 205 bytes, at most 204.";
  int id = 0;
  std::vector<LineCase> cases;
  for (const auto& [name, nickname] :
       {std::pair{"ASCII", at_limit}, std::pair{"two-byte letters", wide}, std::pair{"one over", over}}) {
    const std::string expected = nickname.size() > 204 ? refused : "ok";
    cases.push_back({std::string(name) + ": read_config",
                     call(++id, "read_config", json{{"nickname", nickname}}.dump()), id, expected});
    cases.push_back({std::string(name) + ": write_calibration",
                     call(++id, "write_calibration",
                          json{{"robotType", "t"}, {"nickname", nickname}, {"calibration", json::object()}}.dump()),
                     id, expected});
    cases.push_back({std::string(name) + ": set_remote_teleop_keys",
                     call(++id, "set_remote_teleop_keys", json{{"nickname", nickname}, {"keys", {"w"}}}.dump()), id,
                     expected});
  }
  run_table(cases);
  const fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  for (const auto& nickname : {at_limit, wide}) {
    EXPECT_TRUE(fs::exists(cache / nickname / "config.json"));
    EXPECT_TRUE(fs::exists(cache / "calibration" / "robots" / "t" / (nickname + ".json")));
  }
  EXPECT_FALSE(fs::exists(cache / over));
  EXPECT_FALSE(fs::exists(cache / "calibration" / "robots" / "t" / (over + ".json")));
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
  const auto reserved = [](const std::string& n, const std::string& field = "nickname") {
    return "Invalid " + field + ": '" + n + "' names one of the cache home's own folders";
  };
  // A calibration file's texts name the file.
  const std::string file_control = "Invalid filename: control characters are not allowed";
  const std::string file_bidi = "Invalid filename: bidirectional control characters are not allowed";
  run_table({
      {"line feed", call(1, "read_config", R"({"nickname":"a\nb"})"), 1, control},
      {"carriage return", call(2, "write_calibration", R"({"robotType":"t","nickname":"a\rb","calibration":{}})"), 2,
       file_control},
      {"escape sequence", call(3, "read_remote_config", R"({"nickname":"a\u001b[2Jb"})"), 3, control},
      {"right-to-left override", call(4, "read_config", R"({"nickname":"a\u202eb"})"), 4, bidi},
      {"isolate", call(5, "read_calibration", R"({"robotType":"t","nickname":"a\u2066b"})"), 5, file_bidi},
      {"calibration folder", call(6, "read_config", R"({"nickname":"calibration"})"), 6, reserved("calibration")},
      {"settings folder, trimmed", call(7, "read_remote_config", R"({"nickname":" settings "})"), 7,
       reserved("settings")},
      {"two full stops as a calibration file", call(8, "read_calibration", R"({"robotType":"t","nickname":".."})"), 8,
       "Invalid filename: relative path segment is not allowed"},
      {"reserved calibration file", call(9, "get_calibration_modified_at", R"({"robotType":"t","nickname":"pairing"})"),
       9, reserved("pairing", "filename")},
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

// Every text has a bound fitting its meaning, in the object form and in the array form of a record,
// and the refusal names the field without quoting the value.
TEST_F(HostileInput, EveryTextIsBoundedInBothForms) {
  const auto too_long = [](const std::string& field, std::size_t size, std::size_t limit) {
    return fmt::format("The request field `{}` is too long: {} bytes, at most {}.", field, size, limit);
  };
  const std::string ip(100'000, '1');
  const json teleop_array = {"bot", ip, "/dev/ttyACM0", "/dev/ttyACM1", "kbd", 30};
  const json remote_config_array = {ip, 5555, "/dev/ttyACM0", "/dev/ttyACM1", "kbd", 30};
  run_table({
      {"address in the array form of a run", call(1, "start_remote_teleop", json{{"config", teleop_array}}.dump()), 1,
       too_long("remote_ip", ip.size(), 253)},
      {"address in the array form of a settings file",
       call(2, "write_remote_config", json{{"nickname", "bot"}, {"config", remote_config_array}}.dump()), 2,
       too_long("remote_ip", ip.size(), 253)},
      {"serial port",
       call(3, "start_remote_teleop",
            json{{"config", {"bot", "10.0.0.1", std::string(300, 'p'), "/dev/ttyACM1", "kbd", 30}}}.dump()),
       3, too_long("left_arm_port", 300, 256)},
      {"network name", call(4, "set_wifi", json{{"ssid", std::string(33, 's')}}.dump()), 4, too_long("ssid", 33, 32)},
      {"password", call(5, "connect_to_wifi", json{{"ssid", "home"}, {"password", std::string(300, 'w')}}.dump()), 5,
       too_long("password", 300, 256)},
      {"repository id", call(6, "download_ai_model_from_huggingface", json{{"repoId", std::string(300, 'r')}}.dump()),
       6, too_long("repoId", 300, 256)},
      {"model path in the array form",
       call(7, "start_remote_rollout",
            json{{"config", {"bot", "10.0.0.1", std::string(5000, 'm'), "task", 30.0}}}.dump()),
       7, too_long("model_path", 5000, 4096)},
      {"free text",
       call(8, "write_frontend_log", json{{"level", "info"}, {"message", std::string(20'000, 'x')}}.dump()), 8,
       too_long("message", 20'000, 16'384)},
      {"a text with no narrower meaning",
       call(9, "set_remote_teleop_keys", json{{"nickname", "bot"}, {"keys", {std::string(20'000, 'k')}}}.dump()), 9,
       too_long("keys", 20'000, 16'384)},
      {"task of a recording in the array form",
       call(10, "start_remote_record",
            json{{"config",
                  {"r", "bot", "10.0.0.1", "/dev/a", "/dev/b", "kbd", "org/d", 1, 5.0, 0.0, std::string(20'000, 't')}}}
                .dump()),
       10, too_long("single_task", 20'000, 16'384)},
      {"10 MiB in the array form, before its field is known",
       call(
           11, "start_remote_record",
           json{{"config",
                 {"r", "bot", "10.0.0.1", "/dev/a", "/dev/b", "kbd", "org/d", 1, 5.0, 0.0, std::string(10 << 20, 't')}}}
               .dump()),
       11, too_long("config", 10 << 20, 1 << 20)},
  });
  EXPECT_FALSE(fs::exists(home.home() / ".cache" / "huggingface" / "lerobot" / "bot" / "remote_config.json"));
}

// An error that quotes an input quotes it whole up to the cap of its kind (a path the user must check
// in full), and only a marked head of anything longer.
TEST_F(HostileInput, ErrorsQuoteAnInputWholeUpToItsCapThenAMarkedExcerpt) {
  const auto rollout = [](const std::string& model_path) {
    return json{{"config",
                 {{"nickname", "bot"},
                  {"remote_ip", "10.0.0.1"},
                  {"model_path", model_path},
                  {"task", "t"},
                  {"duration", 30.0}}}}
        .dump();
  };
  const auto calibrate = [](const std::string& type) {
    return json{
        {"config",
         {{"nickname", "bot"}, {"teleop_type", type}, {"left_arm_port", "/dev/a"}, {"right_arm_port", "/dev/b"}}}}
        .dump();
  };
  const std::string path = "/home/robot/.cache/huggingface/lerobot/ai_models/act_towel_fold_v2";
  const std::string longest_path = "/" + std::string(4095, 'p');
  const std::string type(128, 'T');
  struct Case {
    std::string name;
    std::string line;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a missing model folder", call(1, "start_remote_rollout", rollout(path)),
       "The selected local model path does not exist: " + path + ". Refresh AI Models"},
      {"a path at its kind's cap", call(2, "start_remote_rollout", rollout(longest_path)),
       "does not exist: " + longest_path + ". Refresh"},
      {"a name at its cap", call(3, "desktop_auto_calibrate_teleoperator", calibrate(type)), type},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto r = run_dispatch(lines, home_options(home));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string err = r.answer(static_cast<int>(i) + 1).value("err", "");
    EXPECT_NE(err.find(cases[i].quoted), std::string::npos) << cases[i].name << ": " << err.substr(0, 300);
    EXPECT_EQ(err.find("\u2026"), std::string::npos) << cases[i].name << ": " << err.substr(0, 300);
  }
}

// Numbers a run cannot use are refused before anything starts.
TEST_F(HostileInput, RunNumbersOutsideWhatARunCanUseAreRefused) {
  const auto replay = [](json episode, json fps) {
    return json{
        {"config",
         {{"nickname", "bot"}, {"remote_ip", "10.0.0.1"}, {"repo_id", "org/d"}, {"episode", episode}, {"fps", fps}}}}
        .dump();
  };
  const auto rollout = [](json duration) {
    return json{{"config",
                 {{"nickname", "bot"},
                  {"remote_ip", "10.0.0.1"},
                  {"model_path", "models/m"},
                  {"task", "t"},
                  {"duration", duration}}}}
        .dump();
  };
  const auto record = [](json episode_time, json reset_time, json episodes) {
    return json{{"config",
                 {{"robot_id", "r"},
                  {"nickname", "bot"},
                  {"remote_ip", "10.0.0.1"},
                  {"left_arm_port", "/dev/a"},
                  {"right_arm_port", "/dev/b"},
                  {"keyboard", "k"},
                  {"repo_id", "org/d"},
                  {"num_episodes", episodes},
                  {"episode_time_s", episode_time},
                  {"reset_time_s", reset_time},
                  {"single_task", "t"}}}}
        .dump();
  };
  const std::string day = "must be between 1 and 86400 seconds.";
  run_table({
      {"episode 2^31", call(1, "start_remote_replay", replay(2147483648LL, 30)), 1,
       "Replay episode must be at most 1000000."},
      {"replay fps of 2^31 - 1", call(2, "start_remote_replay", replay(0, 2147483647)), 2,
       "Replay FPS must be at most 1000."},
      {"rollout of 1e308 s", call(3, "start_remote_rollout", rollout(1e308)), 3, "Rollout duration " + day},
      {"rollout of 5e-324 s", call(4, "start_remote_rollout", rollout(5e-324)), 4, "Rollout duration " + day},
      {"rollout of half a second", call(5, "start_remote_rollout", rollout(0.5)), 5, "Rollout duration " + day},
      {"episode of 1e308 s", call(6, "start_remote_record", record(1e308, 0, 1)), 6, "Recording episode time " + day},
      {"reset of 5e-324 s", call(7, "start_remote_record", record(5.0, 5e-324, 1)), 7, "Recording reset time " + day},
      {"a million episodes", call(8, "start_remote_record", record(5.0, 0, 1'000'000)), 8,
       "Recording allows at most 100000 episodes."},
      {"teleop fps of 2^31 - 1",
       call(9, "start_remote_teleop",
            json{{"config", {"bot", "10.0.0.1", "/dev/a", "/dev/b", "kbd", 2147483647}}}.dump()),
       9, "Teleoperation FPS must be at most 1000."},
  });
}

// One nickname rule at the door: what a file command would refuse is never stored, and a robot
// type that would become a folder obeys the same rule.
TEST_F(HostileInput, NicknamesAndRobotTypesObeyOneRuleWhereTheyAreStored) {
  auto added = run_dispatch({call(1, "upsert_robot_template", R"({"robotType":"tandrell"})")}, home_options(home));
  const std::string robot_id = added.answer(1)["ok"]["id"];
  const auto add = [&](int n, const std::string& nickname) {
    return call(n, "add_owned_robot", json{{"request", {{"robot_id", robot_id}, {"nickname", nickname}}}}.dump());
  };
  const std::vector<std::pair<std::string, std::string>> nicknames = {
      {"../x", "path separators"},
      {"a/b", "path separators"},
      {"a\\b", "path separators"},
      {"..", "relative path segment"},
      {".", "relative path segment"},
      {"a:b", "':' is not allowed"},
      {"a\nb", "control characters"},
      {"a\x7f", "control characters"},
      {"a\u202Eb", "bidirectional control"},
      {"calibration", "cache home's own folders"},
      {"@@settings", "cache home's own folders"},
      {"@..", "relative path segment"},
      {"-rf", "a leading '-'"},
      {"*", "glob characters"},
      {"a?b", "glob characters"},
      {"[ab]", "glob characters"},
      {"{a,b}", "glob characters"},
      {"\uFEFFbot", "invisible characters"},
      {"b\u200Bot", "invisible characters"},
      {"bot\u2060", "invisible characters"},
      {"", "nickname cannot be empty"},
  };
  std::vector<LineCase> cases;
  int n = 0;
  for (const auto& [nickname, text] : nicknames)
    cases.push_back({"nickname " + json(nickname).dump(), add(++n, nickname), n, text});
  for (const auto& [type, text] :
       std::vector<std::pair<std::string, std::string>>{{"-rf", "Invalid robot_type: a leading '-'"},
                                                        {"*", "Invalid robot_type: glob characters"},
                                                        {"\uFEFFtandrell", "Invalid robot_type: invisible characters"},
                                                        {"../t", "Invalid robot_type: path separators"}}) {
    ++n;
    cases.push_back({"robot type " + json(type).dump(),
                     call(n, "upsert_robot_template", json{{"robotType", type}}.dump()), n, text});
  }
  ++n;
  cases.push_back({"a plain nickname", add(n, "rover"), n, "ok"});
  run_table(cases);
  auto listed = run_dispatch({call(1, "get_owned_robots")}, home_options(home));
  ASSERT_EQ(listed.answer(1)["ok"].size(), 1u) << listed.answer(1).dump();
  EXPECT_EQ(listed.answer(1)["ok"][0]["nickname"], "rover");
  const fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  for (const char* folder : {"-rf", "*", "x"}) EXPECT_FALSE(fs::exists(cache / folder)) << folder;
}

// One table of hazardous names over every command that takes a nickname or a robot type, and of
// hazardous texts over every run field that reaches a command line: each is refused with its rule's
// text before anything runs or is written.
TEST_F(HostileInput, EveryCommandTakingANameOrARunTextAppliesTheOneRule) {
  auto added = run_dispatch({call(1, "upsert_robot_template", R"({"robotType":"tandrell"})")}, home_options(home));
  const std::string robot_id = added.answer(1)["ok"]["id"];
  auto owned = run_dispatch(
      {call(1, "add_owned_robot", json{{"request", {{"robot_id", robot_id}, {"nickname", "rover"}}}}.dump())},
      home_options(home));
  const std::string owned_id = owned.answer(1)["ok"]["id"];

  struct Hazard {
    std::string value, text;  // text: what the refusal says
  };
  const std::vector<Hazard> names = {
      {"-rf", "a leading '-'"},
      {"*", "glob characters"},
      {"\uFEFFbot", "invisible characters"},
      {"a\u202Eb", "bidirectional control characters"},
      {"a\x1b[2Jb", "control characters"},
      {"../x", "path separators"},
      {"a\nb", "control characters"},
  };
  using Line = std::function<std::string(int, const std::string&)>;
  const auto args = [](int id, const std::string& cmd, const json& a) { return call(id, cmd, a.dump()); };
  const auto teleop = [](const std::string& nick) {
    return json{{"nickname", nick},           {"remote_ip", "10.0.0.1"}, {"left_arm_port", "/dev/a"},
                {"right_arm_port", "/dev/b"}, {"keyboard", "k"},         {"fps", 30}};
  };
  const auto record = [](const std::string& nick) {
    return json{{"robot_id", "r"},           {"nickname", nick},           {"remote_ip", "10.0.0.1"},
                {"left_arm_port", "/dev/a"}, {"right_arm_port", "/dev/b"}, {"keyboard", "k"},
                {"repo_id", "org/d"},        {"num_episodes", 1},          {"episode_time_s", 5.0},
                {"reset_time_s", 0.0},       {"single_task", "t"}};
  };
  const auto replay = [](const std::string& nick) {
    return json{{"nickname", nick}, {"remote_ip", "10.0.0.1"}, {"repo_id", "org/d"}, {"episode", 0}, {"fps", 30}};
  };
  const auto rollout = [](const std::string& nick) {
    return json{
        {"nickname", nick}, {"remote_ip", "10.0.0.1"}, {"model_path", "models/m"}, {"task", "t"}, {"duration", 30.0}};
  };
  const auto inference = [](const std::string& nick) {
    return json{
        {"nickname", nick}, {"remote_ip", "10.0.0.1"}, {"model_path", "models/m"},          {"single_task", "t"},
        {"fps", 30},        {"display_data", false},   {"display_compressed_images", false}};
  };
  const std::vector<std::pair<std::string, Line>> nickname_commands = {
      {"add_owned_robot",
       [&](int i, const std::string& v) {
         return args(i, "add_owned_robot", {{"request", {{"robot_id", robot_id}, {"nickname", v}}}});
       }},
      {"update_owned_robot_nickname",
       [&](int i, const std::string& v) {
         return args(i, "update_owned_robot_nickname", {{"request", {{"id", owned_id}, {"nickname", v}}}});
       }},
      {"read_config",
       [&](int i, const std::string& v) {
         return args(i, "read_config", {{"nickname", v}});
       }},
      {"read_remote_config",
       [&](int i, const std::string& v) {
         return args(i, "read_remote_config", {{"nickname", v}});
       }},
      {"read_calibration",
       [&](int i, const std::string& v) {
         return args(i, "read_calibration", {{"robotType", "t"}, {"nickname", v}});
       }},
      {"write_calibration",
       [&](int i, const std::string& v) {
         return args(i, "write_calibration", {{"robotType", "t"}, {"nickname", v}, {"calibration", json::object()}});
       }},
      {"get_calibration_modified_at",
       [&](int i, const std::string& v) {
         return args(i, "get_calibration_modified_at", {{"robotType", "t"}, {"nickname", v}});
       }},
      {"remote_auto_calibrate",
       [&](int i, const std::string& v) {
         return args(i, "remote_auto_calibrate",
                     {{"config", {{"nickname", v}, {"robot_type", "tandrell"}, {"full_reset", false}}}});
       }},
      {"desktop_auto_calibrate_teleoperator",
       [&](int i, const std::string& v) {
         return args(i, "desktop_auto_calibrate_teleoperator",
                     {{"config",
                       {{"nickname", v},
                        {"teleop_type", "bi_tandrell_leader"},
                        {"left_arm_port", "/dev/a"},
                        {"right_arm_port", "/dev/b"}}}});
       }},
      {"start_remote_teleop",
       [&](int i, const std::string& v) {
         return args(i, "start_remote_teleop", {{"config", teleop(v)}});
       }},
      {"start_remote_record",
       [&](int i, const std::string& v) {
         return args(i, "start_remote_record", {{"config", record(v)}});
       }},
      {"start_remote_replay",
       [&](int i, const std::string& v) {
         return args(i, "start_remote_replay", {{"config", replay(v)}});
       }},
      {"start_remote_rollout",
       [&](int i, const std::string& v) {
         return args(i, "start_remote_rollout", {{"config", rollout(v)}});
       }},
      {"start_remote_inference",
       [&](int i, const std::string& v) {
         return args(i, "start_remote_inference", {{"config", inference(v)}});
       }},
  };
  const std::vector<std::pair<std::string, Line>> type_commands = {
      {"upsert_robot_template",
       [&](int i, const std::string& v) {
         return args(i, "upsert_robot_template", {{"robotType", v}});
       }},
      {"read_calibration",
       [&](int i, const std::string& v) {
         return args(i, "read_calibration", {{"robotType", v}, {"nickname", "bot"}});
       }},
      {"write_calibration",
       [&](int i, const std::string& v) {
         return args(i, "write_calibration", {{"robotType", v}, {"nickname", "bot"}, {"calibration", json::object()}});
       }},
      {"get_calibration_modified_at",
       [&](int i, const std::string& v) {
         return args(i, "get_calibration_modified_at", {{"robotType", v}, {"nickname", "bot"}});
       }},
      {"remote_auto_calibrate",
       [&](int i, const std::string& v) {
         return args(i, "remote_auto_calibrate",
                     {{"config", {{"nickname", "bot"}, {"robot_type", v}, {"full_reset", false}}}});
       }},
  };
  std::vector<LineCase> cases;
  int n = 0;
  // A calibration file's commands name the file the nickname makes.
  const auto field = [](const std::string& cmd) {
    return cmd.ends_with("_calibration") || cmd == "get_calibration_modified_at" ? "filename" : "nickname";
  };
  for (const auto& [cmd, line] : nickname_commands)
    for (const auto& h : names) {
      ++n;
      cases.push_back({cmd + " nickname " + json(h.value).dump(), line(n, h.value), n,
                       "Invalid " + std::string(field(cmd)) + ": " + h.text});
    }
  for (const auto& [cmd, line] : type_commands)
    for (const auto& h : names) {
      ++n;
      cases.push_back(
          {cmd + " robot type " + json(h.value).dump(), line(n, h.value), n, "Invalid robot_type: " + h.text});
    }

  // The texts of a run, each in its place, each reaching the child as one `--key=value`.
  struct TextCase {
    std::string cmd, field, value, text;
  };
  const auto line_break = [](const std::string& f) {
    return "The request field `" + f + "` must not contain a line break.";
  };
  const auto dash = [](const std::string& f) { return "The request field `" + f + "` must not start with '-'."; };
  const std::vector<TextCase> texts = {
      {"start_remote_record", "single_task", "pick\n--dataset.push_to_hub=true", line_break("single_task")},
      {"start_remote_record", "repo_id", "org/d\r", line_break("repo_id")},
      {"start_remote_record", "keyboard", "-k", dash("keyboard")},
      {"start_remote_record", "left_arm_port", "/dev/a\u2028", line_break("left_arm_port")},
      {"start_remote_teleop", "remote_ip", "-oProxyCommand=x", dash("remote_ip")},
      {"start_remote_teleop", "right_arm_port", " -x", dash("right_arm_port")},
      {"start_remote_teleop", "keyboard", "k\x0b", line_break("keyboard")},
      {"start_remote_replay", "repo_id", "-x", dash("repo_id")},
      {"start_remote_replay", "root", "a\nb", line_break("root")},
      {"start_remote_rollout", "task", "t\nx", line_break("task")},
      {"start_remote_rollout", "remote_ip", "10.0.0.1\n", line_break("remote_ip")},
      {"start_remote_inference", "single_task", "t\u0085", line_break("single_task")},
      {"start_remote_inference", "display_ip", "-h", dash("display_ip")},
      {"desktop_auto_calibrate_teleoperator", "left_arm_port", "/dev/a\nb", line_break("left_arm_port")},
      {"desktop_auto_calibrate_teleoperator", "right_arm_port", "-b", dash("right_arm_port")},
  };
  for (const auto& t : texts) {
    json config = t.cmd == "start_remote_record"      ? record("bot")
                  : t.cmd == "start_remote_teleop"    ? teleop("bot")
                  : t.cmd == "start_remote_replay"    ? replay("bot")
                  : t.cmd == "start_remote_rollout"   ? rollout("bot")
                  : t.cmd == "start_remote_inference" ? inference("bot")
                                                      : json{{"nickname", "bot"},
                                                             {"teleop_type", "bi_tandrell_leader"},
                                                             {"left_arm_port", "/dev/a"},
                                                             {"right_arm_port", "/dev/b"}};
    config[t.field] = t.value;
    ++n;
    cases.push_back(
        {t.cmd + " " + t.field + " " + json(t.value).dump(), args(n, t.cmd, {{"config", config}}), n, t.text});
  }
  run_table(cases);

  // The kiosk's starts, with the kiosk rule's own text for what it refused before.
  auto kiosk = home_options(home);
  kiosk.args = {"--kiosk"};
  kiosk.env["PELMOR_KIOSK_DISCOVERY_ADDRESS"] = "127.0.0.1";
  kiosk.env["PELMOR_KIOSK_DISCOVERY_PORT"] = "0";
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  int k = 0;
  for (const char* cmd : {"start_kiosk_host", "start_kiosk_manual_drive", "untorque_kiosk_robot_arms"})
    for (const auto& h : names) {
      lines.push_back(args(++k, cmd, {{"nickname", h.value}}));
      const bool kiosk_text = h.value.find_first_of("/\n") != std::string::npos;
      expected.push_back(kiosk_text ? "Nickname contains invalid characters" : "Invalid nickname: " + h.text);
    }
  auto r = run_dispatch(lines, kiosk);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  for (int i = 1; i <= k; ++i) {
    SCOPED_TRACE(lines[static_cast<std::size_t>(i - 1)]);
    EXPECT_TRUE(r.answer(i).value("err", "").starts_with(expected[static_cast<std::size_t>(i - 1)]))
        << r.answer(i).dump();
  }
  EXPECT_TRUE(r.events("kiosk-host-log").empty()) << r.events("kiosk-host-log").size();

  // Nothing was written under any of these names.
  const fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  for (const auto& h : names) EXPECT_FALSE(fs::exists(cache / h.value)) << h.value;
  auto logs =
      run_dispatch({call(1, "get_command_logs_paginated", R"({"filters":{},"pagination":{}})")}, home_options(home));
  EXPECT_EQ(logs.answer(1)["ok"].value("total", -1), 0) << logs.answer(1).dump();
}

// A robot stored before the rule held stays readable and can be renamed to a valid name; its new
// name obeys the rule too.
TEST_F(HostileInput, AStoredRobotThatBreaksTheRuleCanBeRenamed) {
  auto added = run_dispatch({call(1, "upsert_robot_template", R"({"robotType":"tandrell"})")}, home_options(home));
  const std::string robot_id = added.answer(1)["ok"]["id"];
  auto owned = run_dispatch(
      {call(1, "add_owned_robot", json{{"request", {{"robot_id", robot_id}, {"nickname", "old-1"}}}}.dump()),
       call(2, "add_owned_robot", json{{"request", {{"robot_id", robot_id}, {"nickname", "old-2"}}}}.dump())},
      home_options(home));
  ASSERT_TRUE(owned.answer(1).contains("ok") && owned.answer(2).contains("ok")) << owned.stderr_text;
  {
    // Nicknames stored before the rule held at the door.
    SQLite::Database raw(home.app_data() / "pelmor-studio.db", SQLite::OPEN_READWRITE);
    raw.exec("UPDATE owned_robot SET id = 'old-1', nickname = '../escape' WHERE nickname = 'old-1'");
    raw.exec("UPDATE owned_robot SET id = 'old-2', nickname = '-rf' WHERE nickname = 'old-2'");
  }
  const auto rename = [](int n, const std::string& id, const std::string& nickname) {
    return call(n, "update_owned_robot_nickname", json{{"request", {{"id", id}, {"nickname", nickname}}}}.dump());
  };
  run_table({
      {"listed as stored", call(1, "get_owned_robot_by_id", R"({"id":"old-1"})"), 1, "ok"},
      {"renamed to another bad name", rename(2, "old-1", "a/b"), 2, "Invalid nickname: path separators"},
      {"renamed to a valid name", rename(3, "old-1", "rover-1"), 3, "ok"},
      {"the other one too", rename(4, "old-2", "rover-2"), 4, "ok"},
  });
  auto listed = run_dispatch(
      {call(1, "get_owned_robot_by_id", R"({"id":"old-1"})"), call(2, "get_owned_robot_by_id", R"({"id":"old-2"})")},
      home_options(home));
  EXPECT_EQ(listed.answer(1)["ok"]["nickname"], "rover-1") << listed.answer(1).dump();
  EXPECT_EQ(listed.answer(2)["ok"]["nickname"], "rover-2") << listed.answer(2).dump();
  EXPECT_FALSE(fs::exists(home.home() / ".cache" / "huggingface" / "escape"));
}

}  // namespace
}  // namespace pelmor::test
