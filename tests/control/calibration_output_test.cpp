/*
 * Checks how a finished calibration run is judged from its exit status and two streams, and how
 * its output becomes log entries. Raw bytes are decoded and trimmed by split_process_output, and
 * collect_formatted_lines cuts such text into entries. StreamEntries makes the same entries from
 * lines handed over one at a time; it remembers whether its stream has had an entry yet, so each
 * stream needs an object of its own. The last test holds the two paths to the same result.
 */
#include "modules/configuration/services/calibration_output.hpp"

#include <gtest/gtest.h>

namespace pelmor::configuration {
namespace {

// A process that ended by itself has a code and no signal; the rows for a killed one build the
// opposite pair by hand.
ProcessOutput exited(int code, std::string out, std::string err) {
  return ProcessOutput{std::move(out), std::move(err), ExitStatus{code, std::nullopt}};
}

TEST(CalibrationOutputCheck, VerdictTable) {
  struct Case {
    const char* what;
    ProcessOutput output;
    std::string expected;  // empty: success
  };
  const std::string tb = "Traceback (most recent call last):\n";
  // The exit status is judged first. After a failing code the message is stderr, or stdout when
  // stderr is blank, or else the status; after a signal it is the status even when both streams
  // hold text. Only a zero exit is searched for the device phrase, then for a traceback or thread
  // exception. The line reported is the last one that is no header, File, caret or raise line,
  // with stderr's taken before stdout's: foo() followed by ^^^^ gives "foo()". The Kelvin sign row
  // needs Unicode lowering, not ASCII alone.
  const std::vector<Case> cases = {
      {"stderr wins on failure", exited(1, "ignored", "boom\n"), "Calibration command failed: boom"},
      {"stdout when stderr empty", exited(1, " only out ", "  "), "Calibration command failed: only out"},
      {"no output", exited(3, "", ""), "Calibration command failed: exit status exit code: 3"},
      {"killed by a signal", ProcessOutput{"", "", ExitStatus{std::nullopt, 9}},
       "Calibration command failed: exit status signal: 9 (SIGKILL)"},
      {"killed by a signal mid-output",
       ProcessOutput{"Moving motor 3", "Reading positions", ExitStatus{std::nullopt, 9}},
       "Calibration command failed: exit status signal: 9 (SIGKILL)"},
      {"device phrase on failure is just output", exited(1, "", "does not support auto-calibration"),
       "Calibration command failed: does not support auto-calibration"},
      {"device phrase any case", exited(0, "This Device DOES NOT SUPPORT Auto-Calibration", ""),
       "Calibration command reported that this device does not support auto-calibration."},
      {"device phrase beats traceback", exited(0, "does not support auto-calibration", tb + "ValueError: x"),
       "Calibration command reported that this device does not support auto-calibration."},
      {"exception line reported",
       exited(0, "", tb + "  File \"x.py\", line 1, in <module>\n    foo()\nValueError: bad port\n"),
       "Calibration command reported a Python exception: ValueError: bad port"},
      {"caret line passed over", exited(0, "", tb + "  File \"x.py\", line 1\n    foo()\n    ^^^^\n"),
       "Calibration command reported a Python exception: foo()"},
      {"raise line passed over", exited(0, "", tb + "  File \"x.py\", line 1\n    call()\n  raise ValueError()\n"),
       "Calibration command reported a Python exception: call()"},
      {"only skipped lines", exited(0, "", tb + "  File \"a\", line 1\n  File \"b\", line 2\r\n"),
       "Calibration command reported a Python exception. Check logs for details."},
      {"thread exception", exited(0, "Exception in thread Thread-1:\nRuntimeError: lost bus", ""),
       "Calibration command reported a Python exception: RuntimeError: lost bus"},
      {"kelvin sign lowers to k", exited(0, "TRACEBAC\u212A (most recent call last):\nKeyError: 'x'", ""),
       "Calibration command reported a Python exception: KeyError: 'x'"},
      {"stderr lines examined first", exited(0, "Traceback (most recent call last):\nFrom stdout", "From stderr"),
       "Calibration command reported a Python exception: From stderr"},
      {"mention without marker", exited(0, "an exception was handled", ""), ""},
      {"empty streams", exited(0, "", ""), ""},
  };
  for (const auto& c : cases) {
    auto r = check_calibration_output(c.output);
    if (c.expected.empty()) {
      // error() may be read only when there is no value, hence the test inside the message.
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.expected) << c.what;
    }
  }
}

TEST(CalibrationOutputCheck, ExitStatusTexts) {
  EXPECT_EQ(exit_status_display(ExitStatus{3, std::nullopt}), "exit code: 3");
  // As a 32-bit int this code is negative, -1073741819, and is shown as its bits in hex, not in
  // decimal.
  EXPECT_EQ(exit_status_display(ExitStatus{static_cast<int>(0xC0000005u), std::nullopt}), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_display(ExitStatus{std::nullopt, 15}), "signal: 15 (SIGTERM)");
}

TEST(ProcessOutputText, LossyDecodingAndTrim) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string bytes, text;
  };
  // The first literal is split because a hex escape takes in every hex digit after it, so the 'b'
  // would join "\xFF". The last row shows that the trim takes the ideographic space U+3000 as well
  // as ASCII blanks.
  const std::vector<Case> cases = {
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},              // truncated sequence: one replacement
      {"\xF0\x80\x80", R + R + R},  // bad second byte: lead alone, then each byte
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xC0\xAF", R + R},
      {"\xE2\x82\xAC", "\u20AC"},
      {" \t\u3000 text \n", "text"},
  };
  for (const auto& c : cases) {
    // Both streams get the same bytes, so one row holds them to the same decoding and trim.
    auto t = split_process_output(ProcessOutput{c.bytes, c.bytes, {0, std::nullopt}});
    EXPECT_EQ(t.stdout_text, c.text);
    EXPECT_EQ(t.stderr_text, c.text);
  }
}

// The entries of `text` fed to `live` as the run's reader hands it over: each line without its LF,
// and a last line without one as it is.
std::vector<std::string> live_entries(StreamEntries& live, const std::string& text) {
  std::vector<std::string> got;
  std::size_t start = 0;
  // A text ending in LF stops here with no empty last line: "A\n\n   \nB" is fed as "A", "", "   "
  // and "B", while "one\n" is fed as "one" alone.
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const auto line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    // A blank line gives no entry.
    if (auto e = live.entry(line)) got.push_back(*e);
    // Without this break, npos + 1 would wrap to 0 and the text would be read again without end.
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return got;
}

TEST(CalibrationActionLog, EntriesPerStream) {
  // The first entry is marked with ':' and later ones with '|'; blank lines are dropped.
  EXPECT_EQ(collect_formatted_lines("L", "stdout", "A\n\n   \nB"),
            (std::vector<std::string>{"L stdout: A", "L stdout | B"}));
  // Later lines lose their trailing blanks and CR but keep their indent.
  EXPECT_EQ(collect_formatted_lines("L", "stderr", "one\r\n  two  \r\n\t\nthree\n"),
            (std::vector<std::string>{"L stderr: one", "L stderr |   two", "L stderr | three"}));
  EXPECT_TRUE(collect_formatted_lines("L", "stdout", "").empty());

  StreamEntries out("Remote auto calibrate", "stdout"), err("Remote auto calibrate", "stderr");
  // The first entry loses its indent too, as it would when the whole text is trimmed.
  EXPECT_EQ(live_entries(out, "  first\nsecond \n"),
            (std::vector<std::string>{"Remote auto calibrate stdout: first", "Remote auto calibrate stdout | second"}));
  // The blank line does not use up the ':' mark, so the line after it still counts as the first.
  EXPECT_EQ(live_entries(err, "\n err\xFF\n"), (std::vector<std::string>{"Remote auto calibrate stderr: err\uFFFD"}));
  StreamEntries blank_out("X", "stdout"), blank_err("X", "stderr");
  EXPECT_TRUE(live_entries(blank_out, " \n\t").empty());
  EXPECT_TRUE(live_entries(blank_err, "   ").empty());
}

// Lines logged as they arrive are the entries the whole stream gives once it has ended, whatever
// blanks, carriage returns or bad bytes it holds.
TEST(CalibrationActionLog, LiveEntriesMatchTheWholeStreams) {
  const std::string streams[] = {
      "A\n\n   \nB",
      "one\r\n  two  \r\n\t\nthree\n",
      "\n\n   lead blanks and lines  \nnext\n",
      " \n\t",
      "",
      "bad \xFF byte\r\n\r\n  end\xC3",
      "no final newline",
  };
  for (const auto& text : streams) {
    // A fresh object for each text, or the next one would begin with the '|' mark.
    StreamEntries live("L", "stdout");
    const auto got = live_entries(live, text);
    // The trim of the whole text takes away blank lines and indent before the first entry, which
    // the live path has to drop line by line.
    const auto whole = split_process_output(ProcessOutput{text, "", {0, std::nullopt}}).stdout_text;
    EXPECT_EQ(got, collect_formatted_lines("L", "stdout", whole)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace pelmor::configuration
