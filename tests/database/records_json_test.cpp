// Received entity records: the command-log and AI-model rows read from a command argument (object or
// array form) with the common error texts, through the same decoding entry the dispatcher uses.
#include <gtest/gtest.h>

#include "command/command_table.hpp"
#include "database/ai_model.hpp"
#include "database/command_log.hpp"

namespace pelmor::test {
namespace {

using db::AiModelRow;
using db::CommandLogRow;

// Cases are given as JSON text, not built values, so that spellings such as 1.0 and 1 stay
// distinct: the reader refuses the first for an integer field.
Json parse(const std::string& text) { return Json::parse(text); }

// Holds just the required members. The +02:00 offset makes the conversion to UTC visible, and the
// text must stay one complete object because the last test splices it into a larger one.
const std::string MINIMAL_LOG =
    R"({"id":"L1","command":"uv run tandrell-record","status":"running","started_at":"2025-07-15T12:00:00+02:00"})";

TEST(ReceivedCommandLog, MinimalObjectReadsWithEveryOptionalNone) {
  auto r = records::decode_value<CommandLogRow>(parse(MINIMAL_LOG));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "L1");
  // 12:00 at +02:00 is 10:00 UTC. Comparing the text form also pins the Z suffix.
  EXPECT_EQ(to_json_text(r->started_at), "2025-07-15T10:00:00Z");
  // Each operand tests whether a value is present, so an exit code of 0 or an empty string would
  // fail here too.
  EXPECT_FALSE(r->description || r->exit_code || r->output || r->error_message || r->robot_id || r->owned_robot_id ||
               r->execution_time_ms || r->completed_at || r->created_at || r->updated_at || r->deleted_at);
  // Unknown and camelCase members are skipped.
  auto extra = records::decode_value<CommandLogRow>(
      parse(R"({"id":"L1","command":"","status":"x","started_at":"2025-07-15T10:00:00Z","robotId":"r","junk":[1]})"));
  // The empty command and the status "x" are accepted: the reader checks types, not content.
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_FALSE(extra->robot_id);
}

TEST(ReceivedCommandLog, RefusalsUseTheCommonTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  // One error is reported per input. With several members missing, the field order decides: {}
  // names `id`, and an object lacking both `command` and `started_at` names `command`. In the
  // array form an element of the wrong type is reported before a wrong length: fourteen integers
  // fail on the first element, while fourteen fitting values fail on the count. 2147483648 is
  // 2^31, one past the largest i32.
  const Case cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":"a","command":"c","status":"s"})", "missing field `started_at`"},
      {R"({"id":"a","status":"s"})", "missing field `command`"},
      {R"({"id":"a","command":"c","Status":"s","started_at":"2025-07-15T10:00:00Z"})", "missing field `status`"},
      {R"({"id":"a","command":"c","status":"s","startedAt":"2025-07-15T10:00:00Z","robotId":"r","ownedRobotId":"o"})",
       "missing field `started_at`"},
      {R"({"id":"a","command":"c","status":"s","started_at":null})",
       "invalid type: null, expected a formatted date and time string or a unix timestamp"},
      {R"({"id":"a","command":"c","status":"s","started_at":1752573600})",
       "invalid type: integer `1752573600`, expected a formatted date and time string or a unix timestamp"},
      {R"({"id":null,"command":"c","status":"s","started_at":"2025-07-15T10:00:00Z"})",
       "invalid type: null, expected a string"},
      {R"({"id":"a","command":"c","status":"s","started_at":"2025-07-15T10:00:00Z","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"a","command":"c","status":"s","started_at":"2025-07-15T10:00:00Z","exit_code":1.0})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"id":"a","command":"c","status":"s","started_at":"2025-07-15T10:00:00"})", "premature end of input"},
      {R"({"id":"a","command":"c","status":"s","started_at":"2025-07-15T10:00:00Z","completed_at":"2025-02-30T00:00:00Z"})",
       "input is out of range"},
      // Members are visited in key order: "command" sorts before "started_at".
      {R"({"started_at":5,"command":7,"id":"a","status":"s"})", "invalid type: integer `7`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Model"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14])", "invalid type: integer `1`, expected a string"},
      {R"(["a","c",null,"s",null,null,null,null,null,null,"2025-07-15T10:00:00Z",null,null,null])",
       "invalid length 14, expected struct Model with 15 elements"},
      {R"(["a","c",null,"s",null,null,null,null,null,null,"2025-07-15T10:00:00Z",null,null,null,null,1])",
       "invalid length 16, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = records::decode_value<CommandLogRow>(parse(c.json));
    // Stops the whole test at the first input wrongly accepted, since there is no error text to
    // compare then.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // The other end of the i32 range: -2^31 is accepted, where 2^31 is refused in the table above.
  auto lowest = records::decode_value<CommandLogRow>(
      parse(R"({"id":"a","command":"c","status":"s","started_at":"2025-07-15T10:00:00Z","exit_code":-2147483648})"));
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->exit_code, -2147483648);
  // Position alone names a field here: 12 is the tenth element, so it lands in execution_time_ms,
  // and "or" is the ninth, owned_robot_id. Unset optionals still need a null to fill their place.
  auto array = records::decode_value<CommandLogRow>(
      parse(R"(["a","c","d","s",3,"o","e","r","or",12,"2025-07-15T10:00:00Z",null,null,null,null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->execution_time_ms, 12);
  EXPECT_EQ(array->owned_robot_id, "or");
}

TEST(ReceivedAiModel, FormsAndRefusals) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // Optionals may be left out of an object but not out of an array: three elements are refused
  // although they cover the required fields. 12.0 is refused despite being whole, and
  // 9223372036854775808 is 2^63, one past the largest i64.
  const Case cases[] = {
      {R"({"id":"m","name":"n","model_path":"/p"})", nullptr},
      {R"(["m","n","/p",null,null,null,null,null])", nullptr},
      {R"({})", "missing field `id`"},
      {R"({"id":"m","name":"n","modelPath":"/p"})", "missing field `model_path`"},
      {R"({"id":"m","name":"n","model_path":"/p","latest_checkpoint":12.0})",
       "invalid type: floating point `12.0`, expected i64"},
      {R"({"id":"m","name":"n","model_path":"/p","latest_checkpoint":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["m","n","/p",null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"(["m","n","/p"])", "invalid length 3, expected struct Model with 8 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct Model"},
  };
  for (const auto& c : cases) {
    auto r = records::decode_value<AiModelRow>(parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      // The message after << is evaluated only when the assertion fails, so error() is not called
      // on an accepted row.
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      // Holds for absent members and for explicit nulls alike. An accepted case that sets one of
      // these three fields would fail here and needs its own check, as created_at has below.
      EXPECT_FALSE(r->model_path_relative || r->latest_checkpoint || r->created_at);
    }
  }
  auto shifted = records::decode_value<AiModelRow>(
      parse(R"({"id":"m","name":"n","model_path":"/p","created_at":"2025-07-15T12:00:00+02:00"})"));
  ASSERT_TRUE(shifted);
  // Goes through the serializer, so the shifted time is checked as it is written out: 12:00 at
  // +02:00 becomes 10:00Z.
  EXPECT_EQ(db::serialize_ai_model(*shifted)["created_at"], "2025-07-15T10:00:00Z");
}

TEST(ReceivedRecords, CommandArgumentsFrameTheReaderText) {
  AppContext app(false, nullptr, 1);
  Call call{"add_command_log", parse(R"({"commandLog":{"id":"a","command":"c","status":"s"}})")};
  Invocation inv(app, call);
  auto r = inv.arg<CommandLogRow>("commandLog");
  ASSERT_FALSE(r);
  // The part after the colon is the reader's own text, the same as for this object in the refusals
  // table. The prefix adds the argument key and the command name taken from the call.
  EXPECT_EQ(r.error(), "invalid args `commandLog` for command `add_command_log`: missing field `started_at`");
  Call ok{"add_command_log", parse(R"({"commandLog":)" + MINIMAL_LOG + "}")};
  Invocation inv2(app, ok);
  auto good = inv2.arg<CommandLogRow>("commandLog");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->status, "running");
}

}  // namespace
}  // namespace pelmor::test
