// Robot configuration, remote settings, calibration, probe output, battery readings and the
// calibration requests.
#include <gtest/gtest.h>

#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

using test::Case;

// Pins down the JSON of robot configuration, remote settings, calibration, serial port lists and
// battery readings, both as records decoded from input and as text written out. Tables common to
// both input routes go through run_both, while faults that depend on the route are listed under
// the parsed-value or raw-text helper. Several tests also write a record and read it back, so the
// field order, indentation and fallbacks seen here belong to the stored form. The text below is
// the exact indented form of the default configuration, with two spaces per level and no final
// newline.
constexpr std::string_view DEFAULT_CONFIG_JSON = R"({
  "leader_arms": {
    "main": {
      "port": "COM18"
    }
  },
  "follower_arms": {
    "main": {
      "port": "COM21"
    }
  },
  "cameras": {
    "main": {
      "type": "opencv",
      "camera_index": 0,
      "fps": 30,
      "width": 640,
      "height": 480,
      "color_mode": "rgb"
    }
  }
})";

TEST(RobotFiles, DefaultRecordsAndFileBytes) {
  // Compared as text, so a change in key order or spacing fails here even when the values are the
  // same.
  EXPECT_EQ(to_pretty_text(default_config()), DEFAULT_CONFIG_JSON);
  EXPECT_EQ(
      to_compact_text(default_remote_config()),
      R"({"remote_ip":"","remote_port":"22","left_arm_port":"COM3","right_arm_port":"COM8","keyboard":"keyboard","fps":30,"display_data":false,"record_rollout_data":true})");
  // An empty calibration is a bare pair of braces even in the indented form, with no line break
  // between them.
  EXPECT_EQ(to_pretty_text(Calibration{}), "{}");
  // The reply is a two-element array of the calibration and a flag. The flag is true even when no
  // motor is listed.
  EXPECT_EQ(read_calibration_reply(Calibration{}).dump(), "[{},true]");
  // Files read back byte for byte.
  auto back = parse_text<Config>(DEFAULT_CONFIG_JSON);
  // Guards the dereferences below: if parsing failed there would be no record to compare.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, default_config());
  EXPECT_EQ(to_pretty_text(*back), DEFAULT_CONFIG_JSON);
}

TEST(RobotFiles, CalibrationFile) {
  Calibration c;
  // Added before gripper but written after it, because motors are ordered by name and not by
  // insertion. The offset is the smallest signed 32-bit value, to check that it survives both
  // writing and reading.
  c.motors["shoulder_pan"] = {1, 0, -2147483648, 0, 4095};
  c.motors["gripper"] = {6, 1, 12, 100, 3000};
  // Motor names sit at the top level, with no motors key around them, so any name in the file is
  // taken as a motor.
  const std::string file = R"({
  "gripper": {
    "id": 6,
    "drive_mode": 1,
    "homing_offset": 12,
    "range_min": 100,
    "range_max": 3000
  },
  "shoulder_pan": {
    "id": 1,
    "drive_mode": 0,
    "homing_offset": -2147483648,
    "range_min": 0,
    "range_max": 4095
  }
})";
  EXPECT_EQ(to_pretty_text(c), file);
  EXPECT_EQ(parse_text<Calibration>(file).value(), c);
  // Twelve characters cover the opening bracket, the brace, the quoted gripper and its colon,
  // which shows that the reply keeps the name order too.
  EXPECT_EQ(read_calibration_reply(c).dump().substr(0, 12), "[{\"gripper\":");
  EXPECT_EQ(read_calibration_reply(c).dump(), "[" + to_compact_text(c) + ",true]");
}

TEST(RobotFiles, ConfigCases) {
  // Also the expected output for a camera that was sent with an extra focus key, which is dropped
  // on decoding and so would not survive a save.
  const std::string cam = R"({"type":"opencv","camera_index":0,"fps":30,"width":640,"height":480,"color_mode":"rgb"})";
  // An arm may be given as an array, so ["p"] becomes a port of p, but the named collections must
  // be maps: [] for leader_arms is refused even though it is empty. A bare "COM1" is not accepted
  // as shorthand for an arm. The camera index is unsigned, so -1 fails.
  test::run_both<Config>({
      {R"({"leader_arms":{},"follower_arms":{},"cameras":{}})",
       R"({"leader_arms":{},"follower_arms":{},"cameras":{}})"},
      {R"([{"l":["p"]},{},{}])", R"({"leader_arms":{"l":{"port":"p"}},"follower_arms":{},"cameras":{}})"},
      {R"({"leader_arms":{},"follower_arms":{}})", "ERR missing field `cameras`"},
      {R"({"leader_arms":[],"follower_arms":{},"cameras":{}})", "ERR invalid type: sequence, expected a map"},
      {R"({"leader_arms":{"a":"COM1"},"follower_arms":{},"cameras":{}})",
       "ERR invalid type: string \"COM1\", expected struct Arm"},
      {R"({"leader_arms":{"a":[]},"follower_arms":{},"cameras":{}})",
       "ERR invalid length 0, expected struct Arm with 1 element"},
      {R"([{},{}])", "ERR invalid length 2, expected struct Config with 3 elements"},
      {"{\"leader_arms\":{},\"follower_arms\":{},\"cameras\":{\"c\":" +
           std::string(
               R"({"type":"opencv","camera_index":0,"fps":30,"width":640,"height":480,"color_mode":"rgb","focus":1})") +
           "}}",
       "{\"leader_arms\":{},\"follower_arms\":{},\"cameras\":{\"c\":" + cam + "}}"},
      {R"({"leader_arms":{},"follower_arms":{},"cameras":{"c":["t",0,30,640,480]}})",
       "ERR invalid length 5, expected struct Camera with 6 elements"},
      {R"({"leader_arms":{},"follower_arms":{},"cameras":{"c":["t",-1,30,640,480,"rgb"]}})",
       "ERR invalid value: integer `-1`, expected u32"},
      {"\"config\"", "ERR invalid type: string \"config\", expected struct Config"},
  });
  // In a file an arm named twice keeps the later entry; a field given twice fails.
  test::run_text_cases<Config>({
      {R"({"leader_arms":{"a":{"port":"1"},"a":{"port":"2"}},"follower_arms":{},"cameras":{}})",
       R"({"leader_arms":{"a":{"port":"2"}},"follower_arms":{},"cameras":{}})"},
      {R"({"leader_arms":{},"leader_arms":{},"follower_arms":{},"cameras":{}})", "ERR duplicate field `leader_arms`"},
      {R"({"leader_arms":{"a":{"port":"1","port":"2"}},"follower_arms":{},"cameras":{}})",
       "ERR duplicate field `port`"},
      {"{\"leader_arms\":{},\"follower_arms\":{},\"cameras\":{}", "ERR EOF while parsing an object"},
  });
}

// Covers the stored remote settings, whose eight fields end in two flags that may be left out.
TEST(RobotFiles, RemoteConfigCases) {
  // The six required values without brackets, so each case can append the flags it needs before
  // closing the array.
  const std::string six = R"("1.2.3.4","22","a","b","k",30)";
  // Left open after fps, so each expectation must add both flags and the closing brace.
  const std::string full =
      R"({"remote_ip":"1.2.3.4","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30,)";
  // One extra element sets display_data and a second sets record_rollout_data; left out, they are
  // false and true. remote_port is text, so the number 22 is refused. fps is unsigned 32-bit here,
  // unlike in the run requests: 4294967295 passes, 4294967296 is one too large and -1 fails.
  test::run_both<RemoteConfig>({
      {R"({"remote_ip":"1.2.3.4","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30})",
       full + R"("display_data":false,"record_rollout_data":true})"},
      {"[" + six + "]", full + R"("display_data":false,"record_rollout_data":true})"},
      {"[" + six + ",true]", full + R"("display_data":true,"record_rollout_data":true})"},
      {"[" + six + ",true,false]", full + R"("display_data":true,"record_rollout_data":false})"},
      {R"(["1.2.3.4","22","a","b","k"])", "ERR invalid length 5, expected struct RemoteConfig with 8 elements"},
      {R"({"remote_ip":"1.2.3.4","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30,"display_data":null})",
       "ERR invalid type: null, expected a boolean"},
      {R"({"remote_ip":"1.2.3.4","remote_port":22,"left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30})",
       "ERR invalid type: integer `22`, expected a string"},
      {R"({"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":4294967295})",
       R"({"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":4294967295,"display_data":false,"record_rollout_data":true})"},
      {R"({"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":4294967296})",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":30.5})",
       "ERR invalid type: floating point `30.5`, expected u32"},
      {R"({"remote_ip":"","remote_port":"22","left_arm_port":"a","right_arm_port":"b","keyboard":"k","fps":-1})",
       "ERR invalid value: integer `-1`, expected u32"},
  });
  // A ninth element fails on both routes with different messages: a parsed array has a known
  // length, so the error can state it.
  test::run_arg_cases<RemoteConfig>(
      {{"[" + six + ",true,false,1]", "ERR invalid length 9, expected fewer elements in array"}});
  // From text, the eight fields are read first and the leftover element is then reported as
  // trailing characters, with no count.
  test::run_text_cases<RemoteConfig>({{"[" + six + ",true,false,1]", "ERR trailing characters"}});
  // Written indented, it reads back the same.
  auto rc = default_remote_config();
  EXPECT_EQ(parse_text<RemoteConfig>(to_pretty_text(rc)).value(), rc);
}

// An entry is written with both keys whatever happened, and the one that does not apply is null.
TEST(RobotFiles, RemoteConfigEntriesCarryTheSettingsOrTheError) {
  RemoteConfig rc = default_remote_config();
  rc.remote_ip = "10.0.0.7";
  // The first entry has settings and no error, the second the reverse. The failing entry keeps its
  // nickname even when that is empty, so results can still be matched to their requests by
  // position.
  const std::vector<RemoteConfigEntry> entries{{"bot", rc, std::nullopt},
                                               {"", std::nullopt, std::string("nickname cannot be empty")}};
  // The two literals join into one array: the first ends with the comma between the entries and
  // the second with the closing bracket.
  EXPECT_EQ(
      to_compact_text(entries),
      R"([{"nickname":"bot","config":{"remote_ip":"10.0.0.7","remote_port":"22","left_arm_port":"COM3","right_arm_port":"COM8","keyboard":"keyboard","fps":30,"display_data":false,"record_rollout_data":true},"error":null},)"
      R"({"nickname":"","config":null,"error":"nickname cannot be empty"}])");
  EXPECT_EQ(encode(entries).dump(), to_compact_text(entries));
  EXPECT_EQ(to_compact_text(std::vector<RemoteConfigEntry>{}), "[]");
}

TEST(RobotFiles, CalibrationCases) {
  // Written in the record's field order, so it can be both an input and the expected output.
  const std::string m = R"({"id":1,"drive_mode":0,"homing_offset":-5,"range_min":0,"range_max":4095})";
  // Motors may be arrays of exactly five elements. A sixth gives the same message on both routes,
  // unlike extra elements in the remote settings. homing_offset is signed and the range limits are
  // unsigned, so -5 passes for the first and -1 fails for range_min. The calibration itself must
  // be an object: an empty array is refused.
  test::run_both<Calibration>({
      {"{}", "{}"},
      {"{\"m\":" + m + "}", "{\"m\":" + m + "}"},
      {R"({"m":[1,0,-5,0,4095]})", "{\"m\":" + m + "}"},
      {R"({"m":[1,0,-5,0]})", "ERR invalid length 4, expected struct MotorCalibration with 5 elements"},
      {R"({"m":[1,0,-5,0,4095,6]})", "ERR invalid length 6, expected 5 elements in sequence"},
      {R"({"m":{"id":1,"drive_mode":0,"homing_offset":-5,"range_min":0}})", "ERR missing field `range_max`"},
      {R"({"m":{"id":1,"drive_mode":0,"homing_offset":2147483648,"range_min":0,"range_max":1}})",
       "ERR invalid value: integer `2147483648`, expected i32"},
      {R"({"m":{"id":1,"drive_mode":0,"homing_offset":0,"range_min":-1,"range_max":1}})",
       "ERR invalid value: integer `-1`, expected u32"},
      {"[]", "ERR invalid type: sequence, expected struct Calibration"},
      {"null", "ERR invalid type: null, expected struct Calibration"},
  });
  // The first m has a range_max of 1 and the second 4095. The second replaces the first
  // completely, since the output equals m. A repeated id within one motor is an error instead,
  // because it is a record field and not a map key.
  test::run_text_cases<Calibration>({
      {R"({"m":{"id":1,"drive_mode":0,"homing_offset":0,"range_min":0,"range_max":1},"m":)" + m + "}",
       "{\"m\":" + m + "}"},
      {R"({"m":{"id":1,"id":2}})", "ERR duplicate field `id`"},
      {"{\"m\":" + m + "} trailing", "ERR trailing characters"},
  });
}

TEST(RobotFiles, SerialPortList) {
  const std::string port1 =
      R"({"port":"/dev/ttyACM0","motorIds":[1,2,3,4,5,6],"suggestedArm":"left","isComplete":true,"probeError":null})";
  // A final newline is accepted but further text after the list is not, so a second printed line
  // makes the whole reply fail. Motor ids are unsigned 8-bit, so 300 is out of range, and one bad
  // entry fails the list even when the port before it was valid. suggestedArm and probeError may
  // be absent from an object, yet the four-element array fails for lack of the fifth.
  test::run_text_cases<std::vector<DesktopSerialPortInfo>>({
      {"[]", "[]"},
      {"[" + port1 + "]\n", "[" + port1 + "]"},
      {R"([{"port":"p","motorIds":[],"isComplete":false}])",
       R"([{"port":"p","motorIds":[],"suggestedArm":null,"isComplete":false,"probeError":null}])"},
      {R"([["p",[7],"right",false,"boom"]])",
       R"([{"port":"p","motorIds":[7],"suggestedArm":"right","isComplete":false,"probeError":"boom"}])"},
      {"[" + port1 + R"(,{"port":"q","motorIds":[300],"isComplete":false}])",
       "ERR invalid value: integer `300`, expected u8"},
      {R"([{"port":"q","motorIds":[1.0],"isComplete":false}])", "ERR invalid type: floating point `1.0`, expected u8"},
      {R"([{"port":"q","motorIds":1,"isComplete":false}])", "ERR invalid type: integer `1`, expected a sequence"},
      {R"([{"port":"q","motorIds":[]}])", "ERR missing field `isComplete`"},
      {R"([{"port":"q","port":"r","motorIds":[],"isComplete":false}])", "ERR duplicate field `port`"},
      {R"([["p",[7],null,false]])", "ERR invalid length 4, expected struct DesktopSerialPortInfo with 5 elements"},
      {R"(["p"])", "ERR invalid type: string \"p\", expected struct DesktopSerialPortInfo"},
      {R"({"port":"p"})", "ERR invalid type: map, expected a sequence"},
      {"[" + port1 + "]\nsecond line", "ERR trailing characters"},
  });
  // Confirms that the dedicated entry point accepts an empty list as success, so no ports is not
  // an error.
  EXPECT_TRUE(parse_serial_port_list("[]").has_value());
}

TEST(RobotFiles, BatteryData) {
  // Expected for the object with two keys and for the arrays of five and six elements. The integer
  // 12 comes back as 12.0 because voltage is floating point.
  const std::string base =
      R"({"voltage":12.0,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,"state_of_charge":80,"max_error":0,"error":null})";
  // Only voltage and state_of_charge are required. [12] reports length 4 because indexes 1 to 3
  // are filled with zero and the failure comes at state_of_charge, index 4, whereas [] fails at
  // index 0. The zero applies to absent values, so a null current_a is still an error. A charge of
  // -1 passes, since no percentage range is applied.
  test::run_both<BatteryData>({
      {R"({"voltage":12,"state_of_charge":80})", base},
      {R"([12,0,0,0,80])", base},
      {R"([12,0,0,0,80,0])", base},
      {R"([12.5,-1.5,2,3,80,4,"e"])",
       R"({"voltage":12.5,"current_a":-1.5,"remaining_capacity_ah":2.0,"max_capacity_ah":3.0,"state_of_charge":80,"max_error":4,"error":"e"})"},
      {R"([])", "ERR invalid length 0, expected struct BatteryData with 7 elements"},
      {R"([12])", "ERR invalid length 4, expected struct BatteryData with 7 elements"},
      {R"([12,0,0,0])", "ERR invalid length 4, expected struct BatteryData with 7 elements"},
      {R"({"voltage":12,"current_a":null,"state_of_charge":80})", "ERR invalid type: null, expected f64"},
      {R"({"voltage":12})", "ERR missing field `state_of_charge`"},
      {R"({"state_of_charge":1})", "ERR missing field `voltage`"},
      {R"({"voltage":12,"state_of_charge":80.5})", "ERR invalid type: floating point `80.5`, expected i32"},
      {R"({"voltage":12,"state_of_charge":-1})",
       R"({"voltage":12.0,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,"state_of_charge":-1,"max_error":0,"error":null})"},
      {R"({"voltage":12,"state_of_charge":2147483648})", "ERR invalid value: integer `2147483648`, expected i32"},
  });
  // JSON has no way to write NaN, so the voltage comes out as null and the rest of the record is
  // unaffected.
  BatteryData nan_volt{std::nan(""), 0, 0, 0, 50, 0, std::nullopt};
  EXPECT_EQ(
      to_compact_text(nan_volt),
      R"({"voltage":null,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,"state_of_charge":50,"max_error":0,"error":null})");
  // A failed reading sets each number to -1 and carries the message, so a caller can tell it from
  // a real reading of zero, which is also what absent fields decode to.
  EXPECT_EQ(
      to_compact_text(failed_battery_reading("no gauge")),
      R"({"voltage":-1.0,"current_a":-1.0,"remaining_capacity_ah":-1.0,"max_capacity_ah":-1.0,"state_of_charge":-1,"max_error":-1,"error":"no gauge"})");
}

TEST(RobotFiles, TeleopCalibrationStatus) {
  // A default status reports nothing calibrated, with the time and path written as null rather
  // than left out.
  EXPECT_EQ(
      to_compact_text(TeleopCalibrationStatus{}),
      R"({"isCalibrated":false,"leftCalibrated":false,"rightCalibrated":false,"modifiedAt":null,"calibrationPath":null})");
  // modifiedAt needs more than 32 bits: 1752573600123 must come out as a whole number, without
  // rounding or an exponent.
  EXPECT_EQ(
      to_compact_text(TeleopCalibrationStatus{true, true, true, 1752573600123, "/c"}),
      R"({"isCalibrated":true,"leftCalibrated":true,"rightCalibrated":true,"modifiedAt":1752573600123,"calibrationPath":"/c"})");
}

TEST(RobotFiles, CalibrationRequests) {
  // full_reset has no fallback, so a caller must state it: leaving it out, null and the text
  // "true" are all refused. The @ in the nickname is kept, since decoding does not check names.
  test::run_arg_cases<RemoteCalibrationConfig>({
      {R"({"nickname":"@bot","robot_type":"t","full_reset":true})",
       R"({"nickname":"@bot","robot_type":"t","full_reset":true})"},
      {R"(["n","t",false])", R"({"nickname":"n","robot_type":"t","full_reset":false})"},
      {R"({"nickname":"n","robot_type":"t"})", "ERR missing field `full_reset`"},
      {R"({"nickname":"n","robot_type":"t","full_reset":"true"})",
       "ERR invalid type: string \"true\", expected a boolean"},
      {R"({"nickname":"n","robot_type":"t","full_reset":null})", "ERR invalid type: null, expected a boolean"},
      {R"({})", "ERR missing field `nickname`"},
      {R"(["n","t"])", "ERR invalid length 2, expected struct RemoteCalibrationConfig with 3 elements"},
      {R"(["n","t",true,1])", "ERR invalid length 4, expected fewer elements in array"},
      {R"("n")", "ERR invalid type: string \"n\", expected struct RemoteCalibrationConfig"},
  });
  // Port names made of spaces pass unchanged, as do the spaces around the nickname, so any check
  // for blanks belongs after decoding. All four fields are required, in an object and in an array
  // alike.
  test::run_arg_cases<DesktopTeleopCalibrationConfig>({
      {R"({"nickname":" n ","teleop_type":"bi_tandrell_leader","left_arm_port":"  ","right_arm_port":"  "})",
       R"({"nickname":" n ","teleop_type":"bi_tandrell_leader","left_arm_port":"  ","right_arm_port":"  "})"},
      {R"(["n","t","l","r"])", R"({"nickname":"n","teleop_type":"t","left_arm_port":"l","right_arm_port":"r"})"},
      {R"({"nickname":"n","teleop_type":"t","left_arm_port":"l"})", "ERR missing field `right_arm_port`"},
      {R"(["n","t","l"])", "ERR invalid length 3, expected struct DesktopTeleopCalibrationConfig with 4 elements"},
      {R"(1)", "ERR invalid type: integer `1`, expected struct DesktopTeleopCalibrationConfig"},
  });
  // Asks by nickname and type alone, with no ports. Both are required, and a bare true is refused
  // by naming the record that was expected.
  test::run_arg_cases<DesktopTeleopCalibrationStatusConfig>({
      {R"({"nickname":"n","teleop_type":"t"})", R"({"nickname":"n","teleop_type":"t"})"},
      {R"({"nickname":"n"})", "ERR missing field `teleop_type`"},
      {R"(["n"])", "ERR invalid length 1, expected struct DesktopTeleopCalibrationStatusConfig with 2 elements"},
      {R"(true)", "ERR invalid type: boolean `true`, expected struct DesktopTeleopCalibrationStatusConfig"},
  });
}

}  // namespace
}  // namespace pelmor::records
