/*
 * Checks functions that build or read text, on fixed strings and without starting a process: the
 * command lines of Windows tools and the parsing of their output, UTF-8 checking and repair, /proc
 * stat lines, and the wording of signals. The Windows cases therefore need no Windows to run. Most
 * expectations pin exact results, edge cases included, so a change in how a parser treats blanks,
 * line ends or ranges shows up here.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/windows_process_tools.hpp"
#include "services/log/log_folder.hpp"

namespace pelmor {
namespace {

using namespace windows_tools;

TEST(WindowsTools, CommandLines) {
  // The filter is one argument, blanks included, not three.
  EXPECT_EQ(tasklist_command(1234), (ToolCommand{"tasklist", {"/FI", "PID eq 1234"}}));
  EXPECT_EQ(taskkill_command(77), (ToolCommand{"taskkill", {"/PID", "77", "/T", "/F"}}));
  EXPECT_EQ(wmic_exit_status_command(9),
            (ToolCommand{"wmic", {"process", "where", "ProcessId=9", "get", "ExitStatus", "/format:value"}}));
  EXPECT_EQ(ipconfig_command(), (ToolCommand{"ipconfig", {}}));
  EXPECT_EQ(CREATE_NO_WINDOW, 0x08000000u);
}

TEST(WindowsTools, TasklistSearchIsAPlainSubstringSearch) {
  const std::string found =
      "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
      "========================= ======== ================ =========== ============\r\n"
      "python.exe                    4242 Console                    1     51,200 K\r\n";
  const std::string none = "INFO: No tasks are running which match the specified criteria.\r\n";
  EXPECT_TRUE(tasklist_output_shows_pid(found, 4242));
  // 42 counts as shown because it is part of 4242, so a true answer can come from another
  // process's number.
  EXPECT_TRUE(tasklist_output_shows_pid(found, 42)) << "no word boundaries";
  EXPECT_FALSE(tasklist_output_shows_pid(none, 4242));
}

TEST(WindowsTools, TaskkillErrorsCarryTheWholeOutput) {
  EXPECT_TRUE(taskkill_result("SUCCESS: The process with PID 5 (child process of PID 4) has been terminated.\r\n"));
  const std::string mixed =
      "SUCCESS: The process with PID 6 (child process of PID 5) has been terminated.\r\n"
      "ERROR: The process with PID 5 (child process of PID 4) could not be terminated.\r\nReason: Access is "
      "denied.\r\n";
  // One ERROR line makes the whole run a failure even after a SUCCESS line, and the error text
  // keeps both.
  auto r = taskkill_result(mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), mixed);
  EXPECT_FALSE(taskkill_result("ERROR: The process \"99\" not found.\r\n"));
  EXPECT_TRUE(taskkill_result("error: lower case is not the marker"));
}

// The key must open its line in this exact case. Blanks and a stray \r around the number are
// dropped, and one sign is allowed. The value must fit 32 signed bits: 2147483647 passes,
// 2147483648 gives nothing. A line whose value is empty or too large does not end the search, so
// 99999999999 followed by a line with 3 gives 3.
TEST(WindowsTools, WmicExitStatusParsing) {
  struct Case {
    const char* output;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {"\r\r\nExitStatus=0\r\r\n\r\r\n", 0},
      {"ExitStatus=-1\r\n", -1},
      {"ExitStatus=+7\r\n", 7},
      {"ExitStatus= 42 \r\n", 42},
      {"ExitStatus=\r\n", std::nullopt},
      {"ExitStatus=\r\nExitStatus=5\r\n", 5},
      {"ExitStatus=2147483648\r\n", std::nullopt},
      {"ExitStatus=2147483647", 2147483647},
      {"ExitStatus=-2147483648\n", -2147483647 - 1},
      {"ExitStatus=99999999999\nExitStatus=3\n", 3},
      {" ExitStatus=1\r\n", std::nullopt},
      {"exitstatus=1\r\n", std::nullopt},
      {"ExitStatus=+\r\n", std::nullopt},
      {"ExitStatus=1x\r\n", std::nullopt},
      {"ExitStatus=--1\r\n", std::nullopt},
      {"No Instance(s) Available.\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wmic_exit_status(c.output), c.expected) << c.output;
  // Replacement characters from an 8-bit code page do not disturb the ASCII parts.
  EXPECT_EQ(parse_wmic_exit_status(tool_output("\xE9t\xE9\r\nExitStatus=6\r\n", "")), 6);
}

TEST(WindowsTools, LineSplitting) {
  using V = std::vector<std::string_view>;
  // Just one \r goes with each \n, so "b\r\r\n" keeps a \r. A final \n opens no further line:
  // "a\n\n" is "a" and one empty line.
  EXPECT_EQ(split_tool_lines("a\r\nb\r\r\nc"), (V{"a", "b\r", "c"}));
  EXPECT_EQ(split_tool_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(split_tool_lines(""), V{});
}

// Each maximal broken piece becomes one U+FFFD. E2 82 is a proper start cut short, so it gives
// one; in F4 90 80 80 the 90 cannot follow F4, so each of the four bytes gives its own. The string
// with a NUL is built with its length, as it would otherwise stop at "a".
TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated: one maximal subpart
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

TEST(ProcStat, ParsesNamesWithBlanksAndParentheses) {
  // The name may hold blanks and parentheses, so it ends at the last ")": here it is "a b) c)".
  // Fields are counted from there: S is the third, and the start time 98765 the 22nd.
  auto st = parse_proc_stat("123 (a b) c)) S 1 123 77 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 98765 1 2 3");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, 123u);
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 1u);
  EXPECT_EQ(st->pgrp, 123u);
  EXPECT_EQ(st->session, 77u);
  EXPECT_EQ(st->start_time, 98765u);
  EXPECT_FALSE(parse_proc_stat("garbage"));
  // This line stops right at the start time, which must be enough to parse.
  EXPECT_TRUE(parse_proc_stat("5 (z) Z 1 5 5 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 7")->is_zombie());
}

TEST(SignalNames, ReadAsTheStatusText) {
  EXPECT_EQ(signal_name(9), "SIGKILL");
  EXPECT_EQ(signal_name(15), "SIGTERM");
  // With no exit code, the text is made from the signal.
  EXPECT_EQ(exit_status_text({std::nullopt, 11}), "signal: 11 (SIGSEGV)");
}

}  // namespace
}  // namespace pelmor
