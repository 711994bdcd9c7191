/*
 * Runs the calibration commands and the serial port listing through the real program, with a fake
 * uv in place of the tools, and compares each answer with the traces left behind: the recorded uv
 * calls, the action log and the command records. FAKE_UV_* variables choose how the fake behaves.
 * Tests that need only the outcome use the sandbox's one-shot call; those that act during a run
 * keep a DispatchSession open and send the calibration without waiting for its answer. These must
 * first wait for a sign that the tool is up, then act, and only then release or stop it.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "integration/robot_config_fixture.hpp"
#include "support/database_answers.hpp"

namespace pelmor::test {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so every test starts with its own sandbox, and
// totals such as "one uv call" or "five log lines" can be compared as absolute numbers.
class CalibrationRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without this interpreter
    // reports skipped tests, not failures.
    if (::access(FAKE_PYTHON, X_OK) != 0) GTEST_SKIP() << "no " << FAKE_PYTHON << " for the fake runtime programs";
  }
  RobotConfigSandbox box;
};

// The nickname is passed on exactly as given, blanks and @ signs included, so that tests can check
// what the program itself strips.
json remote(const std::string& nickname, bool full_reset) {
  return {{"config", {{"nickname", nickname}, {"robot_type", "tandrell"}, {"full_reset", full_reset}}}};
}

// In "records" mode the fake prints the command records it finds while it runs. Its line shows the
// status "running", which proves that the record exists before the tool starts and is not first
// written at its end.
TEST_F(CalibrationRuns, RemoteSuccessLogsAndCompletesTheRecordCreatedBeforeTheStart) {
  auto a = box.call("remote_auto_calibrate", remote(" @@arm1 ", false),
                    {{"FAKE_UV_MODE", "records"}, {"FAKE_UV_STDOUT", "calibrated\n  motor 1 ok  \n"}});
  ASSERT_TRUE(a.contains("ok")) << a << box.last_stderr();
  EXPECT_EQ(a["ok"], nullptr);
  auto calls = box.uv_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The tool gets the cleaned name, " @@arm1 " having become arm1, while the log line checked
  // below keeps the nickname as it was sent.
  EXPECT_EQ(calls[0]["argv"], json({"run", "--no-sync", "tandrell-calibrate", "--id=arm1"}));
  EXPECT_EQ(calls[0]["cwd"], box.runtime().string());
  EXPECT_EQ(calls[0]["virtual_env"], (box.runtime() / ".venv").string());
  // The first line of a stream follows "stdout: " and later ones follow "stdout | ". Of "  motor 1
  // ok  " the leading blanks survive and the trailing ones do not.
  EXPECT_EQ(
      box.action_log(),
      (Lines{"Remote auto calibrate started: nickname= @@arm1 , robot_type=tandrell, full_reset=false",
             R"(Remote auto calibrate stdout: records: [["uv run --no-sync tandrell-calibrate --id=arm1", "running"]])",
             "Remote auto calibrate stdout | calibrated", "Remote auto calibrate stdout |   motor 1 ok",
             "Remote auto calibrate completed successfully"}));
  auto logs = box.command_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["status"], "success");
  EXPECT_EQ(logs[0]["exit_code"], 0);
}

// All cases share one sandbox, so the records pile up: each case must add exactly one, and the
// last is its own.
TEST_F(CalibrationRuns, RemoteOutcomes) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string reply;  // empty: success
    // An array read by index. Being json, it can hold null for the exit code of a run that was
    // stopped and never exited by itself.
    json record;        // status, exit_code, error_message
  };
  // Exit code 0 is not enough for success: the output is read as well, and a message of missing
  // support or a traceback turns the run into a failure whose record still keeps the 0. For a
  // plain failing exit the answer quotes stderr while the record names the code. Of a traceback
  // only the last line is quoted.
  const std::vector<Case> cases = {
      {"failure exit",
       {{"FAKE_UV_EXIT", "2"}, {"FAKE_UV_STDERR", "motor 3 does not answer\n"}},
       "Calibration command failed: motor 3 does not answer",
       {"failed", 2, "Process exited with code: 2"}},
      {"exit 0 but unsupported",
       {{"FAKE_UV_STDOUT", "This device does not support auto-calibration\n"}},
       "Calibration command reported that this device does not support auto-calibration.",
       {"failed", 0, "Calibration command reported that this device does not support auto-calibration."}},
      {"exit 0 with a traceback",
       {{"FAKE_UV_STDERR",
         "Traceback (most recent call last):\n  File \"c.py\", line 3, in <module>\nKeyError: 'id'\n"}},
       "Calibration command reported a Python exception: KeyError: 'id'",
       {"failed", 0, "Calibration command reported a Python exception: KeyError: 'id'"}},
      {"hangs",
       {{"FAKE_UV_MODE", "hang"}, {"PELMOR_CALIBRATION_TIMEOUT_SECONDS", "1"}},
       "Calibration command timed out after 1 seconds and was stopped",
       {"failed", nullptr, "Calibration command timed out after 1 seconds and was stopped"}},
  };
  std::size_t records = 0;
  for (const auto& c : cases) {
    auto a = box.call("remote_auto_calibrate", remote("bot", true), c.env);
    ASSERT_TRUE(a.contains("err")) << c.what << ": " << a;
    EXPECT_EQ(a["err"], c.reply) << c.what;
    EXPECT_EQ(box.action_log().back(), "Remote auto calibrate failed: " + c.reply) << c.what;
    auto logs = box.command_logs();
    ASSERT_EQ(logs.size(), ++records) << c.what;
    // `full_reset` adds two flags, --full-reset and --yes; the earlier test with false expects
    // neither.
    EXPECT_EQ(logs.back()["command"], "uv run --no-sync tandrell-calibrate --id=bot --full-reset --yes");
    EXPECT_EQ(logs.back()["status"], c.record[0]) << c.what;
    EXPECT_EQ(logs.back()["exit_code"], c.record[1]) << c.what;
    EXPECT_EQ(logs.back()["error_message"], c.record[2]) << c.what;
  }
}

// A calibration's end is kept as every run's is, for a page opened after its call answered: how it
// ended and the tool's own line that said why.
TEST_F(CalibrationRuns, TheLastEndIsKeptWithItsCause) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string how;
    json cause;
  };
  // A cause appears only where the tool printed one. The timeout also ends in an error answer, but
  // its end is told by "forced" alone and the cause stays null.
  const std::vector<Case> cases = {
      {"succeeds", {}, "completed", nullptr},
      {"a traceback",
       {{"FAKE_UV_STDERR",
         "Traceback (most recent call last):\n  File \"c.py\", line 3, in <module>\nKeyError: 'id'\n"}},
       "died",
       "KeyError: 'id'"},
      {"hangs", {{"FAKE_UV_MODE", "hang"}, {"PELMOR_CALIBRATION_TIMEOUT_SECONDS", "1"}}, "forced", nullptr},
  };
  for (const auto& c : cases) {
    auto env = box.options(c.env).env;
    DispatchSession s({env.begin(), env.end()});
    // Checks only that an answer came, since two of the three cases answer with an error. The end
    // is asked for afterwards in the same session, so the run is over by then.
    ASSERT_FALSE(s.call(1, "remote_auto_calibrate", remote("bot", true)).is_null()) << c.what;
    const json end = s.call(2, "get_run_end", {{"kind", "calibration"}, {"nickname", "bot"}})["ok"];
    ASSERT_TRUE(end.is_object()) << c.what << ": " << end;
    EXPECT_EQ(end["how"], c.how) << c.what;
    EXPECT_EQ(end["cause"], c.cause) << c.what;
  }
}

// The tool's lines reach robot-actions.log as it prints them, while it still waits for the user;
// the file ends with the same lines and the answer is the same as when it was written at the end.
TEST_F(CalibrationRuns, LinesReachTheLogWhileTheToolStillRuns) {
  // The fake in "live" mode waits until this file exists, so the test decides when the tool may
  // finish and needs no timing.
  const std::filesystem::path go = box.home().root() / "go";
  auto env = box.options({{"FAKE_UV_MODE", "live"}, {"FAKE_UV_GO", go.string()}}).env;
  DispatchSession s({env.begin(), env.end()});
  s.send(1, "remote_auto_calibrate", remote("bot", false));
  const Lines prompt = {"Remote auto calibrate started: nickname=bot, robot_type=tandrell, full_reset=false",
                        "Remote auto calibrate stdout: step 1: move the arm to its middle",
                        "Remote auto calibrate stderr: warming up"};
  // Reads the log anew on each call, which lets it be polled, and ignores the order of the lines:
  // stdout and stderr are separate streams and may be logged either way round.
  auto has_all = [&](const Lines& want) {
    const auto log = box.action_log();
    return std::all_of(want.begin(), want.end(),
                       [&](const auto& l) { return std::find(log.begin(), log.end(), l) != log.end(); });
  };
  EXPECT_TRUE(eventually([&] { return has_all(prompt); })) << ::testing::PrintToString(box.action_log());
  // Still waiting for its go: no answer yet, and the tool is alive.
  EXPECT_TRUE(s.answer(1, 0ms).is_null());
  // Asserted before the first element is used for its pid.
  ASSERT_EQ(box.uv_calls().size(), 1u);
  EXPECT_TRUE(pid_alive(box.uv_calls()[0]["pid"].get<long>()));
  // The temporary stream is closed at the end of this statement. Everything that needs a running
  // tool has to be checked above this line.
  std::ofstream(go.string()) << "go";
  EXPECT_EQ(s.answer(1), json({{"id", 1}, {"ok", nullptr}}));
  auto log = box.action_log();
  // Five lines are the start, the two lines seen earlier, step 2 and the completion. The exact
  // count shows that lines logged live are not written again at the end. Only the first and last
  // have a fixed place; "step 2" follows a bar because it is the second line on stdout.
  ASSERT_EQ(log.size(), 5u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], prompt[0]);
  EXPECT_TRUE(has_all({prompt[1], prompt[2], "Remote auto calibrate stdout | step 2: done"}));
  EXPECT_EQ(log[4], "Remote auto calibrate completed successfully");
  EXPECT_EQ(box.command_logs().at(0)["status"], "success");
}

// While a calibration runs on a robot, the robot is in use for every rule that asks the supervisor:
// the rename, a start of another kind and a second calibration are refused; once it has ended, the
// rename goes through.
TEST_F(CalibrationRuns, ARunningCalibrationHoldsItsRobot) {
  const std::filesystem::path go = box.home().root() / "go";
  auto env = box.options({{"FAKE_UV_MODE", "live"}, {"FAKE_UV_GO", go.string()}}).env;
  DispatchSession s({env.begin(), env.end()});
  const std::string robot_id = s.call(1, "upsert_robot_template", {{"robotType", "tandrell"}})["ok"]["id"];
  const std::string id =
      s.call(2, "add_owned_robot", {{"request", {{"robot_id", robot_id}, {"nickname", "bot"}}}})["ok"]["id"];
  s.send(3, "remote_auto_calibrate", remote("bot", false));
  // Sending does not wait, so without this the requests below could overtake the calibration and
  // be accepted before it holds the robot.
  ASSERT_TRUE(eventually([&] {
    const auto log = box.action_log();
    return std::find(log.begin(), log.end(), "Remote auto calibrate stdout: step 1: move the arm to its middle") !=
           log.end();
  })) << ::testing::PrintToString(box.action_log());
  // The same request is sent twice, refused during the run and accepted after it, so the run is
  // the only difference between the two.
  const json rename = {{"request", {{"id", id}, {"nickname", "bot2"}}}};
  const json teleop = {{"config",
                        {{"nickname", "bot"},
                         {"remote_ip", "127.0.0.1"},
                         {"left_arm_port", "/dev/ttyA"},
                         {"right_arm_port", "/dev/ttyB"},
                         {"keyboard", "keyboard"},
                         {"fps", 30}}}};
  EXPECT_EQ(s.call(4, "update_owned_robot_nickname", rename)["err"],
            "Cannot rename robot 'bot' while a run is active for it. Stop the run first.");
  EXPECT_EQ(s.call(5, "start_remote_teleop", teleop)["err"],
            "A calibration is running on bot. Stop it before starting teleoperation.");
  // Written "@bot" here, the name must still be recognised as the robot that is already busy.
  EXPECT_EQ(s.call(6, "remote_auto_calibrate", remote("@bot", false))["err"],
            "A calibration is already running for bot");
  EXPECT_EQ(box.uv_calls().size(), 1u) << "nothing else ran";
  std::ofstream(go.string()) << "go";
  // Waits for the calibration's answer before renaming; until then the robot may still be held.
  EXPECT_EQ(s.answer(3), json({{"id", 3}, {"ok", nullptr}}));
  EXPECT_EQ(s.call(7, "update_owned_robot_nickname", rename)["ok"]["nickname"], "bot2");
}

// A cancel ends the calibration's whole tree at once; the calibration's call answers that it was
// cancelled, its record is failed with the same words and its end is kept as a stop.
TEST_F(CalibrationRuns, ACancelEndsTheCalibrationAndItsTree) {
  auto env = box.options({{"FAKE_UV_MODE", "hang_tree"}}).env;
  DispatchSession s({env.begin(), env.end()});
  // Stopping when nothing runs is an ordinary answer under "ok", not an error; the last line of
  // this test expects the same again after the cancel.
  EXPECT_EQ(s.call(1, "stop_calibration", {{"nickname", "bot"}})["ok"], "No calibration running for bot");
  s.send(2, "remote_auto_calibrate", remote("bot", false));
  long helper = 0;
  // Reading a number fails while the file is missing or empty, so the polling continues until the
  // helper's pid is there. The tool's pid is also taken before the cancel, to have both at hand
  // for the check afterwards.
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(box.uv_log().string() + ".child") >> helper); }));
  const long tool = box.uv_calls().at(0)["pid"].get<long>();
  EXPECT_EQ(s.call(3, "stop_calibration", {{"nickname", "@bot"}})["ok"], "Calibration stopped for bot");
  EXPECT_EQ(s.answer(2, 10s), json({{"id", 2}, {"err", "Calibration was cancelled before it finished"}}));
  // Polled rather than checked once, because the processes may take a moment longer to disappear
  // than the answer takes to arrive.
  EXPECT_TRUE(eventually([&] { return !pid_alive(tool) && !pid_alive(helper); }, 5s));
  const auto logs = box.command_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["status"], "failed");
  EXPECT_EQ(logs[0]["error_message"], "Calibration was cancelled before it finished");
  EXPECT_EQ(box.action_log().back(), "Remote auto calibrate was cancelled");
  // One cancel is told in three ways: the record says "failed", the log says "was cancelled" and
  // the run's end says "stopped".
  EXPECT_EQ(s.call(4, "get_run_end", {{"kind", "calibration"}, {"nickname", "bot"}})["ok"]["how"], "stopped");
  EXPECT_EQ(s.call(5, "stop_calibration", {{"nickname", "bot"}})["ok"], "No calibration running for bot");
}

// A calibration is a supervised run: SIGTERM, SIGHUP or the end of input ends the program at once
// (not when the calibration's 900 s are up), ends the calibration's whole tree and completes its
// record as failed.
TEST_F(CalibrationRuns, ShutdownEndsTheProgramAndTheCalibration) {
  // The 0 stands for no signal: the program's input is closed instead.
  const std::pair<const char*, int> ways[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"end of input", 0}};
  for (const auto& [name, sig] : ways) {
    SCOPED_TRACE(name);
    // Each way ends a whole program and leaves one record, so each gets a sandbox of its own and
    // the count of one holds in every round. The fixture's `box` stays unused here.
    RobotConfigSandbox sandbox;
    auto env = sandbox.options({{"FAKE_UV_MODE", "hang_tree"}, {"PELMOR_DISPATCH_DRAIN_SECONDS", "1"}}).env;
    DispatchSession s({env.begin(), env.end()});
    // The desktop command is used here, while the cancel test uses the remote one, so both kinds
    // of calibration are covered as supervised runs.
    s.send(1, "desktop_auto_calibrate_teleoperator",
           {{"config",
             {{"nickname", "arm"},
              {"teleop_type", "bi_tandrell_leader"},
              {"left_arm_port", "/dev/ttyACM0"},
              {"right_arm_port", "/dev/ttyACM1"}}}});
    long helper = 0;
    ASSERT_TRUE(
        eventually([&] { return static_cast<bool>(std::ifstream(sandbox.uv_log().string() + ".child") >> helper); }));
    const long tool = sandbox.uv_calls().at(0)["pid"].get<long>();
    // Without proof that both were alive, finding them gone later would say nothing about the
    // shutdown.
    ASSERT_TRUE(pid_alive(tool) && pid_alive(helper));
    // The 20 s limit lies far below the calibration's own 900 s, so a program that waited for the
    // tool would fail here.
    const auto code = s.stop_with(sig, 20s);
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    // Code 0 means the program ended in order even for a signal, rather than being killed by it.
    // That also gave it the chance to complete the record read below.
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(eventually([&] { return !pid_alive(tool) && !pid_alive(helper); }, 5s));
    const auto logs = sandbox.command_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["status"], "failed");
  }
}

// " @@ " has nothing left once blanks and @ signs are removed, and "../x" is refused for its
// slash. Neither gets as far as starting the tool.
TEST_F(CalibrationRuns, RemoteIdMustBeAPlainName) {
  for (const auto& [nick, error] : std::vector<std::pair<std::string, std::string>>{
           {" @@ ", "nickname cannot be empty"},
           {"../x", "Invalid nickname: path separators and null bytes are not allowed"}}) {
    auto a = box.call("remote_auto_calibrate", remote(nick, false));
    EXPECT_EQ(a["err"], error);
  }
  EXPECT_TRUE(box.uv_calls().empty());
  // `full_reset` has no default: leaving it out is an error, not a false.
  auto bad = box.call("remote_auto_calibrate", {{"config", {{"nickname", "bot"}, {"robot_type", "t"}}}});
  EXPECT_EQ(bad["err"], "invalid args `config` for command `remote_auto_calibrate`: missing field `full_reset`");
}

// The inputs are wrong in several fields at once, so the expected message fixes the order of the
// checks: type, left port, right port, nickname. The all-empty request reports only the type, and
// the third case names the left port although the right port and the nickname are empty too. The
// type is trimmed before it is compared, but its case counts.
TEST_F(CalibrationRuns, DesktopValidationOrder) {
  struct Case {
    json config;
    std::string error;
  };
  auto cfg = [](std::string n, std::string t, std::string l, std::string r) {
    return json{{"nickname", n}, {"teleop_type", t}, {"left_arm_port", l}, {"right_arm_port", r}};
  };
  const std::vector<Case> cases = {
      {cfg("", "", "", ""), "teleop_type cannot be empty"},
      {cfg("bot", "BI_TANDRELL_LEADER", "a", "b"), "Unsupported desktop teleoperator type: BI_TANDRELL_LEADER"},
      {cfg("", " bi_tandrell_leader ", " ", ""), "left_arm_port cannot be empty"},
      {cfg("", "bi_tandrell_leader", "a", "\t"), "right_arm_port cannot be empty"},
      {cfg(" @@ ", "bi_tandrell_leader", "a", "b"), "nickname cannot be empty"},
      {cfg("bot", "bi_tandrell_leader", std::string("a\0b", 3), "b"),
       "The request field `left_arm_port` must not contain a NUL character."},
  };
  for (const auto& c : cases) {
    auto a = box.call("desktop_auto_calibrate_teleoperator", {{"config", c.config}});
    EXPECT_EQ(a["err"], c.error) << c.config;
  }
  // Rejected requests leave no trace: even the "started" line is written only after the checks
  // have passed.
  EXPECT_TRUE(box.action_log().empty());
  EXPECT_TRUE(box.uv_calls().empty());
}

TEST_F(CalibrationRuns, DesktopSuccessUsesTrimmedValues) {
  // The nickname is trimmed first and then loses its @ signs: "  @@ arm" becomes "@@ arm" and then
  // " arm". The blank behind the signs stays, which is why the log shows "nickname= arm". Both
  // ports come out equal after trimming, and that is accepted.
  json config = {{"nickname", "  @@ arm"},
                 {"teleop_type", " bi_tandrell_leader "},
                 {"left_arm_port", " /dev/ttyACM0 "},
                 {"right_arm_port", "/dev/ttyACM0"}};
  auto a = box.call("desktop_auto_calibrate_teleoperator", {{"config", config}}, {{"FAKE_UV_STDERR", "done\n"}});
  ASSERT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(box.uv_calls().at(0)["argv"], json({"run", "--no-sync", "tandrell-teleop-calibrate",
                                                "--left-arm-port=/dev/ttyACM0", "--right-arm-port=/dev/ttyACM0"}));
  EXPECT_EQ(
      box.action_log(),
      (Lines{"Desktop teleoperator calibration started: nickname= arm, teleop_type=bi_tandrell_leader, "
             "left_arm_port=/dev/ttyACM0, right_arm_port=/dev/ttyACM0",
             "Desktop teleoperator calibrate stderr: done", "Desktop teleoperator calibrate completed successfully"}));
  EXPECT_EQ(box.command_logs().at(0)["command"],
            "uv run --no-sync tandrell-teleop-calibrate --left-arm-port=/dev/ttyACM0 --right-arm-port=/dev/ttyACM0");
}

TEST_F(CalibrationRuns, MissingUvOrDatabase) {
  // The file has to go first, since a directory cannot be created over it. A directory at this
  // path exists but cannot be executed, which is a different case from an absent uv.
  std::filesystem::remove(box.uv_path());
  std::filesystem::create_directories(box.uv_path());  // present but not runnable
  auto a = box.call("remote_auto_calibrate", remote("bot", false));
  ASSERT_TRUE(a.contains("err"));
  EXPECT_TRUE(a["err"].get<std::string>().starts_with("Existing uv binary is not usable")) << a;
  // The start line is there but no record is, so uv is looked up after the first log line and
  // before the record is created.
  EXPECT_EQ(box.action_log(),
            (Lines{"Remote auto calibrate started: nickname=bot, robot_type=tandrell, full_reset=false"}));
  EXPECT_TRUE(box.command_logs().empty());

  // A second sandbox, because the first one already has a broken uv and this part is about the
  // database alone.
  RobotConfigSandbox no_db;
  std::filesystem::remove(no_db.db_path());
  std::filesystem::create_directories(no_db.db_path());  // the database file cannot be opened
  // The desktop request is empty throughout and would otherwise be answered with "teleop_type
  // cannot be empty". Getting the database's answer shows that the database is opened before the
  // fields are checked.
  for (const char* cmd : {"remote_auto_calibrate", "desktop_auto_calibrate_teleoperator"}) {
    json args =
        std::string(cmd) == "remote_auto_calibrate"
            ? remote("bot", false)
            : json{{"config", {{"nickname", ""}, {"teleop_type", ""}, {"left_arm_port", ""}, {"right_arm_port", ""}}}};
    EXPECT_THAT(no_db.call(cmd, args)["err"].get<std::string>(), StartsWith(BROKEN_DATABASE_ANSWER)) << cmd;
  }
}

// Takes over the sandbox and the interpreter check, and gives the port listing a suite name of its
// own.
class SerialProbe : public CalibrationRuns {};

TEST_F(SerialProbe, RunsTheProbeProgramAndReadsItsList) {
  // What the fake finds on each port: a list of motor ids or an error text. COM9 is listed as a
  // port but missing here, and must come out with no motors and no error.
  json bus = {{"COM3", {1, 2, 3}},
              {"COM10", {7, 8, 9, 10, 11, 12}},
              {"/dev/ttyUSB0", {{"error", "  port busy  "}}},
              {"/dev/ttyUSB1", {{"error", ""}}},
              {"COM4", {1, 7}},
              {"COM5", {1, 2, 3, 4, 5, 6}}};
  // COM3 appears twice and must be reported once.
  json ports = {"COM3", "COM10", "/dev/ttyUSB0", "/dev/ttyUSB1", "COM4", "COM5", "COM9", "COM3"};
  auto a = box.call("desktop_list_serial_ports", json::object(),
                    {{"FAKE_UV_MODE", "probe"}, {"FAKE_PORTS", ports.dump()}, {"FAKE_BUS", bus.dump()}});
  ASSERT_TRUE(a.contains("ok")) << a << box.last_stderr();
  auto entry = [](std::string port, json ids, json arm, bool complete, json error) {
    return json{
        {"port", port}, {"motorIds", ids}, {"suggestedArm", arm}, {"isComplete", complete}, {"probeError", error}};
  };
  // Ports are sorted as plain text, so "/dev" precedes "COM" and COM10 precedes COM3. Ids 1 to 6
  // suggest the left arm and 7 to 12 the right; the mixed {1, 7} suggests none. Only a full six is
  // complete, so {1, 2, 3} is left but incomplete. An error text is trimmed, and an empty one is
  // replaced by "OSError".
  EXPECT_EQ(a["ok"],
            json({entry("/dev/ttyUSB0", json::array(), nullptr, false, "port busy"),
                  entry("/dev/ttyUSB1", json::array(), nullptr, false, "OSError"),
                  entry("COM10", {7, 8, 9, 10, 11, 12}, "right", true, nullptr),
                  entry("COM3", {1, 2, 3}, "left", false, nullptr), entry("COM4", {1, 7}, nullptr, false, nullptr),
                  entry("COM5", {1, 2, 3, 4, 5, 6}, "left", true, nullptr),
                  entry("COM9", json::array(), nullptr, false, nullptr)}));
  auto calls = box.uv_calls();
  // One run of the probe covers all ports. The size is asserted next so that index 3 exists; the
  // element after "-c" is the last, the probe's program text itself.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0]["argv"].size(), 5u);
  EXPECT_EQ(calls[0]["argv"][3], "-c");

  // With no ports given, the answer is an empty list and not an error.
  auto empty = box.call("desktop_list_serial_ports", json::object(), {{"FAKE_UV_MODE", "probe"}});
  EXPECT_EQ(empty["ok"], json::array());
}

TEST_F(SerialProbe, Failures) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // For a failing exit the message quotes stderr if there is any, otherwise stdout, otherwise
  // nothing after the colon. For exit 0 the whole output must be the list: a line of other text
  // before "[]" already breaks it, and a motor id of 300 does not fit a u8, which ends at 255.
  const std::vector<Case> cases = {
      {{{"FAKE_UV_EXIT", "1"},
        {"FAKE_UV_STDOUT", "out"},
        {"FAKE_UV_STDERR", "Traceback (most recent call last):\nImportError: serial\n"}},
       "Failed to list serial ports: Traceback (most recent call last):\nImportError: serial"},
      {{{"FAKE_UV_EXIT", "1"}, {"FAKE_UV_STDOUT", " only stdout \n"}}, "Failed to list serial ports: only stdout"},
      {{{"FAKE_UV_EXIT", "1"}}, "Failed to list serial ports: "},
      {{{"FAKE_UV_STDOUT", "hello\n[]"}}, "Failed to read serial port list: expected value at line 1 column 1"},
      {{{"FAKE_UV_STDOUT", R"([{"port":"a","motorIds":[300],"isComplete":false}])"}},
       "Failed to read serial port list: invalid value: integer `300`, expected u8 at line 1 column "},
      {{{"FAKE_UV_MODE", "hang"}, {"PELMOR_SERIAL_PROBE_TIMEOUT_SECONDS", "1"}},
       "Failed to list serial ports: the probe timed out after 1 seconds and was stopped"},
  };
  for (const auto& c : cases) {
    auto a = box.call("desktop_list_serial_ports", json::object(), c.env);
    ASSERT_TRUE(a.contains("err")) << a;
    // The reader's own position texts are its tests' business; the column is left out here.
    if (c.error.ends_with("column ")) {
      EXPECT_TRUE(a["err"].get<std::string>().starts_with(c.error)) << a;
    } else {
      EXPECT_EQ(a["err"], c.error) << a;
    }
  }
  // Elements without the two nullable keys read as null.
  auto a = box.call("desktop_list_serial_ports", json::object(),
                    {{"FAKE_UV_STDOUT", R"([{"port":"p","motorIds":[],"isComplete":false,"extra":{"x":[1]}}])"}});
  // The unknown key `extra` is dropped without an error, and the answer always carries all five
  // keys.
  EXPECT_EQ(a["ok"],
            json::parse(R"([{"port":"p","motorIds":[],"suggestedArm":null,"isComplete":false,"probeError":null}])"));
}

}  // namespace
}  // namespace pelmor::test
