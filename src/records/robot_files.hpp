/*
 * Plain structs hold robot settings, calibrations and device readings, and describe themselves
 * well enough for generic code to turn them into JSON and back. A type does so through RECORD_NAME
 * and either fields(), which pairs each JSON key with a member, or ENTRIES, which points at a map.
 * Initial member values serve as defaults, and an optional member that was not set stays empty.
 * The defaulted comparison picks up a newly added member without further work, but that member
 * takes part in the JSON description only once fields() names it too.
 */
#pragma once
// Robot file and calibration records: configuration, remote-control settings, calibration,
// serial-port probe results, leader-arm calibration status, battery readings, and the three
// calibration requests.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::records {

// An arm's own name is not stored here: it is the key under which Config keeps the arm.
struct Arm {
  std::string port;
  static constexpr std::string_view RECORD_NAME = "Arm";
  // The string is the JSON key and the pointer is the member behind it, so a member can be renamed
  // freely as long as the string stays the same.
  static constexpr auto fields() { return std::tuple{field("port", &Arm::port)}; }
  bool operator==(const Arm&) const = default;
};

// default_config fills this struct by position, so a member added or moved in the middle shifts
// the values after it. The four numbers share one type, so swapping two of them still compiles.
struct Camera {
  std::string type;
  std::uint32_t camera_index = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string color_mode;
  static constexpr std::string_view RECORD_NAME = "Camera";
  static constexpr auto fields() {
    return std::tuple{field("type", &Camera::type),     field("camera_index", &Camera::camera_index),
                      field("fps", &Camera::fps),       field("width", &Camera::width),
                      field("height", &Camera::height), field("color_mode", &Camera::color_mode)};
  }
  bool operator==(const Camera&) const = default;
};

// "config.json".
struct Config {
  // std::map keeps names unique and sorted, so iteration follows the name and not the order in
  // which entries were added.
  std::map<std::string, Arm> leader_arms;
  std::map<std::string, Arm> follower_arms;
  // The three maps are independent, so one name, such as "main" in default_config, can stand in
  // each of them.
  std::map<std::string, Camera> cameras;
  static constexpr std::string_view RECORD_NAME = "Config";
  static constexpr auto fields() {
    return std::tuple{field("leader_arms", &Config::leader_arms), field("follower_arms", &Config::follower_arms),
                      field("cameras", &Config::cameras)};
  }
  bool operator==(const Config&) const = default;
};
PELMOR_RECORD_EXTERN(Config);

// The configuration a robot gets before it has a file.
Config default_config();

// "remote_config.json". The initial values are the default settings.
struct RemoteConfig {
  // The one setting without a starting value: it is empty until somebody fills it in.
  std::string remote_ip;
  // Text and not a number, so the default is the JSON string "22", and turning it into a port
  // number is left to the user of the record.
  std::string remote_port = "22";
  std::string left_arm_port = "COM3";
  std::string right_arm_port = "COM8";
  std::string keyboard = "keyboard";
  std::uint32_t fps = 30;
  // This flag and the next start out differently, false and true, so an untouched flag does not
  // always mean off. Both are listed with defaulted(), where the other settings use field().
  bool display_data = false;
  bool record_rollout_data = true;
  static constexpr std::string_view RECORD_NAME = "RemoteConfig";
  static constexpr auto fields() {
    return std::tuple{field("remote_ip", &RemoteConfig::remote_ip),
                      field("remote_port", &RemoteConfig::remote_port),
                      field("left_arm_port", &RemoteConfig::left_arm_port),
                      field("right_arm_port", &RemoteConfig::right_arm_port),
                      field("keyboard", &RemoteConfig::keyboard),
                      field("fps", &RemoteConfig::fps),
                      defaulted("display_data", &RemoteConfig::display_data),
                      defaulted("record_rollout_data", &RemoteConfig::record_rollout_data)};
  }
  bool operator==(const RemoteConfig&) const = default;
};
PELMOR_RECORD_EXTERN(RemoteConfig);

// The empty braces run the member initialisers of RemoteConfig, so a value changed there changes
// these defaults as well.
inline RemoteConfig default_remote_config() { return RemoteConfig{}; }

// Write-only: one robot of read_remote_config_list. Exactly one of `config` and `error` is set: the
// settings read_remote_config answers for this nickname, or its error text.
struct RemoteConfigEntry {
  std::string nickname;
  // Both optionals start empty and the type does not enforce the rule above, so the code that
  // builds an entry must set one of the two and leave the other alone.
  std::optional<RemoteConfig> config;
  std::optional<std::string> error;
  static constexpr std::string_view RECORD_NAME = "RemoteConfigEntry";
  static constexpr auto fields() {
    return std::tuple{field("nickname", &RemoteConfigEntry::nickname), field("config", &RemoteConfigEntry::config),
                      field("error", &RemoteConfigEntry::error)};
  }
  bool operator==(const RemoteConfigEntry&) const = default;
};
// The reply is the whole list, so the vector is named here and not the single entry.
PELMOR_WRITTEN_RECORD_EXTERN(std::vector<RemoteConfigEntry>);

struct MotorCalibration {
  std::uint32_t id = 0;
  std::uint32_t drive_mode = 0;
  // Signed, unlike the other four numbers, because an offset can lie on either side of zero.
  std::int32_t homing_offset = 0;
  std::uint32_t range_min = 0;
  std::uint32_t range_max = 0;
  static constexpr std::string_view RECORD_NAME = "MotorCalibration";
  // The 5 is the number of entries in fields(), written out by hand; the two have to change
  // together.
  static constexpr std::string_view SURPLUS_EXPECTED = "5 elements in sequence";
  static constexpr auto fields() {
    return std::tuple{field("id", &MotorCalibration::id), field("drive_mode", &MotorCalibration::drive_mode),
                      field("homing_offset", &MotorCalibration::homing_offset),
                      field("range_min", &MotorCalibration::range_min),
                      field("range_max", &MotorCalibration::range_max)};
  }
  bool operator==(const MotorCalibration&) const = default;
};

// A calibration file: motor name -> calibration. Object form only; an empty object has no motors.
struct Calibration {
  std::map<std::string, MotorCalibration> motors;
  static constexpr std::string_view RECORD_NAME = "Calibration";
  // Takes the place of fields(): the motor names are themselves the keys of the JSON object, so no
  // "motors" key appears in the file. The member can therefore be renamed without touching the
  // format.
  static constexpr auto ENTRIES = &Calibration::motors;
  bool operator==(const Calibration&) const = default;
};
PELMOR_RECORD_EXTERN(Calibration);

// The answer of read_calibration: [calibration, true].
Json read_calibration_reply(const Calibration& c);

// Write-only: desktop_get_teleop_calibration_status.
struct TeleopCalibrationStatus {
  // The three flags are stored separately, so the code that fills the record has to keep
  // isCalibrated in agreement with the two sides. An untouched record says not calibrated, with no
  // time and no path.
  bool isCalibrated = false;
  bool leftCalibrated = false;
  bool rightCalibrated = false;
  std::optional<std::uint64_t> modifiedAt;
  std::optional<std::string> calibrationPath;
  static constexpr std::string_view RECORD_NAME = "TeleopCalibrationStatus";
  static constexpr auto fields() {
    return std::tuple{field("isCalibrated", &TeleopCalibrationStatus::isCalibrated),
                      field("leftCalibrated", &TeleopCalibrationStatus::leftCalibrated),
                      field("rightCalibrated", &TeleopCalibrationStatus::rightCalibrated),
                      field("modifiedAt", &TeleopCalibrationStatus::modifiedAt),
                      field("calibrationPath", &TeleopCalibrationStatus::calibrationPath)};
  }
  bool operator==(const TeleopCalibrationStatus&) const = default;
};
PELMOR_WRITTEN_RECORD_EXTERN(TeleopCalibrationStatus);

// One probed serial port. The probe prints a JSON array of these.
struct DesktopSerialPortInfo {
  std::string port;
  // One byte per id, so ids from 0 to 255 fit.
  std::vector<std::uint8_t> motorIds;
  std::optional<std::string> suggestedArm;
  bool isComplete = false;
  // Kept per port, so one entry can carry a failure while the others in the same list still hold
  // results.
  std::optional<std::string> probeError;
  static constexpr std::string_view RECORD_NAME = "DesktopSerialPortInfo";
  static constexpr auto fields() {
    return std::tuple{field("port", &DesktopSerialPortInfo::port), field("motorIds", &DesktopSerialPortInfo::motorIds),
                      field("suggestedArm", &DesktopSerialPortInfo::suggestedArm),
                      field("isComplete", &DesktopSerialPortInfo::isComplete),
                      field("probeError", &DesktopSerialPortInfo::probeError)};
  }
  bool operator==(const DesktopSerialPortInfo&) const = default;
};
PELMOR_RECORD_EXTERN(DesktopSerialPortInfo);
// Named as well as the single record because parse_serial_port_list decodes the array as one
// value.
PELMOR_RECORD_EXTERN(std::vector<DesktopSerialPortInfo>);

// The probe's whole standard output (decoded lossily and trimmed by the caller).
inline Result<std::vector<DesktopSerialPortInfo>> parse_serial_port_list(std::string_view text) {
  // The decoded records own their strings, so the buffer behind text may be released afterwards. A
  // failure arrives in the Result, which has to be tested before the list is used.
  return parse_text<std::vector<DesktopSerialPortInfo>>(text);
}

struct BatteryData {
  double voltage = 0;
  double current_a = 0;
  double remaining_capacity_ah = 0;
  double max_capacity_ah = 0;
  // This and max_error must stay signed: failed_battery_reading stores -1 in them, and a braced -1
  // does not compile for an unsigned member.
  std::int32_t state_of_charge = 0;
  std::int32_t max_error = 0;
  std::optional<std::string> error;
  static constexpr std::string_view RECORD_NAME = "BatteryData";
  static constexpr auto fields() {
    // Only voltage and state_of_charge are listed with field(); the rest use defaulted() and pair
    // with the zero or empty starting values above.
    return std::tuple{field("voltage", &BatteryData::voltage),
                      defaulted("current_a", &BatteryData::current_a),
                      defaulted("remaining_capacity_ah", &BatteryData::remaining_capacity_ah),
                      defaulted("max_capacity_ah", &BatteryData::max_capacity_ah),
                      field("state_of_charge", &BatteryData::state_of_charge),
                      defaulted("max_error", &BatteryData::max_error),
                      defaulted("error", &BatteryData::error)};
  }
  // The doubles are compared exactly, so readings that differ in the last bit are unequal, and a
  // record holding NaN is not even equal to itself.
  bool operator==(const BatteryData&) const = default;
};
PELMOR_RECORD_EXTERN(BatteryData);

// A failed reading as the system information carries it: -1 everywhere, the failure in `error`.
inline BatteryData failed_battery_reading(std::string error) {
  // Filled by position: six numbers in member order, then the text. Reordering the members of
  // BatteryData would silently change which one gets which value.
  return BatteryData{-1, -1, -1, -1, -1, -1, std::move(error)};
}

// remote_auto_calibrate
struct RemoteCalibrationConfig {
  std::string nickname;
  std::string robot_type;
  bool full_reset = false;
  static constexpr std::string_view RECORD_NAME = "RemoteCalibrationConfig";
  static constexpr auto fields() {
    // full_reset is listed with field() although it has a starting value, unlike the flags of
    // RemoteConfig, which use defaulted().
    return std::tuple{field("nickname", &RemoteCalibrationConfig::nickname),
                      field("robot_type", &RemoteCalibrationConfig::robot_type),
                      field("full_reset", &RemoteCalibrationConfig::full_reset)};
  }
  bool operator==(const RemoteCalibrationConfig&) const = default;
};
PELMOR_RECORD_EXTERN(RemoteCalibrationConfig);

// desktop_auto_calibrate_teleoperator
struct DesktopTeleopCalibrationConfig {
  std::string nickname;
  std::string teleop_type;
  // Both ports are plain strings side by side, so exchanging left and right compiles; name the
  // members when filling the record.
  std::string left_arm_port;
  std::string right_arm_port;
  static constexpr std::string_view RECORD_NAME = "DesktopTeleopCalibrationConfig";
  static constexpr auto fields() {
    return std::tuple{field("nickname", &DesktopTeleopCalibrationConfig::nickname),
                      field("teleop_type", &DesktopTeleopCalibrationConfig::teleop_type),
                      field("left_arm_port", &DesktopTeleopCalibrationConfig::left_arm_port),
                      field("right_arm_port", &DesktopTeleopCalibrationConfig::right_arm_port)};
  }
  bool operator==(const DesktopTeleopCalibrationConfig&) const = default;
};
PELMOR_RECORD_EXTERN(DesktopTeleopCalibrationConfig);

// desktop_get_teleop_calibration_status
struct DesktopTeleopCalibrationStatusConfig {
  // The same nickname and teleop_type pair as in DesktopTeleopCalibrationConfig, without the
  // ports.
  std::string nickname;
  std::string teleop_type;
  static constexpr std::string_view RECORD_NAME = "DesktopTeleopCalibrationStatusConfig";
  static constexpr auto fields() {
    return std::tuple{field("nickname", &DesktopTeleopCalibrationStatusConfig::nickname),
                      field("teleop_type", &DesktopTeleopCalibrationStatusConfig::teleop_type)};
  }
  bool operator==(const DesktopTeleopCalibrationStatusConfig&) const = default;
};
PELMOR_RECORD_EXTERN(DesktopTeleopCalibrationStatusConfig);

}  // namespace pelmor::records
