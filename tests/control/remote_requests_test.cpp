/*
 * Checks how remote run requests are validated, turned into `uv` argument lists and decoded from
 * JSON, along with the text and file helpers beneath them. Small builders give requests that pass
 * validation unchanged, so a test alters a field or two and the outcome follows from that.
 * Messages and argument lists are compared as whole strings, which makes wording and order part of
 * the contract. The fixture points XDG_RUNTIME_DIR into a temporary home before paths are
 * computed, so expected and real files meet there. The last tests write the key-state file for
 * real, checking its modes, links and a concurrent reader.
 */
#include "modules/remote_control/services/remote_requests.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/directory.hpp"
#include "base/text.hpp"
#include "modules/remote_control/services/remote_files.hpp"
#include "modules/remote_control/services/remote_text.hpp"
#include "records/decode.hpp"
#include "support/temp_home.hpp"

namespace pelmor::remote {
namespace {

using Strings = std::vector<std::string>;

class RemoteRequests : public ::testing::Test {
 protected:
  // Only `run` is made here; the `pelmor-studio` folder below it is left to the code under test,
  // so its creation and mode are tested too.
  void SetUp() override {
    std::filesystem::create_directories(home.root() / "run");
    setenv("XDG_RUNTIME_DIR", (home.root() / "run").c_str(), 1);
  }
  // The environment outlives the fixture, so the variable goes before `home` is destroyed.
  // Otherwise later tests in this process would resolve paths into the folder of a finished test.
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
  // Spells the location out instead of calling keyboard_state_path, so the argument tests check
  // the folder and file name independently of the code that computes them.
  std::string key_path(const std::string& name) { return (home.root() / "run" / "pelmor-studio" / name).string(); }
  test::TempHome home;
};

// The builders fill their structs by position. Swapping two fields of the same type in a struct
// would still compile and would silently move these values.
RemoteTeleopConfig teleop() { return {"bot", "10.0.0.5", "/dev/ttyA", "/dev/ttyB", "keyboard", 30, false}; }
RemoteRecordConfig record() {
  return {"rid",    "bot", "10.0.0.5", "/dev/ttyA", "/dev/ttyB",     "keyboard",
          "me/set", 5,     60,         12.5,        "pick the cube", false};
}
// Episode 0 is the lowest valid one, and the empty optional is the dataset root, which then yields
// no argument.
RemoteReplayConfig replay() { return {"bot", "10.0.0.5", "me/set", std::nullopt, 0, 30, true}; }
// `owner/policy` has a slash but is not an absolute path, so it passes validation without a file
// on disk.
RemoteRolloutConfig rollout() { return {"bot", "10.0.0.5", "owner/policy", "pick", 3600, false, true}; }
RemoteInferenceConfig inference() {
  return {"bot", "10.0.0.5", "owner/policy", "pick", 30, std::nullopt, false, std::nullopt, std::nullopt, false};
}

// Turns success into an empty string and failure into its message, so accepted and refused
// requests can share one comparison and one table.
template <class C, class F>
std::string check(const C& c, F validate) {
  auto r = validate(c);
  return r ? "" : r.error();
}

TEST_F(RemoteRequests, ValidatorsReportTheFirstFailingCheck) {
  auto t = teleop();
  EXPECT_EQ(check(t, validate_teleop_config), "");
  // Two fields are bad at once; getting the nickname message proves that the nickname is checked
  // before the FPS.
  t.nickname = "   ";
  t.fps = 0;
  EXPECT_EQ(check(t, validate_teleop_config), "Teleoperation requires a robot nickname.");
  t = teleop();
  t.remote_ip = "";
  EXPECT_EQ(check(t, validate_teleop_config), "Teleoperation requires a robot host or IP address.");
  t = teleop();
  // A lone tab counts as blank, just as spaces do.
  t.keyboard = "\t";
  EXPECT_EQ(check(t, validate_teleop_config), "Teleoperation requires a keyboard or input device.");
  t = teleop();
  t.fps = -5;
  EXPECT_EQ(check(t, validate_teleop_config), "Teleoperation requires FPS greater than 0.");
  t = teleop();
  // An empty arm port is accepted here, and the argument builder then passes it on as an empty
  // value.
  t.left_arm_port = "";
  EXPECT_EQ(check(t, validate_teleop_config), "");

  struct RecordCase {
    std::function<void(RemoteRecordConfig&)> change;
    std::string text;
  };
  // Each row spoils a valid request and names the expected message, with an empty text meaning
  // accepted. A reset time of -0.0 passes because it compares equal to 0, while -0.5 fails. The
  // NUL row gives the length 3 explicitly, since building the string from a plain literal would
  // stop after `a`.
  const std::vector<RecordCase> rc = {
      {[](auto& c) {
         c.robot_id = "   ";
         c.nickname = "";
       },
       "Recording requires a stable robot ID."},
      {[](auto& c) { c.nickname = " "; }, "Recording requires a robot nickname."},
      {[](auto& c) { c.remote_ip = ""; }, "Recording requires a robot host or IP address."},
      {[](auto& c) { c.keyboard = ""; }, "Recording requires a keyboard or input device."},
      {[](auto& c) { c.repo_id = " "; }, "Recording requires a dataset repo ID or path."},
      {[](auto& c) {
         // With the task blank as well, the episode count must be the one reported, which fixes
         // the order of these two checks.
         c.num_episodes = 0;
         c.single_task = "";
       },
       "Recording requires the number of episodes to be greater than 0."},
      {[](auto& c) { c.episode_time_s = 0; }, "Recording requires episode time to be greater than 0."},
      {[](auto& c) { c.reset_time_s = -0.5; }, "Recording requires reset time to be 0 or greater."},
      {[](auto& c) { c.reset_time_s = -0.0; }, ""},
      {[](auto& c) { c.single_task = " "; }, "Recording requires a task description."},
      {[](auto& c) { c.single_task = std::string("a\0b", 3); },
       "The request field `single_task` must not contain a NUL character."},
  };
  for (const auto& c : rc) {
    // A fresh request for each row keeps one row's damage out of the next.
    auto r = record();
    c.change(r);
    EXPECT_EQ(check(r, validate_record_config), c.text) << c.text;
  }

  auto p = replay();
  p.episode = -1;
  EXPECT_EQ(check(p, validate_replay_config), "Replay episode must be 0 or greater.");
  p = replay();
  p.fps = 0;
  EXPECT_EQ(check(p, validate_replay_config), "Replay FPS must be greater than 0.");
  p = replay();
  p.nickname = " ";
  p.remote_ip = "";
  EXPECT_EQ(check(p, validate_replay_config), "Replay requires a robot nickname.");
  p = replay();
  p.repo_id = "";
  EXPECT_EQ(check(p, validate_replay_config), "Replay requires a dataset ID or path.");

  auto o = rollout();
  o.model_path = "  ";
  EXPECT_EQ(check(o, validate_rollout_config), "Rollout requires a model path.");
  o = rollout();
  // The value is `models\act`: the backslash marks it as a Windows path, and without a root it is
  // relative, so it is refused before any lookup as a local path is reported.
  o.model_path = "models\\act";
  EXPECT_EQ(
      check(o, validate_rollout_config),
      "The selected model uses a relative Windows path: models\\act. Rollout requires the absolute local model path.");
  o = rollout();
  // After trimming, the value starts with a slash and so counts as a local path that must exist.
  // The message shows the trimmed form.
  o.model_path = " /no/such/model ";
  EXPECT_EQ(
      check(o, validate_rollout_config),
      "The selected local model path does not exist: /no/such/model. Refresh AI Models and select the model again.");
  o = rollout();
  o.duration = 0;
  EXPECT_EQ(check(o, validate_rollout_config), "Rollout duration must be greater than 0.");
  o = rollout();
  o.task = "";
  EXPECT_EQ(check(o, validate_rollout_config), "Rollout requires a task description.");

  auto i = inference();
  i.fps = 0;
  i.episode_time_s = 0;
  EXPECT_EQ(check(i, validate_inference_config), "Inference requires FPS greater than 0.");
  i = inference();
  // Leaving the duration out is valid, as in the unchanged request; a zero that is given is not
  // read as "no limit".
  i.episode_time_s = 0;
  EXPECT_EQ(check(i, validate_inference_config), "Inference duration must be greater than 0 when provided.");
  i = inference();
  i.display_port = 0;
  EXPECT_EQ(check(i, validate_inference_config), "Inference display port must be greater than 0 when provided.");
  i = inference();
  i.single_task = " ";
  EXPECT_EQ(check(i, validate_inference_config), "Inference requires a task description.");
}

// The nickname of a run names its key-state and stop files and the runtime's robot id: every run kind
// refuses the names every robot command refuses, and takes a leading '@' as calibration files do.
TEST_F(RemoteRequests, EveryRunKindAppliesTheOneNicknameRule) {
  // Wrapping each validator in the same signature lets one loop put the same names through all the
  // run kinds.
  const std::vector<std::function<std::string(const std::string&)>> kinds = {
      [](const std::string& n) {
        auto c = teleop();
        c.nickname = n;
        return check(c, validate_teleop_config);
      },
      [](const std::string& n) {
        auto c = record();
        c.nickname = n;
        return check(c, validate_record_config);
      },
      [](const std::string& n) {
        auto c = replay();
        c.nickname = n;
        return check(c, validate_replay_config);
      },
      [](const std::string& n) {
        auto c = rollout();
        c.nickname = n;
        return check(c, validate_rollout_config);
      },
      [](const std::string& n) {
        auto c = inference();
        c.nickname = n;
        return check(c, validate_inference_config);
      },
  };
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(k);
    // The byte order mark is split from `bot` because a hex escape takes in every hex digit after
    // it, and `b` is one. Joined, the literal would not hold the intended bytes.
    for (const std::string bad : {"../x", "a/b", "..", "-rf", "*", "bot\x1b[2J",
                                  "\xEF\xBB\xBF"
                                  "bot",
                                  "calibration"}) {
      SCOPED_TRACE(bad);
      // The first check proves the refusal; the second ties its wording to the shared directory
      // rule, so a run kind with a message of its own would fail here.
      EXPECT_NE(kinds[k](bad), "");
      EXPECT_EQ(kinds[k](bad), directory::validate_nickname(bad, directory::AtSigns::Strip).error());
    }
    EXPECT_EQ(kinds[k]("@bot"), "");
    EXPECT_EQ(kinds[k]("tandrell-01"), "");
  }
}

TEST_F(RemoteRequests, ArgumentListsAreExact) {
  auto t = teleop();
  // The nickname shows up only in the key-state file name, where the space and `#` each become
  // `_`, giving `my_bot_1`. The robot id argument stays fixed whatever the nickname.
  t.nickname = "my bot#1";
  t.remote_ip = " 10.0.0.5 ";
  t.left_arm_port = "";
  EXPECT_EQ(build_teleop_args(t),
            (Strings{"run", "--no-sync", "lerobot-teleoperate", "--robot.type=tandrell_client", "--robot.id=tandrell",
                     "--robot.remote_ip=10.0.0.5", "--teleop.type=bi_tandrell_leader", "--teleop.id=tandrell_leader",
                     "--teleop.left_arm_port=", "--teleop.right_arm_port=/dev/ttyB", "--teleop_keyboard.type=keyboard",
                     "--teleop_keyboard.id=keyboard",
                     "--teleop_keyboard.input_state_path=" + key_path("tandrell-keyboard-my_bot_1.json"), "--fps=30",
                     "--display_data=false"}));

  auto r = record();
  // The leading space survives as the first `_` in `_lab_arm`: this name is not trimmed before it
  // is sanitised.
  r.nickname = " lab arm";
  // Only the ends are trimmed; the three inner spaces must reach the command unchanged.
  r.single_task = "  pick the   cube ";
  r.reset_time_s = -0.0;
  const auto ra = build_record_args(r);
  // Stops the test on a wrong size, since the lines below index up to 12 and slice from 13. The 21
  // are 13 shared leading arguments plus the 8 compared as a slice.
  ASSERT_EQ(ra.size(), 21u);
  EXPECT_EQ(ra[2], "lerobot-record");
  EXPECT_EQ(ra[12], "--teleop_keyboard.input_state_path=" + key_path("tandrell-keyboard-_lab_arm.json"));
  EXPECT_EQ((Strings(ra.begin() + 13, ra.end())),
            (Strings{"--dataset.repo_id=me/set", "--dataset.num_episodes=5", "--dataset.episode_time_s=60",
                     "--dataset.reset_time_s=-0", "--dataset.single_task=pick the   cube", "--dataset.fps=30",
                     "--display_data=false", "--dataset.push_to_hub=false"}));

  auto p = replay();
  EXPECT_EQ(build_replay_args(p),
            (Strings{"run", "--no-sync", "lerobot-replay", "--robot.type=tandrell_client", "--robot.id=tandrell",
                     "--robot.remote_ip=10.0.0.5", "--dataset.repo_id=me/set", "--dataset.episode=0",
                     "--dataset.fps=30", "--play_sounds=true"}));
  // A blank root counts as no root, so the list keeps its 10 arguments. A real one is trimmed and
  // appended last.
  p.root = "   ";
  EXPECT_EQ(build_replay_args(p).size(), 10u);
  p.root = " /data/sets ";
  EXPECT_EQ(build_replay_args(p).back(), "--dataset.root=/data/sets");

  auto o = rollout();
  // The `@` and the trailing space go, letters are lowered, and the inner space and underscore
  // become dashes, giving `lab-bot-1`. The same form names both the dataset and the stop file.
  o.nickname = "@Lab Bot_1 ";
  // One duration feeds two arguments, the episode time and the overall duration, and both keep the
  // fraction.
  o.duration = 12.5;
  const std::string stop = (home.root() / "run" / "pelmor-studio" / "pelmor-studio-rollout-lab-bot-1.stop").string();
  EXPECT_EQ(build_rollout_args(o),
            (Strings{"run", "--no-sync", "lerobot-rollout", "--strategy.type=episodic",
                     "--dataset.repo_id=pelmor-studio/rollout_lab-bot-1", "--dataset.num_episodes=1",
                     "--dataset.episode_time_s=12.5", "--dataset.single_task=pick", "--dataset.push_to_hub=false",
                     "--dataset.streaming_encoding=true", "--shutdown_event_path=" + stop, "--policy.path=owner/policy",
                     "--robot.type=tandrell_client", "--robot.id=tandrell", "--robot.remote_ip=10.0.0.5", "--task=pick",
                     "--display_data=false", "--duration=12.5", "--fps=30"}));
  // Without recording the strategy changes to `base`. The count drops from 19 to 13, which matches
  // leaving out the six `--dataset` arguments.
  o.record_data = false;
  const auto oa = build_rollout_args(o);
  ASSERT_EQ(oa.size(), 13u);
  EXPECT_EQ(oa[3], "--strategy.type=base");

  auto i = inference();
  // With no duration and no display settings, 11 arguments remain. Setting all four optional ones
  // below brings the list to 15.
  EXPECT_EQ(build_inference_args(i).size(), 11u);
  i.episode_time_s = 45.0;
  i.display_data = true;
  i.display_ip = " 127.0.0.1 ";
  i.display_port = 9876;
  i.display_compressed_images = true;
  EXPECT_EQ(build_inference_args(i),
            (Strings{"run", "--no-sync", "lerobot-rollout", "--strategy.type=base", "--policy.path=owner/policy",
                     "--robot.type=tandrell_client", "--robot.id=tandrell", "--robot.remote_ip=10.0.0.5", "--task=pick",
                     "--fps=30", "--duration=45", "--display_data=true", "--display_ip=127.0.0.1",
                     "--display_port=9876", "--display_compressed_images=true"}));
  // A blank display address drops only its own argument, 15 to 14; the port and compression flags
  // stay.
  i.display_ip = "  ";
  EXPECT_EQ(build_inference_args(i).size(), 14u);

  // Arguments are joined with plain spaces and no quoting, so the boundaries between them cannot
  // be recovered from this text.
  EXPECT_EQ(format_uv_command({"run", "--task=a b"}), "uv run --task=a b");
}

TEST_F(RemoteRequests, DecodingNamesTheFieldAndKeepsDefaults) {
  // `display_data` is left out on purpose: decoding must succeed and fill in false.
  Json full = {{"nickname", "bot"},     {"remote_ip", "ip"}, {"left_arm_port", "a"},
               {"right_arm_port", "b"}, {"keyboard", "k"},   {"fps", 30}};
  auto t = records::decode_value<RemoteTeleopConfig>(full);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->display_data);
  Json missing = full;
  missing.erase("keyboard");
  EXPECT_EQ(records::decode_value<RemoteTeleopConfig>(missing).error(), "missing field `keyboard`");
  Json bad = full;
  // An explicit null is not the same as an absent field. The default applies only when the key is
  // missing, so null for a boolean is an error.
  bad["display_data"] = nullptr;
  EXPECT_EQ(records::decode_value<RemoteTeleopConfig>(bad).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(records::decode_value<RemoteTeleopConfig>(Json("x")).error(),
            "invalid type: string \"x\", expected struct RemoteTeleopConfig");

  // Here null is fine for `root`, which is optional and decodes to empty. The missing
  // `play_sounds` becomes true, yet setting it to null fails.
  Json rp = {{"nickname", "bot"}, {"remote_ip", "ip"}, {"repo_id", "r"},
             {"root", nullptr},   {"episode", 2},      {"fps", 30}};
  auto p = records::decode_value<RemoteReplayConfig>(rp);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->play_sounds);
  EXPECT_FALSE(p->root);
  rp["play_sounds"] = nullptr;
  EXPECT_FALSE(records::decode_value<RemoteReplayConfig>(rp));

  // The duration is a whole number in the JSON and must still decode into a field that can hold
  // fractions. Recording is on unless the request turns it off.
  Json ro = {{"nickname", "bot"}, {"remote_ip", "ip"}, {"model_path", "m"}, {"task", "t"}, {"duration", 3600}};
  auto o = records::decode_value<RemoteRolloutConfig>(ro);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->duration, 3600);
  EXPECT_TRUE(o->record_data);

  // `fps` has no default for inference, so leaving it out is an error that names it.
  Json in = {
      {"nickname", "bot"}, {"remote_ip", "ip"}, {"model_path", "m"}, {"single_task", "t"}, {"display_data", false}};
  EXPECT_EQ(records::decode_value<RemoteInferenceConfig>(in).error(), "missing field `fps`");
}

TEST(RemoteText, NumberForms) {
  // The plain form never switches to an exponent, however large or small the value: 1e21 is
  // written out in full. Negative zero keeps its sign, which is why the reset time above appears
  // as `-0`.
  const std::vector<std::pair<double, std::string>> plain = {{3600, "3600"},
                                                             {12.5, "12.5"},
                                                             {0.1, "0.1"},
                                                             {0.00001, "0.00001"},
                                                             {-0.0, "-0"},
                                                             {0.25, "0.25"},
                                                             {1e21, "1000000000000000000000"},
                                                             {1.5e-7, "0.00000015"},
                                                             {60.0, "60"}};
  for (const auto& [v, s] : plain) EXPECT_EQ(format_f64(v), s) << s;
  // The debug form always shows a fraction or an exponent. The table fixes where it changes over:
  // 0.0001 stays decimal but 0.00001 becomes `1e-5`, and 1e16 is already in exponent form.
  const std::vector<std::pair<double, std::string>> debug = {{30, "30.0"},   {12.5, "12.5"},     {0.00001, "1e-5"},
                                                             {1e16, "1e16"}, {1.5e16, "1.5e16"}, {0.0001, "0.0001"},
                                                             {0, "0.0"}};
  for (const auto& [v, s] : debug) EXPECT_EQ(format_f64_debug(v), s) << s;
  EXPECT_EQ(format_some_f64(30.0), "Some(30.0)");
}

TEST(RemoteText, SanitisersAndLineDecoding) {
  // Letters are lowered, other characters become dashes and dashes at the ends are cut, so `
  // @@Arm One! ` ends as `arm-one`. Inner dashes are not merged, as `a--b` shows, and a name with
  // nothing left falls back to `robot`. `Robo_1` and `robo-1` give the same result.
  const std::vector<std::pair<std::string, std::string>> rollout = {{"  @@Arm One! ", "arm-one"},
                                                                    {"Robo_1", "robo-1"},
                                                                    {"robo-1", "robo-1"},
                                                                    {"a__b", "a--b"},
                                                                    {"@@@", "robot"},
                                                                    {"-!-", "robot"},
                                                                    {"\xC3\x89t\xC3\xA9", "t"}};
  for (const auto& [in, out] : rollout) EXPECT_EQ(sanitize_rollout_name(in), out) << in;
  // `arm-1` and `arm 1` map to one name and therefore share a key-state file.
  EXPECT_EQ(sanitize_key_state_name("arm-1"), "arm_1");
  EXPECT_EQ(sanitize_key_state_name("arm 1"), "arm_1");
  // The accented letter takes two bytes but gives one underscore, so replacement works by
  // character, not by byte.
  EXPECT_EQ(sanitize_key_state_name("caf\xC3\xA9"), "caf_");
  EXPECT_EQ(sanitize_key_state_name(""), "");
  EXPECT_EQ(trim_end("  two blanks\r\n"), "  two blanks");
  // The stray byte and the sequence cut off after two of its three bytes each become one
  // replacement character. The literals are split so that `b` is not read as part of the hex
  // escape.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST_F(RemoteRequests, KeyStateFileIsPrivateAndCompact) {
  // No pressed keys is still a state: the file holds an empty list instead of being removed.
  // Reading it back as `arm 1` works because both names sanitise alike.
  ASSERT_TRUE(write_keyboard_state("arm-1", {}));
  EXPECT_EQ(read_private_file(keyboard_state_path("arm 1")), "[]");
  // Repeated keys and their order are kept, and a quote inside a key is escaped.
  ASSERT_TRUE(write_keyboard_state("arm-1", {"w", "space", "w", "a\"b"}));
  EXPECT_EQ(read_private_file(keyboard_state_path("arm-1")), R"(["w","space","w","a\"b"])");
  struct stat st {};
  ASSERT_EQ(::stat(private_temp_dir().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: 0700 for the folder, 0600 for
  // the file, so only the owner has access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(keyboard_state_path("arm-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted in place of the file is never followed.
  const auto target = home.root() / "victim";
  { std::ofstream(target) << "keep"; }
  // The name has to be free, as creating a link over an existing path fails.
  std::filesystem::remove(keyboard_state_path("bot"));
  std::filesystem::create_symlink(target, keyboard_state_path("bot"));
  auto r = write_keyboard_state("bot", {"w"});
  ASSERT_FALSE(r);
  // The number and text are those of ELOOP on Linux, what opening a link reports when following it
  // is forbidden.
  EXPECT_EQ(r.error(), "Failed to update keyboard state at " + keyboard_state_path("bot").string() +
                           ": Too many levels of symbolic links (os error 40)");
  // Reading the target back shows that the refused write did not truncate it through the link
  // either.
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

  // A private folder that is a link is refused.
  std::filesystem::remove_all(private_temp_dir());
  // The link leads to a real, writable folder, so the write can fail only because the private
  // folder is itself a link. The last check confirms that nothing was created behind it.
  std::filesystem::create_directories(home.root() / "elsewhere");
  std::filesystem::create_directory_symlink(home.root() / "elsewhere", private_temp_dir());
  EXPECT_FALSE(write_keyboard_state("bot", {}));
  EXPECT_FALSE(std::filesystem::exists(home.root() / "elsewhere" / "tandrell-keyboard-bot.json"));
}

// The run polls the key-state file while keys change: every read must be one whole state.
TEST_F(RemoteRequests, KeyStateReaderNeverSeesAnEmptyOrCutFile) {
  // The two states differ widely in length, 5 characters against 1601, so a truncated or partly
  // overwritten file would match neither text.
  const std::vector<std::string> many(200, "shift");
  const std::string few_text = encode_keyboard_state({"w"}), many_text = encode_keyboard_state(many);
  // Writing once before the thread starts means that the very first read must already find a file.
  ASSERT_TRUE(write_keyboard_state("bot", {"w"}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i)
      EXPECT_TRUE(write_keyboard_state("bot", i % 2 ? std::vector<std::string>{"w"} : many));
    // Set after the last write, so the reader keeps polling for as long as files are being
    // replaced.
    done = true;
  });
  std::size_t reads = 0, bad = 0;
  while (!done) {
    const auto text = read_private_file(keyboard_state_path("bot"));
    // A missing file counts as bad too, so replacing it by deleting and recreating would fail this
    // test.
    if (!text || (*text != few_text && *text != many_text)) ++bad;
    ++reads;
  }
  // The thread uses locals of this test by reference and must be joined before they go; destroying
  // a joinable thread would also end the program.
  writer.join();
  EXPECT_EQ(bad, 0u) << "of " << reads << " reads";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(private_temp_dir()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, Strings{"tandrell-keyboard-bot.json"});  // no temporary left
}

}  // namespace
}  // namespace pelmor::remote
