/*
 * Checks the path of a child's output from its pipe through the line splitter to the event sink,
 * the log file and the console. Each pipe test starts a script or passes an empty descriptor,
 * hands the pipe to a capture, and learns of its end through the finish hook, which in most tests
 * fulfils a promise. Once the hook has run, the sinks are read without further waiting. Where
 * timing matters, the child waits for a gate file, so the test can set a stop flag or rotate the
 * log between two known lines.
 */
#include "services/process/output_capture.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "process/process_fixtures.hpp"
#include "services/log/log_writer.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Starts a child script and captures its stdout; returns once every capture thread has ended.
struct Captured {
  std::vector<Json> events;
  std::filesystem::path log;
};

class OutputCapture : public ::testing::Test {
 protected:
  test::ProcessFixture f;

  // Each call writes the same child.sh again, so a test that starts several children lets one
  // capture end before it starts the next.
  ChildProcess start(const std::string& body) {
    auto script = test::write_script(f.home.root() / "child.sh", body);
    SpawnOptions o;
    o.program = script.string();
    auto c = spawn_process(o);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  // Captures the stdout pipe with event "ev" and a log file; waits for the end of the capture.
  void capture(ChildProcess& child, std::optional<std::string> prefix, const std::filesystem::path& log,
               StopFlag stop = make_stop_flag(), bool console = false) {
    // The hook refers to this local promise, so the wait below also keeps the promise alive until
    // the capture has ended.
    std::promise<void> done;
    pipe_child_stdout(child.take_stdout(), *f.app, stop, std::move(prefix), std::string("ev"), log, console, false,
                      CaptureHooks{[&] { done.set_value(); }});
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  }

  static std::string strip_ts(const std::string& line) {
    // "YYYY-MM-DD HH:MM:SS.mmm " is 24 characters.
    EXPECT_GE(line.size(), 24u) << line;
    // A line that is too short is returned whole, since substr(24) would throw on it and hide the
    // failed check above.
    return line.size() >= 24 ? line.substr(24) : line;
  }
};

TEST_F(OutputCapture, LinesReachEventAndFileInOrderWithCarriageReturnRules) {
  // Seven lines go in and six come out. One CR right before the LF belongs to the line end, so
  // "b\r\r\n" gives "b\r"; a CR elsewhere stays, as in "last\r", which has no LF. The line
  // starting with bytes 377 376 is not valid UTF-8 and is dropped without ending the capture.
  ChildProcess child = start("printf 'a\\r\\nb\\r\\r\\n\\nin\\rside\\n\\377\\376bad\\nafter\\nlast\\r'\n");
  const auto log = f.home.root() / "logs" / "deep" / "host.log";
  capture(child, "p", log);
  std::vector<std::string> expected = {"a", "b\r", "", "in\rside", "after", "last\r"};
  auto events = f.sink->payloads("ev");
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(events[i], Json("[p] " + expected[i])) << i;

  const std::string text = test::read_file(log);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // Split by hand to prove that the file's last line ends with LF too, although the child's last
  // line had none.
  while (pos < text.size()) {
    auto lf = text.find('\n', pos);
    ASSERT_NE(lf, std::string::npos) << "every file line ends with LF";
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(strip_ts(lines[i]), "[p] " + expected[i]);
  // In "YYYY-MM-DD HH:MM:SS.mmm " index 4 is the first dash and index 19 the dot before the
  // milliseconds.
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][19], '.');
}

TEST_F(OutputCapture, WithoutPrefixAndWithTheHostPrefixes) {
  ChildProcess child = start("echo ready\n");
  const auto log = f.home.root() / "plain.log";
  capture(child, std::nullopt, log);
  EXPECT_EQ(f.sink->payloads("ev"), std::vector<Json>{Json("ready")});
  EXPECT_EQ(strip_ts(test::read_lines(log).at(0)), "ready");
  // The prefix is wrapped in brackets as it stands, even if it has its own, and an empty line
  // still gets the space after them.
  EXPECT_EQ(capture_message(std::string("[robot1] HOST"), "ready"), "[[robot1] HOST] ready");
  EXPECT_EQ(capture_message(std::string("[robot1] HOST-ERR"), ""), "[[robot1] HOST-ERR] ");
}

TEST_F(OutputCapture, NoLineIsLostUnderVolume) {
  ChildProcess child = start("i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; i=$((i+1)); done\n");
  const auto log = f.home.root() / "volume.log";
  capture(child, std::nullopt, log);
  auto events = f.sink->payloads("ev");
  ASSERT_EQ(events.size(), 20000u);
  // With the count right, 21 samples (0, 997, up to 19940) are enough to show a line that was
  // lost, doubled or moved.
  for (std::size_t i = 0; i < events.size(); i += 997) EXPECT_EQ(events[i], Json("line " + std::to_string(i)));
  EXPECT_EQ(test::read_lines(log).size(), 20000u);
}

TEST_F(OutputCapture, EverySinkGetsEachLineWholeAndInOrder) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> lines;    // as the event and the log file carry them, after "[p] "
    std::vector<std::string> console;  // as the console shows them, escaped
  };
  std::vector<std::string> many;
  // The same numbers that "seq 1 20000" prints.
  for (int i = 1; i <= 20000; ++i) many.push_back(std::to_string(i));
  std::vector<std::string> many_console;
  for (const auto& l : many) many_console.push_back("[p] " + l);
  const std::vector<Case> cases = {
      {"many lines at once", "seq 1 20000\n", many, many_console},
      {"a line cut across writes, the last without LF",
       "printf 'ab'; printf 'c\\nd'\n",
       {"abc", "d"},
       {"[p] abc", "[p] d"}},
      {"a carriage return inside a line", "printf 'a\\r\\nb\\rc\\n'\n", {"a", "b\rc"}, {"[p] a", "[p] b\\rc"}},
      {"control characters", "printf 'tab\\there \\033[0m\\n'\n", {"tab\there \x1b[0m"}, {"[p] tab\\there \\u{1b}[0m"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    // The sink keeps the events of earlier rounds, so each round uses its own name: "each1",
    // "each2" and so on.
    const std::string event = "each" + std::to_string(++round);
    ChildProcess child = start(c.script);
    const auto log = f.home.root() / "each.log";
    // Captures append to an existing log, so the lines of the last round would be counted again.
    std::filesystem::remove(log);
    std::promise<void> done;
    // The console output goes to stderr, so the redirection has to start before the capture and
    // last until its finish hook has run.
    testing::internal::CaptureStderr();
    pipe_child_stdout(child.take_stdout(), *f.app, make_stop_flag(), std::string("p"), event, log, true, true,
                      CaptureHooks{[&] { done.set_value(); }});
    // The result is only stored here, because a failed ASSERT would leave the test before stderr
    // is given back.
    const bool finished = done.get_future().wait_for(20s) == std::future_status::ready;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished) << c.what;
    std::vector<Json> want_events;
    for (const auto& l : c.lines) want_events.push_back(Json("[p] " + l));
    EXPECT_EQ(f.sink->payloads(event), want_events) << c.what;
    std::vector<std::string> logged;
    // Cuts the 24 characters of the timestamp, then the 4 of "[p] ".
    for (const auto& l : test::read_lines(log)) logged.push_back(strip_ts(l).substr(4));
    EXPECT_EQ(logged, c.lines) << c.what;
    std::vector<std::string> shown;
    std::size_t pos = 0;
    // pos ends just past the last LF, so it equals the size only if nothing follows that LF:
    // "a\nb" would leave pos at 2 with a size of 3.
    for (std::size_t nl; (nl = err.find('\n', pos)) != std::string::npos; pos = nl + 1)
      shown.push_back(err.substr(pos, nl - pos));
    EXPECT_EQ(pos, err.size()) << c.what << ": the console's last line ends with LF";
    EXPECT_EQ(shown, c.console) << c.what;
  }
}

TEST_F(OutputCapture, StopFlagDropsTheNextLineAndEndsTheCapture) {
  const auto gate = f.home.root() / "gate";
  ChildProcess child =
      start("echo one\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\necho two\necho three\n");
  auto stop = make_stop_flag();
  std::promise<void> done;
  pipe_child_stdout(child.take_stdout(), *f.app, stop, std::nullopt, std::string("ev"), std::nullopt, false, false,
                    CaptureHooks{[&] { done.set_value(); }});
  // The first line must have arrived before the flag is set, or it could be dropped as well.
  ASSERT_TRUE(wait_until([&] { return f.sink->payloads("ev").size() == 1; }));
  stop->store(true);
  // Only now can the child print "two", so the flag is surely set when that line is read. The gate
  // is an empty file whose existence is all the child tests.
  test::write_script(gate, "");
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.sink->payloads("ev"), std::vector<Json>{Json("one")});
}

TEST_F(OutputCapture, LogFileExistsFromTheStartAndAFullFileIsRotatedFirst) {
  const auto log = f.home.root() / "logs" / "r.log";
  std::filesystem::create_directories(log.parent_path());
  { std::ofstream(log) << std::string(200, 'x') << "\n"; }
  ::setenv("TANDRELL_LOG_MAX_BYTES", "100", 1);
  // The old file holds 201 bytes against a limit of 100, so it is moved aside before "fresh" is
  // written and the new file holds that line alone.
  ChildProcess child = start("echo fresh\n");
  capture(child, std::nullopt, log);
  ::unsetenv("TANDRELL_LOG_MAX_BYTES");
  EXPECT_EQ(test::read_file(rotated_log_path(log, 1)), std::string(200, 'x') + "\n");
  ASSERT_EQ(test::read_lines(log).size(), 1u);
  EXPECT_EQ(strip_ts(test::read_lines(log)[0]), "fresh");

  // A silent child still leaves the file and its folders behind.
  const auto empty = f.home.root() / "new" / "folder" / "e.log";
  ChildProcess silent = start("exit 0\n");
  // Neither "new" nor "new/folder" exists yet; the capture makes both, and the file stays at 0
  // bytes as no line arrives.
  capture(silent, std::nullopt, empty);
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST_F(OutputCapture, FollowsTheFileWhenAnotherWriterRotatesIt) {
  const auto log = f.home.root() / "shared.log";
  const auto gate = f.home.root() / "gate";
  ChildProcess child = start("echo before\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\necho after\n");
  std::promise<void> done;
  pipe_child_stdout(child.take_stdout(), *f.app, make_stop_flag(), std::nullopt, std::string("ev"), log, false, false,
                    CaptureHooks{[&] { done.set_value(); }});
  // "before" must be in the file before the rotation, or it could land in the new file next to
  // "after".
  ASSERT_TRUE(wait_until([&] { return test::read_lines(log).size() == 1; }));
  // Takes the file away from the running capture. A writer that held on to its open file would add
  // "after" to the rotated one; it has to notice the change and open the path again.
  ASSERT_TRUE(rotate_log_file(log));
  test::write_script(gate, "");
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_EQ(test::read_lines(log).size(), 1u);
  EXPECT_EQ(strip_ts(test::read_lines(log)[0]), "after");
  EXPECT_EQ(strip_ts(test::read_lines(rotated_log_path(log, 1))[0]), "before");
}

// Stands for a front end that can no longer take events: each emit throws.
class ThrowingSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override { throw std::runtime_error("window closed"); }
};

TEST_F(OutputCapture, AFailingEventSinkLeavesTheFileUnaffected) {
  // A context of its own, since the fixture's sink accepts events and would never fail.
  AppContext app(false, std::make_shared<ThrowingSink>(), 1);
  ChildProcess child = start("echo x\necho y\n");
  const auto log = f.home.root() / "t.log";
  std::promise<void> done;
  testing::internal::CaptureStderr();
  pipe_child_stdout(child.take_stdout(), app, make_stop_flag(), std::nullopt, std::string("ev"), log, false, false,
                    CaptureHooks{[&] { done.set_value(); }});
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to emit log to frontend: window closed"), std::string::npos) << err;
  // Both lines are in the file, so the exception thrown for "x" ended neither the capture nor the
  // logging of "y".
  EXPECT_EQ(test::read_lines(log).size(), 2u);
}

TEST_F(OutputCapture, NoPipeStartsNothing) {
  bool finished = false;
  pipe_child_stderr(UniqueFd(), *f.app, make_stop_flag(), std::nullopt, std::string("ev"), std::nullopt, true, true,
                    CaptureHooks{[&] { finished = true; }});
  // A plain bool read without waiting: with no pipe to read, the finish hook must have run before
  // the call returns.
  EXPECT_TRUE(finished);
}

TEST_F(OutputCapture, ReaderWithoutSinksStillDrainsTheChild) {
  // 1 MiB: the child would block on a full pipe if nobody read it.
  ChildProcess child = start("head -c 1048576 /dev/zero | tr '\\0' 'z'; echo\n");
  std::promise<void> done;
  pipe_child_stdout(child.take_stdout(), *f.app, make_stop_flag(), std::nullopt, std::nullopt, std::nullopt, false,
                    false, CaptureHooks{[&] { done.set_value(); }});
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  // The final echo is reached only after the whole pipeline has been written, so exit code 0 shows
  // that the child was neither blocked nor cut off by a closed pipe.
  EXPECT_EQ(child.wait_for(10s), (ExitStatus{0, std::nullopt}));
}

// The chunks cut a line, a CR LF pair and a character. "ab", "c\r" and "\n" join to "abc"; "d\xFF"
// is dropped as invalid; E2 82 waits for AC. Validity can therefore be judged only on a complete
// line, as half a character would fail. "tail" has no LF and comes out only through finish.
TEST(LineSplitter, SplitsAcrossChunks) {
  LineSplitter s;
  std::vector<std::string> out;
  auto emit = [&](std::string l) { out.push_back(std::move(l)); };
  s.feed("ab", emit);
  s.feed("c\r", emit);
  s.feed("\nd\xFF\n\xE2\x82", emit);
  s.feed("\xAC\n", emit);
  s.feed("tail", emit);
  s.finish(emit);
  EXPECT_EQ(out, (std::vector<std::string>{"abc", "\xE2\x82\xAC", "tail"}));
}

}  // namespace
}  // namespace pelmor
