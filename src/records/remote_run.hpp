/*
 * Describes the settings of five kinds of remote run as structs that the generic reader in
 * record.hpp fills from an object by key or from an array by position. Each fields() table decides
 * which keys may be absent: a member listed with `defaulted` keeps its initializer, while one
 * listed with `field` must be sent unless it is a std::optional. Reordering a tuple changes the
 * meaning of array input. The reader checks kinds and integer ranges but not whether a number
 * makes sense, so zero and negative rates or durations pass through to the caller.
 */
#pragma once
// The five remote-run requests (argument `config` of start_remote_*). Read only; the readers keep
// texts as sent, the commands trim and validate.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/decode.hpp"
#include "records/record.hpp"

namespace pelmor::records {

struct RemoteTeleopConfig {
  std::string nickname;
  std::string remote_ip;
  std::string left_arm_port;
  std::string right_arm_port;
  std::string keyboard;
  // The 0 is only a starting value: a read without fps fails. A number of float kind is refused,
  // as is one above 2147483647.
  std::int32_t fps = 0;
  bool display_data = false;
  static constexpr std::string_view RECORD_NAME = "RemoteTeleopConfig";
  static constexpr auto fields() {
    using R = RemoteTeleopConfig;
    // An array may stop after fps, which leaves display_data false. An explicit null for
    // display_data is refused, since `defaulted` covers absence only.
    return std::tuple{field("nickname", &R::nickname),
                      field("remote_ip", &R::remote_ip),
                      field("left_arm_port", &R::left_arm_port),
                      field("right_arm_port", &R::right_arm_port),
                      field("keyboard", &R::keyboard),
                      field("fps", &R::fps),
                      defaulted("display_data", &R::display_data)};
  }
  bool operator==(const RemoteTeleopConfig&) const = default;
};
PELMOR_RECORD_EXTERN(RemoteTeleopConfig);

struct RemoteRecordConfig {
  std::string robot_id;
  std::string nickname;
  std::string remote_ip;
  std::string left_arm_port;
  std::string right_arm_port;
  std::string keyboard;
  std::string repo_id;
  std::int32_t num_episodes = 0;
  // Integers are accepted for the two times and converted, so 60 reads as 60.0; num_episodes takes
  // integers only.
  double episode_time_s = 0;
  double reset_time_s = 0;
  std::string single_task;
  bool display_data = false;
  static constexpr std::string_view RECORD_NAME = "RemoteRecordConfig";
  static constexpr auto fields() {
    using R = RemoteRecordConfig;
    // robot_id comes first here, so each position shared with RemoteTeleopConfig up to keyboard is
    // one later. An array needs at least the first eleven elements.
    return std::tuple{field("robot_id", &R::robot_id),
                      field("nickname", &R::nickname),
                      field("remote_ip", &R::remote_ip),
                      field("left_arm_port", &R::left_arm_port),
                      field("right_arm_port", &R::right_arm_port),
                      field("keyboard", &R::keyboard),
                      field("repo_id", &R::repo_id),
                      field("num_episodes", &R::num_episodes),
                      field("episode_time_s", &R::episode_time_s),
                      field("reset_time_s", &R::reset_time_s),
                      field("single_task", &R::single_task),
                      defaulted("display_data", &R::display_data)};
  }
  bool operator==(const RemoteRecordConfig&) const = default;
};
PELMOR_RECORD_EXTERN(RemoteRecordConfig);

struct RemoteReplayConfig {
  std::string nickname;
  std::string remote_ip;
  std::string repo_id;
  std::optional<std::string> root;  // optional, and none when the array ends before it
  // Read as 64 bits, unlike the 32-bit fps, and negative values are accepted by the reader.
  std::int64_t episode = 0;
  std::int32_t fps = 0;
  bool play_sounds = true;
  static constexpr std::string_view RECORD_NAME = "RemoteReplayConfig";
  static constexpr auto fields() {
    using R = RemoteReplayConfig;
    // The default of root helps objects more than arrays, because required fields follow it. An
    // array of three elements passes over root and then fails at episode with "invalid length 4,
    // expected struct RemoteReplayConfig with 7 elements". To send no root in an array, put null
    // in fourth place.
    return std::tuple{field("nickname", &R::nickname),
                      field("remote_ip", &R::remote_ip),
                      field("repo_id", &R::repo_id),
                      defaulted("root", &R::root),
                      field("episode", &R::episode),
                      field("fps", &R::fps),
                      defaulted("play_sounds", &R::play_sounds)};
  }
  bool operator==(const RemoteReplayConfig&) const = default;
};
PELMOR_RECORD_EXTERN(RemoteReplayConfig);

struct RemoteRolloutConfig {
  std::string nickname;
  std::string remote_ip;
  std::string model_path;
  std::string task;
  double duration = 0;
  bool display_data = false;
  // Starts as true, unlike display_data, so a request that leaves the key out has recording on.
  bool record_data = true;
  static constexpr std::string_view RECORD_NAME = "RemoteRolloutConfig";
  static constexpr auto fields() {
    using R = RemoteRolloutConfig;
    // Five elements are enough for an array. A sixth sets display_data, so record_data can be
    // given by position only when display_data is given too.
    return std::tuple{field("nickname", &R::nickname),          field("remote_ip", &R::remote_ip),
                      field("model_path", &R::model_path),      field("task", &R::task),
                      field("duration", &R::duration),          defaulted("display_data", &R::display_data),
                      defaulted("record_data", &R::record_data)};
  }
  bool operator==(const RemoteRolloutConfig&) const = default;
};
PELMOR_RECORD_EXTERN(RemoteRolloutConfig);

struct RemoteInferenceConfig {
  std::string nickname;
  std::string remote_ip;
  std::string model_path;
  std::string single_task;
  std::int32_t fps = 0;
  std::optional<double> episode_time_s;
  bool display_data = false;
  std::optional<std::string> display_ip;
  std::optional<std::int32_t> display_port;
  bool display_compressed_images = false;
  static constexpr std::string_view RECORD_NAME = "RemoteInferenceConfig";
  static constexpr auto fields() {
    using R = RemoteInferenceConfig;
    // Nothing here is `defaulted`, so both display booleans must be sent, unlike display_data in
    // the other configs. An object may leave out episode_time_s, display_ip and display_port, but
    // an array must hold all ten elements, with null for those three when there is no value.
    return std::tuple{field("nickname", &R::nickname),
                      field("remote_ip", &R::remote_ip),
                      field("model_path", &R::model_path),
                      field("single_task", &R::single_task),
                      field("fps", &R::fps),
                      field("episode_time_s", &R::episode_time_s),
                      field("display_data", &R::display_data),
                      field("display_ip", &R::display_ip),
                      field("display_port", &R::display_port),
                      field("display_compressed_images", &R::display_compressed_images)};
  }
  bool operator==(const RemoteInferenceConfig&) const = default;
};
PELMOR_RECORD_EXTERN(RemoteInferenceConfig);

}  // namespace pelmor::records
