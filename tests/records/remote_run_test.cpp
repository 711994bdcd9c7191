// The five remote-run requests and their key tables.
#include <gtest/gtest.h>

#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

// Runs each remote-run request through a table of JSON inputs and compares the outcome with exact
// text, which is either the decoded record written back as compact JSON or ERR followed by the
// decoder's message. Inputs come as objects, matched by key, and as arrays, matched by position,
// so the order of a record's fields is part of what is checked. Parsed values and raw text go
// through separate helpers because a record with two faults can report a different one on each
// route. The last test checks the lookup from key to position directly.
TEST(RemoteRun, Teleop) {
  // Ends at the comma after fps, so each use must append display_data and the closing brace. The
  // spaces around the address and the empty left port are expected back unchanged: decoding
  // neither trims nor rejects them.
  const std::string out =
      R"({"nickname":"n","remote_ip":" 1.2.3.4 ","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":30,)";
  // An array may stop after fps, the sixth of seven elements, because display_data falls back to
  // false. Five elements fail at the missing fps and eight fail as too many. An explicit null does
  // not count as absent and is refused. fps is a signed 32-bit integer, so 2147483647 and -1 pass,
  // 2147483648 does not, and 30.0 is refused although its value is whole.
  test::run_arg_cases<RemoteTeleopConfig>({
      {R"({"nickname":"n","remote_ip":" 1.2.3.4 ","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":30,"robot_id":"x"})",
       out + R"("display_data":false})"},
      {R"({"nickname":"n","remote_ip":" 1.2.3.4 ","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":30,"display_data":true})",
       out + R"("display_data":true})"},
      {R"({"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":30,"display_data":null})",
       "ERR invalid type: null, expected a boolean"},
      {R"(["n"," 1.2.3.4 ","","r","k",30])", out + R"("display_data":false})"},
      {R"(["n"," 1.2.3.4 ","","r","k"])", "ERR invalid length 5, expected struct RemoteTeleopConfig with 7 elements"},
      {R"(["n"," 1.2.3.4 ","","r","k",30,true,1])", "ERR invalid length 8, expected fewer elements in array"},
      {R"({"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":2147483647})",
       R"({"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":2147483647,"display_data":false})"},
      {R"({"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":-1})",
       R"({"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":-1,"display_data":false})"},
      {R"({"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":2147483648})",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {R"({"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":30.0})",
       "ERR invalid type: floating point `30.0`, expected i32"},
      {R"({"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k","fps":30.5})",
       "ERR invalid type: floating point `30.5`, expected i32"},
      // Two faults: the key that sorts first is reported.
      {R"({"fps":30.0,"display_data":null,"nickname":"n","remote_ip":"i","left_arm_port":"","right_arm_port":"r","keyboard":"k"})",
       "ERR invalid type: null, expected a boolean"},
      {R"({"nickName":"n","remoteIp":"i"})", "ERR missing field `nickname`"},
      {R"("config")", "ERR invalid type: string \"config\", expected struct RemoteTeleopConfig"},
  });
  // From text the first fault in text order wins.
  test::run_text_cases<RemoteTeleopConfig>({
      {R"({"fps":30.0,"display_data":null})", "ERR invalid type: floating point `30.0`, expected i32"},
  });
}

// The two time fields are floating point, so the integers 600 and 0 come back as 600.0 and 0.0,
// while num_episodes stays a plain 5.
TEST(RemoteRun, Record) {
  // Eleven of the twelve elements, without brackets, so the one left out is display_data at index
  // 11. Inserting a field earlier in the record would shift these positions and change what the
  // same array means.
  const std::string eleven = R"("r","n","i","l","rr","k","repo",5,600,0,"task")";
  // Serves both the array input and the object that carries an extra fps key: this record has no
  // such field, so the key is dropped rather than refused.
  const std::string out =
      R"({"robot_id":"r","nickname":"n","remote_ip":"i","left_arm_port":"l","right_arm_port":"rr","keyboard":"k","repo_id":"repo","num_episodes":5,"episode_time_s":600.0,"reset_time_s":0.0,"single_task":"task","display_data":false})";
  // The input that reports robot_id also lacks repo_id. By name repo_id would sort first, so the
  // message shows that missing fields are looked for in the record's own order, unlike bad values
  // in a parsed object, which surface in key order.
  test::run_arg_cases<RemoteRecordConfig>({
      {"[" + eleven + "]", out},
      {R"(["r","n","i","l","rr","k","repo",5,600,0])",
       "ERR invalid length 10, expected struct RemoteRecordConfig with 12 elements"},
      {R"({"robot_id":"r","nickname":"n","remote_ip":"i","left_arm_port":"l","right_arm_port":"rr","keyboard":"k","repo_id":"repo","num_episodes":5,"episode_time_s":600,"reset_time_s":0,"single_task":"task","fps":30})",
       out},
      {R"({"nickname":"n","remote_ip":"i","left_arm_port":"l","right_arm_port":"rr","keyboard":"k","num_episodes":5,"episode_time_s":600,"reset_time_s":0,"single_task":"task"})",
       "ERR missing field `robot_id`"},
      {R"({"robot_id":"r","nickname":"n","remote_ip":"i","left_arm_port":"l","right_arm_port":"rr","keyboard":"k","repo_id":"repo","num_episodes":5,"episode_time_s":"600","reset_time_s":0,"single_task":"task"})",
       "ERR invalid type: string \"600\", expected f64"},
      {R"({"robot_id":"r","nickname":"n","remote_ip":"i","left_arm_port":"l","right_arm_port":"rr","keyboard":"k","repo_id":"repo","num_episodes":5,"episode_time_s":0.5,"reset_time_s":0,"single_task":"task"})",
       R"({"robot_id":"r","nickname":"n","remote_ip":"i","left_arm_port":"l","right_arm_port":"rr","keyboard":"k","repo_id":"repo","num_episodes":5,"episode_time_s":0.5,"reset_time_s":0.0,"single_task":"task","display_data":false})"},
      {"1", "ERR invalid type: integer `1`, expected struct RemoteRecordConfig"},
  });
}

// Two fields may be left out here, with different rules: root becomes null and also accepts null,
// while play_sounds becomes true and refuses null.
TEST(RemoteRun, Replay) {
  // Expected for a request with root absent, with root null, and for the six-element array, so all
  // three must decode to the same record.
  const std::string out =
      R"({"nickname":"n","remote_ip":"i","repo_id":"d","root":null,"episode":0,"fps":30,"play_sounds":true})";
  // The three-element array reports length 4, not 3. The gap at index 3 is root, which is filled
  // with null, and decoding then stops at index 4, where episode has no fallback. episode is
  // 64-bit and fps 32-bit, so 9223372036854775808 is one too large for the first and 2147483648
  // one too large for the second.
  test::run_arg_cases<RemoteReplayConfig>({
      {R"({"nickname":"n","remote_ip":"i","repo_id":"d","episode":0,"fps":30})", out},
      {R"({"nickname":"n","remote_ip":"i","repo_id":"d","root":null,"episode":0,"fps":30})", out},
      {R"({"nickname":"n","remote_ip":"i","repo_id":"d","root":"","episode":-1,"fps":-5,"play_sounds":false})",
       R"({"nickname":"n","remote_ip":"i","repo_id":"d","root":"","episode":-1,"fps":-5,"play_sounds":false})"},
      {R"({"nickname":"n","remote_ip":"i","repo_id":"d","episode":0,"fps":30,"play_sounds":null})",
       "ERR invalid type: null, expected a boolean"},
      {R"({"nickname":"n","remote_ip":"i","repo_id":null,"episode":0,"fps":30})",
       "ERR invalid type: null, expected a string"},
      {R"({"nickname":"n","remote_ip":"i","repo_id":"d","episode":2.0,"fps":30})",
       "ERR invalid type: floating point `2.0`, expected i64"},
      {R"({"nickname":"n","remote_ip":"i","repo_id":"d","episode":9223372036854775808,"fps":30})",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"nickname":"n","remote_ip":"i","repo_id":"d","episode":0,"fps":2147483648})",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {R"({"nickname":"n","remote_ip":"i","repoId":"d","root":"r","episode":0,"fps":30,"play_sounds":true})",
       "ERR missing field `repo_id`"},
      {R"(["n","i","d","/r",3,30,false])",
       R"({"nickname":"n","remote_ip":"i","repo_id":"d","root":"/r","episode":3,"fps":30,"play_sounds":false})"},
      {R"(["n","i","d",null,0,30])", out},
      {R"(["n","i","d"])", "ERR invalid length 4, expected struct RemoteReplayConfig with 7 elements"},
      {R"(["n","i","d",null])", "ERR invalid length 4, expected struct RemoteReplayConfig with 7 elements"},
      {R"(["n","i","d",null,0,30,true,1])", "ERR invalid length 8, expected fewer elements in array"},
      {"{}", "ERR missing field `nickname`"},
  });
}

// The two trailing flags have opposite fallbacks: display_data is false and record_data is true
// when absent.
TEST(RemoteRun, Rollout) {
  // Five elements are enough, and a sixth sets display_data without touching record_data, which
  // stays true. Four elements fail because duration at index 4 is required. As with the other
  // flags, null for record_data is an error and does not select the fallback.
  test::run_arg_cases<RemoteRolloutConfig>({
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","task":"t","duration":30})",
       R"({"nickname":"n","remote_ip":"i","model_path":"m","task":"t","duration":30.0,"display_data":false,"record_data":true})"},
      {R"(["n","i","m","t",0.5])",
       R"({"nickname":"n","remote_ip":"i","model_path":"m","task":"t","duration":0.5,"display_data":false,"record_data":true})"},
      {R"(["n","i","m","t",1,true])",
       R"({"nickname":"n","remote_ip":"i","model_path":"m","task":"t","duration":1.0,"display_data":true,"record_data":true})"},
      {R"(["n","i","m","t"])", "ERR invalid length 4, expected struct RemoteRolloutConfig with 7 elements"},
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","task":"t","duration":"30"})",
       "ERR invalid type: string \"30\", expected f64"},
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","task":"t","duration":1,"record_data":null})",
       "ERR invalid type: null, expected a boolean"},
      {"{}", "ERR missing field `nickname`"},
  });
}

// Unlike the teleop, record and rollout requests, display_data has no fallback here, and neither
// does display_compressed_images, so an object must name both.
TEST(RemoteRun, Inference) {
  // Stops before display_compressed_images, the tenth element. Its three nulls fall on
  // episode_time_s, display_ip and display_port, which accept null.
  const std::string nine = R"("n","i","m","t",30,null,true,null,null)";
  // The object without fps also lacks both display flags, yet fps is named, because it comes
  // before them in the record. display_port is a plain 32-bit integer with no port range applied,
  // so 70000 passes and 1.5 fails on its type.
  test::run_arg_cases<RemoteInferenceConfig>({
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t","fps":30,"display_data":true,"display_compressed_images":false})",
       R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t","fps":30,"episode_time_s":null,"display_data":true,"display_ip":null,"display_port":null,"display_compressed_images":false})"},
      {"[" + nine + ",true]",
       R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t","fps":30,"episode_time_s":null,"display_data":true,"display_ip":null,"display_port":null,"display_compressed_images":true})"},
      {"[" + nine + "]", "ERR invalid length 9, expected struct RemoteInferenceConfig with 10 elements"},
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t","fps":30,"display_compressed_images":false})",
       "ERR missing field `display_data`"},
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t","fps":30,"display_data":true})",
       "ERR missing field `display_compressed_images`"},
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t"})", "ERR missing field `fps`"},
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t","fps":30,"episode_time_s":5,"display_data":true,"display_ip":"h","display_port":70000,"display_compressed_images":false})",
       R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t","fps":30,"episode_time_s":5.0,"display_data":true,"display_ip":"h","display_port":70000,"display_compressed_images":false})"},
      {R"({"nickname":"n","remote_ip":"i","model_path":"m","single_task":"t","fps":30,"display_data":true,"display_port":1.5,"display_compressed_images":false})",
       "ERR invalid type: floating point `1.5`, expected i32"},
      {"{}", "ERR missing field `nickname`"},
  });
}

// The index is the zero-based position used for arrays, and -1 means the key is unknown.
// Reordering a record's fields must change these numbers and the array cases together.
TEST(RemoteRun, KeyTables) {
  EXPECT_EQ(detail::field_index<RemoteTeleopConfig>("nickname"), 0);
  EXPECT_EQ(detail::field_index<RemoteTeleopConfig>("display_data"), 6);
  // Matching is exact: another naming style, other letter case or a trailing space each gives -1.
  EXPECT_EQ(detail::field_index<RemoteTeleopConfig>("displayData"), -1);
  EXPECT_EQ(detail::field_index<RemoteTeleopConfig>("FPS"), -1);
  EXPECT_EQ(detail::field_index<RemoteTeleopConfig>("fps "), -1);
  EXPECT_EQ(detail::field_index<RemoteRecordConfig>("robot_id"), 0);
  EXPECT_EQ(detail::field_index<RemoteRecordConfig>("single_task"), 10);
  // An unknown key gives -1 here and is skipped during decoding, which is why the record request
  // with an extra fps still succeeds.
  EXPECT_EQ(detail::field_index<RemoteRecordConfig>("fps"), -1);
  // The same 3 explains the length 4 message for short replay arrays: root at index 3 is filled in
  // and index 4 is the first failure.
  EXPECT_EQ(detail::field_index<RemoteReplayConfig>("root"), 3);
  EXPECT_EQ(detail::field_index<RemoteReplayConfig>("play_sounds"), 6);
  EXPECT_EQ(detail::field_index<RemoteReplayConfig>(""), -1);
  EXPECT_EQ(detail::field_index<RemoteRolloutConfig>("record_data"), 6);
  // record_rollout_data is the spelling used by the stored remote settings, so the two records'
  // keys are not interchangeable.
  EXPECT_EQ(detail::field_index<RemoteRolloutConfig>("record_rollout_data"), -1);
  EXPECT_EQ(detail::field_index<RemoteInferenceConfig>("display_compressed_images"), 9);
  EXPECT_EQ(detail::field_index<RemoteInferenceConfig>("episode_time_s"), 5);
  // The rollout request calls this field task and the inference request calls it single_task, so
  // neither name works for the other.
  EXPECT_EQ(detail::field_index<RemoteInferenceConfig>("task"), -1);
  // A key given twice in text fails, naming it.
  EXPECT_EQ(test::text_outcome<RemoteRolloutConfig>(R"({"task":"a","task":"b"})"), "ERR duplicate field `task`");
}

}  // namespace
}  // namespace pelmor::records
