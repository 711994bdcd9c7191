// The bounds of request texts: each key's bound by its meaning, applied by the record readers in the
// object and the array form alike (files keep what they hold), and error texts that quote an input
// only as a marked head.
#include <gtest/gtest.h>

#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

// Holds the byte limits on request texts at four points: the lookup from key to limit, record
// decoding in object and array form, a walk over an argument tree of no known type, and the
// shortening of inputs quoted in error texts. Decoding cases run through run_arg_cases, which
// compares either the compact form or "ERR " plus the error, so one table can mix accepted and
// rejected inputs. Sizes count bytes, not characters. Inputs are mostly one repeated ASCII
// character, so their size is the given count and an expected head can be built with the same
// helper.
std::string text_of(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(RequestBounds, EachKeyHasABoundFittingItsMeaning) {
  // The exact spelling of a key decides its limit: `robot_id` and `robotId` are expected to give
  // different constants, so the two styles must not be folded together before the lookup. The last
  // row shows that a key without a meaning of its own falls back to the free-text limit.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"nickname", NICKNAME_MAX_BYTES},
      {"default_nickname", NICKNAME_MAX_BYTES},
      {"id", ID_MAX_BYTES},
      {"robot_id", ID_MAX_BYTES},
      {"ownedRobotId", ID_MAX_BYTES},
      {"robotType", TYPE_MAX_BYTES},
      {"remote_ip", ADDRESS_MAX_BYTES},
      {"ipAddress", ADDRESS_MAX_BYTES},
      {"localIp", ADDRESS_MAX_BYTES},
      {"left_arm_port", PORT_MAX_BYTES},
      {"commandPort", PORT_MAX_BYTES},
      {"model_path", PATH_MAX_BYTES},
      {"calibrationPath", PATH_MAX_BYTES},
      {"root", PATH_MAX_BYTES},
      {"model_path_relative", PATH_MAX_BYTES},
      {"customApiBaseUrl", URL_MAX_BYTES},
      {"upload_url", URL_MAX_BYTES},
      {"repo_id", REPO_ID_MAX_BYTES},
      {"repoId", REPO_ID_MAX_BYTES},
      // The dataset-sync ids answer by their own rule, past the outer bound.
      {"datasetId", FREE_TEXT_MAX_BYTES},
      {"robotId", FREE_TEXT_MAX_BYTES},
      {"modelName", REPO_ID_MAX_BYTES},
      {"ssid", SSID_MAX_BYTES},
      {"password", PASSWORD_MAX_BYTES},
      {"single_task", FREE_TEXT_MAX_BYTES},
      {"message", FREE_TEXT_MAX_BYTES},
      {"anything_else", FREE_TEXT_MAX_BYTES},
  };
  for (const auto& [key, limit] : cases) EXPECT_EQ(request_field_limit(key), limit) << key;
}

TEST(RequestBounds, RecordReadersBoundEveryTextInBothForms) {
  // Builds the whole expected outcome, including the "ERR " that arg_outcome puts in front. The
  // size is that of the text as sent, while the text itself is not repeated in the message.
  const auto too_long = [](const std::string& field, std::size_t size, std::size_t limit) {
    return "ERR The request field `" + field + "` is too long: " + std::to_string(size) + " bytes, at most " +
           std::to_string(limit) + ".";
  };
  // Used twice: as an argument it must be refused, and at the end of this test the same text read
  // as a file must be kept whole.
  const std::string ip = text_of(100'000, '1');
  const std::string teleop_ok = R"({"nickname":"bot","remote_ip":"10.0.0.1","left_arm_port":"/dev/a",)"
                                R"("right_arm_port":"/dev/b","keyboard":"k","fps":30,"display_data":false})";
  test::run_arg_cases<RemoteTeleopConfig>({
      {R"(["bot",")" + ip + R"(","/dev/a","/dev/b","k",30])", too_long("remote_ip", ip.size(), ADDRESS_MAX_BYTES)},
      {R"({"nickname":"bot","remote_ip":")" + ip +
           R"(","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":1})",
       too_long("remote_ip", ip.size(), ADDRESS_MAX_BYTES)},
      {R"([")" + text_of(205) + R"(","10.0.0.1","/dev/a","/dev/b","k",30])", too_long("nickname", 205, 204)},
      {R"(["bot","10.0.0.1",")" + text_of(257) + R"(","/dev/b","k",30])", too_long("left_arm_port", 257, 256)},
      {R"(["bot","10.0.0.1","/dev/a","/dev/b","k\u0000",30])",
       "ERR The request field `keyboard` must not contain a NUL character."},
      {R"(["bot","10.0.0.1","/dev/a","/dev/b","k",30])", teleop_ok},
      {R"([")" + text_of(204) + R"(","10.0.0.1","/dev/a","/dev/b","k",30])",
       R"({"nickname":")" + text_of(204) +
           R"(","remote_ip":"10.0.0.1","left_arm_port":"/dev/a",)"
           R"("right_arm_port":"/dev/b","keyboard":"k","fps":30,"display_data":false})"},
  });
  test::run_arg_cases<RemoteReplayConfig>({
      {R"(["bot","10.0.0.1","org/d",")" + text_of(4097) + R"(",0,30])", too_long("root", 4097, 4096)},
      {R"(["bot","10.0.0.1",")" + text_of(257) + R"("])", too_long("repo_id", 257, 256)},
  });
  // `single_task` is the eleventh element, so ten plausible values come before it to let the
  // reader get that far. Its 16385 bytes are one over the limit.
  test::run_arg_cases<RemoteRecordConfig>({
      {R"(["r","bot","10.0.0.1","a","b","k","org/d",1,5.0,0.0,")" + text_of(16'385) + R"("])",
       too_long("single_task", 16'385, 16'384)},
  });
  // Files and program output keep what they hold.
  auto file = parse_text<RemoteTeleopConfig>(R"(["bot",")" + ip + R"(","/dev/a","/dev/b","k",30])");
  // Must stop on failure, since the next line dereferences the result. The array is the same one
  // the first argument case refuses, so the limits belong to the argument path and must not move
  // into what parse_text shares with it.
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->remote_ip, ip);
}

TEST(RequestBounds, AnArgumentTreeIsBoundedBeforeItsFieldsAreKnown) {
  // A text is measured against the key nearest to it, at whatever depth: `ssid` inside `inner`, or
  // `nickname` inside an object in an array. A bare array element has no key, so it gets the wide
  // limit of 1 << 20 bytes and is reported under the name passed in, `config`. That is why 20000
  // bytes pass here.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"remote_ip", text_of(254)}}, "The request field `remote_ip` is too long: 254 bytes, at most 253."},
      {Json{{"inner", {{"ssid", text_of(33)}}}}, "The request field `ssid` is too long: 33 bytes, at most 32."},
      {Json::array({text_of((1 << 20) + 1)}),
       "The request field `config` is too long: 1048577 bytes, at most 1048576."},
      {Json::array({text_of(20'000)}), ""},  // an element's own bound is its reader's
      {Json{{"a", Json::array({Json{{"nickname", text_of(205)}}})}},
       "The request field `nickname` is too long: 205 bytes, at most 204."},
  };
  for (const auto& [value, expected] : cases) {
    auto ok = check_request_texts(value, "config");
    // Success is mapped to an empty string, so an empty expectation means the tree is accepted.
    // The dump is cut to 80 bytes because one case holds over a mebibyte.
    EXPECT_EQ(ok ? std::string() : ok.error(), expected) << value.dump().substr(0, 80);
  }
}

TEST(RequestBounds, ErrorTextsQuoteAnInputWholeUpToItsKindsCapThenAMarkedHead) {
  const std::string big = text_of(10 << 20, 'B');
  const std::string head = text_of(128, 'B');
  const std::string path = "/home/robot/.cache/huggingface/lerobot/ai_models/act_towel_fold_v2";
  const std::string long_path = "/" + text_of(4095, 'p');
  const std::string url = "http://127.0.0.1/" + text_of(2048 - 17, 'u');
  const std::string name = text_of(128, 'n');
  struct Case {
    std::string text;
    Json payload;
    std::string expected;
  };
  // The payload supplies both the inputs to look for in the text and the keys that set their caps.
  // The cap and the head are separate sizes: a path is quoted whole up to 4096 bytes, but at 4097
  // just 256 bytes remain, while a type name keeps 128. The URL case has blanks around the payload
  // value and none in the text, so the trimmed value must match too. A text that contains no
  // payload value stays unchanged.
  const std::vector<Case> cases = {
      {"Unsupported type: " + big, Json{{"config", {{"type", big}}}},
       "Unsupported type: \"" + head + "\u2026\" (10485760 bytes)"},
      {"Invalid URL '" + big + "': bad", Json{{"url", "  " + big + "\n"}},
       "Invalid URL '\"" + text_of(256, 'B') + "\u2026\" (10485760 bytes)': bad"},
      {"Unknown: short", Json{{"x", "short"}}, "Unknown: short"},
      {"No quote here at all, only a long sentence of its own", Json{{"x", big}},
       "No quote here at all, only a long sentence of its own"},
      {"In a list: " + big, Json{{"keys", Json::array({"a", big})}},
       "In a list: \"" + head + "\u2026\" (10485760 bytes)"},
      // Up to the cap of its kind an input is quoted whole: a path, an address, a name.
      {"does not exist: " + path, Json{{"config", {{"model_path", path}}}}, "does not exist: " + path},
      {"does not exist: " + long_path, Json{{"config", {{"model_path", long_path}}}}, "does not exist: " + long_path},
      {"Invalid URL " + url, Json{{"upload_url", url}}, "Invalid URL " + url},
      {"Unsupported type: " + name, Json{{"teleop_type", name}}, "Unsupported type: " + name},
      {"No robot " + text_of(204, 'k'), Json{{"nickname", text_of(204, 'k')}}, "No robot " + text_of(204, 'k')},
      // One byte over: a marked head.
      {"does not exist: " + long_path + "q", Json{{"model_path", long_path + "q"}},
       "does not exist: \"" + long_path.substr(0, 256) + "\u2026\" (4097 bytes)"},
      {"Invalid URL " + url + "u", Json{{"upload_url", url + "u"}},
       "Invalid URL \"" + url.substr(0, 256) + "\u2026\" (2049 bytes)"},
      {"Unsupported type: " + name + "n", Json{{"teleop_type", name + "n"}},
       "Unsupported type: \"" + name + "\u2026\" (129 bytes)"},
      {"Task: " + text_of(300, 't'), Json{{"single_task", text_of(300, 't')}},
       "Task: \"" + text_of(128, 't') + "\u2026\" (300 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_quoted_inputs(c.text, c.payload), c.expected) << c.text.substr(0, 40);
  // A head never cuts a character in two.
  const std::string wide = std::string(127, 'w') + "\u00e9" + text_of(100);
  // The two-byte character starts at byte 127, so a plain cut at 128 would split it. The expected
  // head keeps it whole and is 129 bytes long, while the reported size is the full 127 + 2 + 100 =
  // 229.
  EXPECT_EQ(shorten_quoted_inputs("v: " + wide, Json{{"x", wide}}),
            "v: \"" + std::string(127, 'w') + "\u00e9\u2026\" (" + std::to_string(wide.size()) + " bytes)");
}

}  // namespace
}  // namespace pelmor::records
