/*
 * Checks the requests of the five kinds of run and turns each into the argument list of its child
 * program. A validate function tests the required fields and ranges first, then passes the texts
 * through refuse_unsafe and the nickname through with_nickname_rule; the first failure is the one
 * reported. The build functions check nothing themselves and cannot fail, so a config has to be
 * validated before its arguments are built. They share keyboard_state_path and
 * rollout_stop_file_path with the code that writes those files, which is how a running child can
 * be reached.
 */
#include "modules/remote_control/services/remote_requests.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "modules/remote_control/services/policy_path.hpp"
#include "modules/remote_control/services/remote_files.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "records/decode.hpp"

namespace pelmor::remote {

namespace {

Result<void> fail(std::string text) { return std::unexpected(std::move(text)); }

// Fields the runtime takes as a host, a device, a dataset or a folder, where a value starting with '-'
// could be read as an option further on.
bool names_a_place(std::string_view field) {
  static constexpr std::string_view PLACES[] = {"remote_ip", "left_arm_port", "right_arm_port", "keyboard",
                                                "repo_id",   "root",          "display_ip"};
  // Compares with the names the validate functions pass to refuse_unsafe, so a field renamed there
  // without a change here loses its leading-dash check.
  return std::find(std::begin(PLACES), std::end(PLACES), field) != std::end(PLACES);
}

// Rule: every text of a run reaches the child's arguments as one `--key=value`. A NUL would be cut off
// silently there, a line break would make one argument read as several lines of a command or a log,
// and a leading '-' in a place's name could be taken for an option by the program that gets it.
// (The nickname has its own rule, after these.)
Result<void> refuse_unsafe(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  // NUL is looked for in all fields, the nickname included, before the other checks begin, so a
  // NUL in the last field is reported ahead of a line break in the first. A null pointer stands
  // for an optional field that was not given.
  for (const auto& [name, value] : fields) {
    if (value && contains_nul(*value)) return fail(records::nul_field_text(name));
  }
  for (const auto& [name, value] : fields) {
    if (!value || std::string_view(name) == "nickname") continue;
    if (has_line_break(*value)) return fail(records::line_break_field_text(name));
    // Trimmed before the test because the builders trim too: " -x" would otherwise pass here and
    // reach the child as "-x".
    if (names_a_place(name) && trim(*value).starts_with('-')) return fail(records::leading_dash_field_text(name));
  }
  return {};
}

// After the field checks: the nickname names the run's files and the runtime's robot id, so it
// passes the one nickname rule of every robot command.
Result<void> with_nickname_rule(const std::string& nickname, Result<void> fields) {
  // The caller's field checks have already run when this is entered, as their result is an
  // argument, and their error wins over one about the nickname.
  if (!fields) return fields;
  if (auto ok = directory::validate_nickname(nickname, directory::AtSigns::Strip); !ok) return fail(ok.error());
  return {};
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// A duration the runtime can wait out: a second at least, a day at most (1e308 and 5e-324 are not).
bool usable_duration(double seconds) {
  // NaN fails both comparisons and infinity fails the second, so neither counts as usable.
  return seconds >= records::DURATION_MIN_SECONDS && seconds <= records::DURATION_MAX_SECONDS;
}

std::string fps_text(std::string_view what) {
  return fmt::format("{} FPS must be at most {}.", what, records::FPS_MAX);
}

std::string duration_text(std::string_view what) {
  return fmt::format("{} must be between {} and {} seconds.", what, records::DURATION_MIN_SECONDS,
                     records::DURATION_MAX_SECONDS);
}

}  // namespace

// The arm ports are not required: they are only searched for unsafe characters, and a blank one
// reaches the child as an empty value.
Result<void> validate_teleop_config(const RemoteTeleopConfig& c) {
  if (is_blank(c.nickname)) return fail("Teleoperation requires a robot nickname.");
  if (is_blank(c.remote_ip)) return fail("Teleoperation requires a robot host or IP address.");
  if (is_blank(c.keyboard)) return fail("Teleoperation requires a keyboard or input device.");
  if (c.fps <= 0) return fail("Teleoperation requires FPS greater than 0.");
  // Kept apart from the test above so that each end of the range has its own text: 0 is told to be
  // greater than 0, a too large rate is told the limit.
  if (c.fps > records::FPS_MAX) return fail(fps_text("Teleoperation"));
  return with_nickname_rule(c.nickname, refuse_unsafe({{"nickname", &c.nickname},
                                                       {"remote_ip", &c.remote_ip},
                                                       {"left_arm_port", &c.left_arm_port},
                                                       {"right_arm_port", &c.right_arm_port},
                                                       {"keyboard", &c.keyboard}}));
}

Result<void> validate_record_config(const RemoteRecordConfig& c) {
  // The robot ID does not appear in the child's arguments. It is needed at the end, when hand_off
  // passes it on with the finished dataset.
  if (is_blank(c.robot_id)) return fail("Recording requires a stable robot ID.");
  if (is_blank(c.nickname)) return fail("Recording requires a robot nickname.");
  if (is_blank(c.remote_ip)) return fail("Recording requires a robot host or IP address.");
  if (is_blank(c.keyboard)) return fail("Recording requires a keyboard or input device.");
  if (is_blank(c.repo_id)) return fail("Recording requires a dataset repo ID or path.");
  if (c.num_episodes <= 0) return fail("Recording requires the number of episodes to be greater than 0.");
  if (c.num_episodes > records::EPISODE_COUNT_MAX)
    return fail(fmt::format("Recording allows at most {} episodes.", records::EPISODE_COUNT_MAX));
  // Written as !(x > 0) and not x <= 0 so that NaN is refused here as well. A value such as 0.5
  // passes this line and is stopped by the next, which names the allowed range.
  if (!(c.episode_time_s > 0)) return fail("Recording requires episode time to be greater than 0.");
  if (!usable_duration(c.episode_time_s)) return fail(duration_text("Recording episode time"));
  if (c.reset_time_s < 0) return fail("Recording requires reset time to be 0 or greater.");
  // Zero means no reset pause and is let through although it lies below the shortest duration. NaN
  // is not less than 0, so it passes the line above, but it differs from 0 and is refused here.
  if (c.reset_time_s != 0 && !usable_duration(c.reset_time_s)) return fail(duration_text("Recording reset time"));
  if (is_blank(c.single_task)) return fail("Recording requires a task description.");
  return with_nickname_rule(c.nickname, refuse_unsafe({{"robot_id", &c.robot_id},
                                                       {"nickname", &c.nickname},
                                                       {"remote_ip", &c.remote_ip},
                                                       {"left_arm_port", &c.left_arm_port},
                                                       {"right_arm_port", &c.right_arm_port},
                                                       {"keyboard", &c.keyboard},
                                                       {"repo_id", &c.repo_id},
                                                       {"single_task", &c.single_task}}));
}

Result<void> validate_replay_config(const RemoteReplayConfig& c) {
  if (is_blank(c.nickname)) return fail("Replay requires a robot nickname.");
  if (is_blank(c.remote_ip)) return fail("Replay requires a robot host or IP address.");
  if (is_blank(c.repo_id)) return fail("Replay requires a dataset ID or path.");
  // Episodes are counted from 0 here, so 0 is a valid choice, unlike the episode count of a
  // recording, which must be at least 1.
  if (c.episode < 0) return fail("Replay episode must be 0 or greater.");
  if (c.episode > records::EPISODE_INDEX_MAX)
    return fail(fmt::format("Replay episode must be at most {}.", records::EPISODE_INDEX_MAX));
  if (c.fps <= 0) return fail("Replay FPS must be greater than 0.");
  if (c.fps > records::FPS_MAX) return fail(fps_text("Replay"));
  // A root that was not given is passed as null and skipped. One that is given but blank is
  // accepted, and build_replay_args then leaves it out.
  return with_nickname_rule(c.nickname, refuse_unsafe({{"nickname", &c.nickname},
                                                       {"remote_ip", &c.remote_ip},
                                                       {"repo_id", &c.repo_id},
                                                       {"root", c.root ? &*c.root : nullptr}}));
}

Result<void> validate_rollout_config(const RemoteRolloutConfig& c) {
  if (is_blank(c.nickname)) return fail("Rollout requires a robot nickname.");
  if (is_blank(c.remote_ip)) return fail("Rollout requires a robot host or IP address.");
  if (is_blank(c.model_path)) return fail("Rollout requires a model path.");
  // This looks at the disk for an absolute path, so the same request can pass at one time and fail
  // at another. A relative path is not looked up; it is refused only for a backslash.
  if (auto ok = validate_local_model_path(c.model_path); !ok) return ok;
  if (is_blank(c.task)) return fail("Rollout requires a task description.");
  // The same two steps as for a recording's episode time: zero, negative and NaN get the first
  // text, other values outside the range the second.
  if (!(c.duration > 0)) return fail("Rollout duration must be greater than 0.");
  if (!usable_duration(c.duration)) return fail(duration_text("Rollout duration"));
  return with_nickname_rule(
      c.nickname,
      refuse_unsafe(
          {{"nickname", &c.nickname}, {"remote_ip", &c.remote_ip}, {"model_path", &c.model_path}, {"task", &c.task}}));
}

Result<void> validate_inference_config(const RemoteInferenceConfig& c) {
  if (is_blank(c.nickname)) return fail("Inference requires a robot nickname.");
  if (is_blank(c.remote_ip)) return fail("Inference requires a robot host or IP address.");
  if (is_blank(c.model_path)) return fail("Inference requires a model path.");
  if (auto ok = validate_local_model_path(c.model_path); !ok) return ok;
  if (is_blank(c.single_task)) return fail("Inference requires a task description.");
  if (c.fps <= 0) return fail("Inference requires FPS greater than 0.");
  if (c.fps > records::FPS_MAX) return fail(fps_text("Inference"));
  // The optional fields are tested only when present: no duration at all is valid, while a
  // duration of 0 is an error.
  if (c.episode_time_s && !(*c.episode_time_s > 0))
    return fail("Inference duration must be greater than 0 when provided.");
  if (c.episode_time_s && !usable_duration(*c.episode_time_s)) return fail(duration_text("Inference duration"));
  if (c.display_port && *c.display_port <= 0)
    return fail("Inference display port must be greater than 0 when provided.");
  // Together with the test above this leaves ports 1 to 65535, the range a TCP or UDP port can
  // have.
  if (c.display_port && *c.display_port > 65535) return fail("Inference display port must be at most 65535.");
  return with_nickname_rule(c.nickname, refuse_unsafe({{"nickname", &c.nickname},
                                                       {"remote_ip", &c.remote_ip},
                                                       {"model_path", &c.model_path},
                                                       {"single_task", &c.single_task},
                                                       {"display_ip", c.display_ip ? &*c.display_ip : nullptr}}));
}

namespace {

// Teleop and record drive the robot from the leader arms and the keyboard alike.
template <class Config>
std::vector<std::string> leader_drive_args(std::string program, const Config& c) {
  // The order counts: "run" and "--no-sync" belong to the launcher and stand before the program's
  // name, the program's own options after it. Robot and leader IDs are fixed texts; the nickname
  // reaches the child only within the key-state path, which is the same path write_keyboard_state
  // writes to. Config may be any type with the fields used here.
  return {"run",
          "--no-sync",
          std::move(program),
          "--robot.type=tandrell_client",
          "--robot.id=tandrell",
          "--robot.remote_ip=" + trim(c.remote_ip),
          "--teleop.type=bi_tandrell_leader",
          "--teleop.id=tandrell_leader",
          "--teleop.left_arm_port=" + trim(c.left_arm_port),
          "--teleop.right_arm_port=" + trim(c.right_arm_port),
          "--teleop_keyboard.type=keyboard",
          "--teleop_keyboard.id=" + trim(c.keyboard),
          "--teleop_keyboard.input_state_path=" + keyboard_state_path(c.nickname).string()};
}

}  // namespace

// Adds to the shared arguments what teleoperation alone needs; the frame rate is the request's
// own, limited by validate_teleop_config.
std::vector<std::string> build_teleop_args(const RemoteTeleopConfig& c) {
  auto a = leader_drive_args("lerobot-teleoperate", c);
  a.insert(a.end(), {fmt::format("--fps={}", c.fps), fmt::format("--display_data={}", bool_text(c.display_data))});
  return a;
}

std::vector<std::string> build_record_args(const RemoteRecordConfig& c) {
  auto a = leader_drive_args("lerobot-record", c);
  // The dataset's rate is fixed at 30, as the record request's rate is not consulted. Pushing to
  // the hub is switched off, so the child does not upload the dataset itself; a completed
  // recording goes through hand_off instead.
  a.insert(a.end(), {"--dataset.repo_id=" + trim(c.repo_id), fmt::format("--dataset.num_episodes={}", c.num_episodes),
                     "--dataset.episode_time_s=" + format_f64(c.episode_time_s),
                     "--dataset.reset_time_s=" + format_f64(c.reset_time_s),
                     "--dataset.single_task=" + trim(c.single_task), "--dataset.fps=30",
                     fmt::format("--display_data={}", bool_text(c.display_data)), "--dataset.push_to_hub=false"});
  return a;
}

std::vector<std::string> build_replay_args(const RemoteReplayConfig& c) {
  // Replay takes its motions from a dataset, so no leader arm, keyboard or key-state file is
  // passed.
  std::vector<std::string> a{"run",
                             "--no-sync",
                             "lerobot-replay",
                             "--robot.type=tandrell_client",
                             "--robot.id=tandrell",
                             "--robot.remote_ip=" + trim(c.remote_ip),
                             "--dataset.repo_id=" + trim(c.repo_id),
                             fmt::format("--dataset.episode={}", c.episode),
                             fmt::format("--dataset.fps={}", c.fps),
                             fmt::format("--play_sounds={}", bool_text(c.play_sounds))};
  // Left out altogether when blank, so the child does not receive an empty folder name.
  if (c.root && !is_blank(*c.root)) a.push_back("--dataset.root=" + trim(*c.root));
  return a;
}

std::vector<std::string> build_rollout_args(const RemoteRolloutConfig& c) {
  // Formatted once because a recorded rollout uses it twice: as the length of its single episode
  // and as the run's duration, which therefore agree.
  const std::string duration = format_f64(c.duration);
  std::vector<std::string> a{"run", "--no-sync", "lerobot-rollout"};
  // Recording swaps the strategy to episodic and adds a dataset named after the cleaned nickname:
  // one called "arm" would go to pelmor-studio/rollout_arm if the cleaning leaves it as it is.
  // Without recording no dataset option is passed.
  if (c.record_data) {
    a.insert(
        a.end(),
        {"--strategy.type=episodic", "--dataset.repo_id=pelmor-studio/rollout_" + sanitize_rollout_name(c.nickname),
         "--dataset.num_episodes=1", "--dataset.episode_time_s=" + duration, "--dataset.single_task=" + trim(c.task),
         "--dataset.push_to_hub=false", "--dataset.streaming_encoding=true"});
  } else {
    a.push_back("--strategy.type=base");
  }
  // The stop file's path is given at the start, so a later stop must derive it from the same
  // nickname. model_path is only trimmed here; a folder is not searched for checkpoints.
  a.insert(a.end(),
           {"--shutdown_event_path=" + rollout_stop_file_path(c.nickname).string(),
            "--policy.path=" + trim(c.model_path), "--robot.type=tandrell_client", "--robot.id=tandrell",
            "--robot.remote_ip=" + trim(c.remote_ip), "--task=" + trim(c.task),
            fmt::format("--display_data={}", bool_text(c.display_data)), "--duration=" + duration, "--fps=30"});
  return a;
}

// Runs the same program as a rollout, but with the base strategy in all cases and without a
// shutdown_event_path, so writing a rollout stop file does not reach it. The frame rate comes from
// the request, where a rollout uses a fixed 30.
std::vector<std::string> build_inference_args(const RemoteInferenceConfig& c) {
  std::vector<std::string> a{"run",
                             "--no-sync",
                             "lerobot-rollout",
                             "--strategy.type=base",
                             "--policy.path=" + trim(c.model_path),
                             "--robot.type=tandrell_client",
                             "--robot.id=tandrell",
                             "--robot.remote_ip=" + trim(c.remote_ip),
                             "--task=" + trim(c.single_task),
                             fmt::format("--fps={}", c.fps)};
  // Without a duration the option is omitted, so no time limit is passed to the child.
  if (c.episode_time_s) a.push_back("--duration=" + format_f64(*c.episode_time_s));
  a.push_back(fmt::format("--display_data={}", bool_text(c.display_data)));
  if (c.display_ip && !is_blank(*c.display_ip)) a.push_back("--display_ip=" + trim(*c.display_ip));
  if (c.display_port) a.push_back(fmt::format("--display_port={}", *c.display_port));
  // Passed only when set, unlike display_data, which is written out as true or false each time.
  if (c.display_compressed_images) a.push_back("--display_compressed_images=true");
  return a;
}

}  // namespace pelmor::remote
