// The commands of the shell itself, driven through pelmor-dispatch as the front end calls them.
#include <functional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "support/dispatch_harness.hpp"
#include "support/files.hpp"
#include "support/network_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Feeds JSON command lines to the dispatcher and checks the answers together with the files that
// the log, project folder and name lookup commands leave behind. A test arranges files under its
// temporary home, hands a list of calls to run, and reads each answer back by its id, which is the
// call's position counted from 1. The calls of one run share a process and a home, so a later call
// sees what an earlier one wrote, and their order matters. The last test holds one session open
// instead, because it checks that answers come without the end of input.
class AppCommands : public ::testing::Test {
 protected:
  // Turns each call into one line of JSON and returns what the process answered. A test that calls
  // this twice keeps its home, so files from the first run are there for the second.
  HarnessResult run(const std::vector<json>& calls, std::map<std::string, std::string> env = {},
                    std::vector<std::string> args = {}) {
    HarnessOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    // Set after the caller's env is moved in, so a test cannot point the home, the data folder or
    // the discovery targets elsewhere by accident.
    o.env["HOME"] = home.home().string();
    o.env["XDG_DATA_HOME"] = home.data_home().string();
    o.env[DISCOVERY_TARGETS_VAR] = SILENT_DISCOVERY_TARGETS;
    // A value in the developer's own environment would change folders or limits, so each of these
    // is unset unless the test passed it in env.
    for (const char* v :
         {"TANDRELL_APP_MODE", "TANDRELL_PROJECT_ROOT", "TANDRELL_LOG_MAX_BYTES", "TANDRELL_LOG_MAX_FILES"})
      if (!o.env.count(v)) o.unset_env.push_back(v);
    std::vector<std::string> lines;
    int id = 0;
    // Taken by copy so that the id can be added. A call that brings its own id keeps it and does
    // not advance the counter, so mixing both kinds could give two calls the same id.
    for (auto c : calls) {
      if (!c.contains("id")) c["id"] = ++id;
      lines.push_back(c.dump());
    }
    // An expectation rather than an assertion: a failed exit shows stderr, and the test still goes
    // on to compare the answers.
    auto r = run_dispatch(lines, o);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r;
  }
  static json call(const std::string& cmd, json args = json::object()) { return {{"cmd", cmd}, {"args", args}}; }
  fs::path log_dir() const { return home.app_data() / "logs"; }
  // Builds a line whose text order is also its time order. The zero padding makes this hold, for
  // seconds below 60 and milliseconds below 1000: 5 and 7 give 00:00:05.007.
  static std::string stamped(int sec, int ms, const std::string& text) {
    return fmt::format("2025-01-01 00:00:{:02}.{:03} {}", sec, ms, text);
  }
  TempHome home;
};

// The second call finds the folder already there and must answer the same path instead of failing.
TEST_F(AppCommands, LogFolderIsNamedAndCreated) {
  auto r = run({call("get_log_dir"), call("get_log_dir")});
  EXPECT_EQ(r.answer(1)["ok"], log_dir().string());
  EXPECT_EQ(r.answer(2)["ok"], log_dir().string());
  EXPECT_TRUE(fs::is_directory(log_dir()));
}

// The first call runs before any log exists and must give an empty list, not an error. The level
// is written as it was given, with its spaces and capital.
TEST_F(AppCommands, FrontendLogRoundTrip) {
  auto r = run({call("get_frontend_log_tail"), call("write_frontend_log", {{"level", "info"}, {"message", "hello"}}),
                call("write_frontend_log", {{"level", " Weird level "}, {"message", "a\nb"}}),
                call("get_frontend_log_tail", {{"maxLines", 2}}), call("get_frontend_log_tail")});
  EXPECT_EQ(r.answer(1)["ok"], json::array());
  EXPECT_EQ(r.answer(2)["ok"], nullptr);
  EXPECT_EQ(r.answer(3)["ok"], nullptr);
  const auto all = r.answer(5)["ok"];
  // A line break in the message is escaped: one call, one line.
  ASSERT_EQ(all.size(), 2u) << all;
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  EXPECT_TRUE(std::regex_match(all[0].get<std::string>(), std::regex(ts + R"( \[frontend/info\] hello)"))) << all[0];
  // Inside the raw string the two backslashes match one real backslash, so this expects the two
  // characters \n in the log and not a line break.
  EXPECT_TRUE(std::regex_match(all[1].get<std::string>(), std::regex(ts + R"( \[frontend/ Weird level \] a\\nb)")))
      << all[1];
  EXPECT_EQ(r.answer(4)["ok"], json::array({all[0], all[1]}));
}

// A line that was not written is an error, never an ok.
TEST_F(AppCommands, FrontendLogThatCannotBeWrittenIsAnError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::string error;
  };
  // The two cases fail at different steps. A folder cannot be opened for writing, while the link
  // to /dev/full opens normally and refuses the write itself, which reaches the second error text.
  const std::vector<Case> cases = {
      {"a folder in its place", [](const fs::path& p) { fs::create_directories(p); },
       "Failed to open log file: Is a directory (os error 21)"},
      {"a full disk", [](const fs::path& p) { fs::create_symlink("/dev/full", p); },
       "Failed to write to log file: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case put at frontend.log. Removing the link leaves /dev/full itself
    // alone.
    fs::remove_all(log_dir());
    fs::create_directories(log_dir());
    c.arrange(log_dir() / "frontend.log");
    auto r = run({call("write_frontend_log", {{"level", "info"}, {"message", "lost"}})});
    EXPECT_EQ(r.answer(1)["err"], c.error) << r.answer(1);
  }
}

TEST_F(AppCommands, TailLimitsAndMerging) {
  // Three files of 1200 lines each, interleaved in time.
  for (int f = 0; f < 3; ++f) {
    std::string text;
    for (int i = 0; i < 1200; ++i) text += stamped(i % 60, (i / 60) * 10 + f, fmt::format("f{} {}", f, i)) + "\n";
    write_file(log_dir() / fmt::format("f{}.log", f), text);
  }
  auto r = run({call("get_log_tail_all"), call("get_log_tail_all", {{"maxLines", 0}}),
                call("get_log_tail_all", {{"maxLines", 5000}, {"maxLinesPerFile", 5000}}),
                call("get_log_tail_all", {{"max_lines", 3}, {"max_lines_per_file", 3}}),
                call("get_log_tail_all", {{"maxLines", nullptr}, {"maxLinesPerFile", 1}}),
                call("get_frontend_log_tail", {{"maxLines", 0}})});
  // With no limits given the answer stops at 400 lines, although 3600 are on disk.
  EXPECT_EQ(r.answer(1)["ok"].size(), 400u);
  // A limit of 0 still gives one line.
  EXPECT_EQ(r.answer(2)["ok"].size(), 1u);
  // 5000 was asked for and 3600 lines exist, so 2000 is the upper bound of the command and not a
  // lack of lines.
  EXPECT_EQ(r.answer(3)["ok"].size(), 2000u);
  EXPECT_EQ(r.answer(4)["ok"].size(), 400u);  // snake_case keys are not read
  // A null maxLines is accepted like a missing one, and one line from each of the three files
  // makes 3.
  EXPECT_EQ(r.answer(5)["ok"].size(), 3u);
  // No frontend.log exists here, so the list is empty whatever the limit; this does not show how
  // that command treats 0.
  EXPECT_EQ(r.answer(6)["ok"], json::array());
  // Sorted by timestamp, oldest first; the single line is the newest.
  const auto big = r.answer(3)["ok"];
  for (std::size_t i = 1; i < big.size(); ++i) ASSERT_LE(big[i - 1].get<std::string>(), big[i].get<std::string>()) << i;
  EXPECT_EQ(r.answer(2)["ok"][0], big.back());
  // The newest line has second 59 in the last lap: i = 19 * 60 + 59 = 1199, and the millisecond is
  // 19 * 10 + 2 = 192 for f2.
  EXPECT_EQ(big.back(), stamped(59, 192, "f2 1199"));
}

TEST_F(AppCommands, ClearRemovesLogFilesOnly) {
  for (const char* n : {"frontend.log", "frontend.log.1", "setup.log", "debug.logs", "X.LOG"})
    write_file(log_dir() / n, "x\n");
  // A folder whose name ends in .log must be neither removed nor counted.
  fs::create_directories(log_dir() / "sub.log");
  auto r = run({call("clear_log_dir"), call("clear_log_dir")});
  // The three are frontend.log, its rotated frontend.log.1 and setup.log. The match respects case
  // and the whole ending, so X.LOG and debug.logs stay.
  EXPECT_EQ(r.answer(1)["ok"], 3);
  EXPECT_EQ(r.answer(2)["ok"], 0);
  EXPECT_TRUE(fs::exists(log_dir() / "debug.logs"));
  EXPECT_TRUE(fs::exists(log_dir() / "X.LOG"));
  EXPECT_TRUE(fs::is_directory(log_dir() / "sub.log"));
}

TEST_F(AppCommands, BadInputGetsItsText) {
  // These bytes are not valid UTF-8. The calls with bad arguments must still report the argument,
  // which shows that arguments are decoded before a log is read; the call without arguments
  // reaches the file and fails there.
  write_file(log_dir() / "bad.log", "\xff\xfe\n");
  const std::string tail = "invalid args `maxLines` for command `get_log_tail_all`: ";
  const std::string wfl = "invalid args `message` for command `write_frontend_log`: ";
  auto r = run({call("get_log_tail_all", {{"maxLines", -1}}), call("get_log_tail_all", {{"maxLines", 2.5}}),
                call("get_log_tail_all", {{"maxLines", "10"}}), json{{"cmd", "get_log_tail_all"}, {"raw", true}},
                call("get_log_tail_all", {{"maxLines", 10}, {"maxLinesPerFile", true}}),
                call("write_frontend_log", {{"level", "info"}}),
                call("write_frontend_log", {{"level", 3}, {"message", "m"}}), call("get_log_tail_all"),
                call("get_frontend_log_tail", {{"maxLines", -5}})});
  EXPECT_EQ(r.answer(1)["err"], tail + "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(r.answer(2)["err"], tail + "invalid type: floating point `2.5`, expected usize");
  EXPECT_EQ(r.answer(3)["err"], tail + "invalid type: string \"10\", expected usize");
  EXPECT_EQ(r.answer(4)["err"],
            tail + "command get_log_tail_all expected a value for key maxLines but the IPC call used a bytes payload");
  // maxLines is valid in this call, so decoding goes on to the second key and the error names that
  // one.
  EXPECT_EQ(
      r.answer(5)["err"],
      "invalid args `maxLinesPerFile` for command `get_log_tail_all`: invalid type: boolean `true`, expected usize");
  EXPECT_EQ(r.answer(6)["err"], wfl + "command write_frontend_log missing required key message");
  EXPECT_EQ(r.answer(7)["err"],
            "invalid args `level` for command `write_frontend_log`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(r.answer(8)["err"], "Failed to read log file: stream did not contain valid UTF-8");
  EXPECT_EQ(r.answer(9)["err"],
            "invalid args `maxLines` for command `get_frontend_log_tail`: invalid value: integer `-5`, expected usize");
  EXPECT_FALSE(fs::exists(log_dir() / "frontend.log"));  // no failed write left anything
  EXPECT_TRUE(fs::exists(log_dir() / "bad.log"));
}

TEST_F(AppCommands, LogFolderThatIsAFile) {
  write_file(log_dir(), "not a folder");
  const std::string err = "Failed to create log dir: File exists (os error 17)";
  auto r = run({call("get_log_dir"), call("clear_log_dir"), call("get_log_tail_all"),
                call("write_frontend_log", {{"level", "info"}, {"message", "m"}}), call("get_frontend_log_tail")});
  // Each of the five commands needs the folder, so each must give the same error, including the
  // ones that only read.
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(r.answer(id)["err"], err) << id;
  EXPECT_EQ(read_file(log_dir()), "not a folder");
}

TEST_F(AppCommands, RuntimeFolderFromTheProjectRoot) {
  const fs::path root = home.root() / "project";
  // run unsets TANDRELL_PROJECT_ROOT here, so the error lists the places that are searched without
  // it.
  auto missing = run({call("get_lerobot_pelmor_dir")});
  EXPECT_EQ(missing.answer(1)["err"],
            "Project root not found. Expected modules/lerobot-pelmor in one of: [\"" + home.app_data().string() +
                "\", \"/home/tandrell/Desktop/Projects/tandrell-desktop\"]. Set TANDRELL_PROJECT_ROOT to override.");
  fs::create_directories(root / "modules" / "lerobot-pelmor");
  // The spaces around the path check that the value is trimmed before use.
  auto found = run({call("get_lerobot_pelmor_dir")}, {{"TANDRELL_PROJECT_ROOT", " " + root.string() + " "}});
  EXPECT_EQ(found.answer(1)["ok"], (root / "modules" / "lerobot-pelmor").string());
}

// Lookup does not fold case, trim or convert camelCase, and the error repeats the name exactly,
// even when it is empty.
TEST_F(AppCommands, NamesMatchExactly) {
  const std::vector<std::string> names = {"Get_App_Mode", "getAppMode",         "get_app_mode ",
                                          "set_wif",      std::string(38, 'g'), ""};
  std::vector<json> calls;
  for (const auto& n : names) calls.push_back(call(n));
  calls.push_back(call("get_pi_username", {{"nickname", "ignored"}}));
  auto r = run(calls);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(r.answer(static_cast<int>(i) + 1)["err"], "Command " + names[i] + " not found");
  // The argument sent along does not keep this call from succeeding.
  EXPECT_EQ(r.answer(static_cast<int>(names.size()) + 1)["ok"], "unknown");
}

TEST_F(AppCommands, SyncCallsAnswerInCallOrder) {
  // Sent without waiting: the one sync thread still takes them one at a time, in order.
  std::vector<json> calls;
  for (int i = 1; i <= 40; ++i) {
    json c = call("write_frontend_log", {{"level", "info"}, {"message", fmt::format("m{}", i)}});
    // Marks the call as one not to wait for, so the next line is sent before this one is answered.
    c["async"] = true;
    calls.push_back(c);
  }
  calls.push_back(call("get_frontend_log_tail"));
  auto r = run(calls);
  std::vector<int> ids;
  // Lines without a numeric id are not answers to a call and are left out before the order is
  // compared.
  for (const auto& l : r.lines)
    if (l.contains("id") && l["id"].is_number()) ids.push_back(l["id"].get<int>());
  std::vector<int> want(41);
  for (int i = 0; i < 41; ++i) want[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(ids, want);
  // The tail was called last, so it finds the 40 writes finished only if it waited its turn behind
  // them.
  const auto lines = r.answer(41)["ok"];
  ASSERT_EQ(lines.size(), 40u);
  for (int i = 0; i < 40; ++i)
    EXPECT_TRUE(lines[static_cast<std::size_t>(i)].get<std::string>().ends_with(fmt::format(" m{}", i + 1)));
}

TEST_F(AppCommands, CallsWrittenAheadAreAllAnsweredWhileTheInputStaysOpen) {
  // Quick calls that are not waited for may be answered as they are read; none of those answers may
  // wait for more input, or for the end of it, and the synchronous lane keeps its call order.
  struct Case {
    const char* what;
    std::vector<std::string> cmds;  // "*" before a name: waited for
  };
  std::vector<std::string> quick(300, "get_pi_username");
  std::vector<std::string> mixed;
  for (int i = 0; i < 60; ++i) {
    mixed.push_back(i % 3 == 0 ? "write_frontend_log" : "get_app_mode");
    // Adds a waited call after i = 19, 39 and 59, which makes 63 calls: 20 log writes, 40
    // get_app_mode and 3 waited.
    if (i % 20 == 19) mixed.push_back("*get_pi_username");
  }
  // More than one read of input holds, so lines are cut between reads.
  std::vector<std::string> many(3000, "get_pi_username");
  const std::vector<Case> cases = {
      {"quick calls only", quick},
      {"quick calls among slower synchronous ones and waited ones", mixed},
      {"a quick call last", {"write_frontend_log", "write_frontend_log", "get_pi_username"}},
      {"one quick call alone", {"get_pi_username"}},
      {"one waited call alone", {"*get_pi_username"}},
      {"one waited slower call alone", {"*write_frontend_log"}},
      {"more calls than one read takes", many},
  };
  // One session serves all the cases with its input left open, so an answer held back until the
  // end of input would never arrive and the wait below would time out.
  DispatchSession s({{"HOME", home.home().string()},
                     {"XDG_DATA_HOME", home.data_home().string()},
                     {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}});
  // Runs on across the cases, since they share a session: the first takes 1 to 300, the second 301
  // to 363.
  int id = 0;
  for (const auto& c : cases) {
    const int first = id + 1;
    std::string text;
    for (const auto& cmd : c.cmds) {
      const bool waited = cmd.starts_with('*');
      json line = {{"id", ++id}, {"cmd", waited ? cmd.substr(1) : cmd}};
      line["args"] = line["cmd"] == "write_frontend_log" ? json{{"level", "info"}, {"message", "m"}} : json::object();
      if (!waited) line["async"] = true;
      text += line.dump() + "\n";
    }
    // The whole case goes out as one text before any answer is read.
    s.send_text(text);
    for (int i = first; i <= id; ++i) ASSERT_TRUE(s.answer(i, 20s).contains("ok")) << c.what << ": call " << i;
    std::vector<int> answered;
    // The session's lines still hold the answers of earlier cases, so ids below first are skipped.
    for (const auto& l : s.lines())
      if (l.contains("id") && l["id"].is_number() && l["id"].get<int>() >= first)
        answered.push_back(l["id"].get<int>());
    std::vector<int> want(static_cast<std::size_t>(id - first + 1));
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = first + static_cast<int>(i);
    // Every command here runs on the synchronous lane: one at a time, in call order.
    EXPECT_EQ(answered, want) << c.what;
  }
}

}  // namespace
}  // namespace pelmor::test
