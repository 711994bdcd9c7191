#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/result.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/process_test_util.hpp"
#include "platform/windows_process_tools.hpp"
#include "support/temp_home.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test::wait_until;
using test::write_script;

SpawnOptions sh(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

std::string run_stdout(const SpawnOptions& o) {
  auto r = run_command(o, 10s);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? r->stdout_bytes : "";
}

TEST(ProcessSpawn, RealExitStatusesAreRecorded) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string text;
  } cases[] = {
      {"exit 0", {0, std::nullopt}, "exit code: 0"},
      {"exit 3", {3, std::nullopt}, "exit code: 3"},
      {"exit 255", {255, std::nullopt}, "exit code: 255"},
      {"kill -9 $$", {std::nullopt, 9}, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", {std::nullopt, 15}, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto child = spawn_process(sh(c.script));
    ASSERT_TRUE(child) << child.error();
    const auto pid = child->pid();
    const ExitStatus s = child->wait();
    EXPECT_EQ(s, c.expected) << c.script;
    EXPECT_EQ(exit_status_text(s), c.text);
    EXPECT_FALSE(is_process_running(pid));
    EXPECT_EQ(get_process_exit(pid), c.expected);
  }
}

TEST(ProcessSpawn, ChildGetsItsOwnGroupNullStdinOptionsAndNoInheritedDescriptors) {
  test::TempHome home;
  // A descriptor opened without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // Asked of the shell itself: a listing through a pipeline would also see the pipe's own ends.
  const std::string fd = std::to_string(leaked);
  SpawnOptions o = sh("readlink /proc/self/fd/0; if [ -e /proc/$$/fd/" + fd +
                      " ]; then echo open; else echo closed; fi; pwd; echo \"$FOO\"");
  o.cwd = home.root();
  o.env = Environment{{"FOO", "bar baz"}, {"PATH", "/usr/bin:/bin"}};
  const std::string out = run_stdout(o);
  ::close(leaked);
  std::istringstream in(out);
  std::string stdin_target, fds, cwd, foo;
  std::getline(in, stdin_target);
  std::getline(in, fds);
  std::getline(in, cwd);
  std::getline(in, foo);
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(fds, "closed") << "descriptor " << fd;
  EXPECT_EQ(cwd, home.root().string());
  EXPECT_EQ(foo, "bar baz");

  auto child = spawn_process(sh("sleep 30"));
  ASSERT_TRUE(child);
  auto st = read_proc_stat(child->pid());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pgrp, child->pid()) << "a process group of its own";
  EXPECT_TRUE(is_process_running(child->pid()));
  EXPECT_FALSE(get_process_exit(child->pid())) << "no status while it runs";
  ASSERT_TRUE(kill_process_tree(child->pid()));
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST(ProcessSpawn, ArgumentsReachTheChildOneByOneWithoutAShell) {
  SpawnOptions o;
  o.program = "printf";  // bare name: searched on PATH
  o.args = {"[%s]\\n", "a b", "$(touch /tmp/never)", ";", "", "'q'"};
  EXPECT_EQ(run_stdout(o), "[a b]\n[$(touch /tmp/never)]\n[;]\n[]\n['q']\n");
}

TEST(ProcessSpawn, BareNamesAreSearchedOnTheChildsPathAndStartFailuresAreReported) {
  test::TempHome home;
  write_script(home.root() / "bin" / "fake-tool", "echo fake \"$@\"\n");
  SpawnOptions o;
  o.program = "fake-tool";
  o.args = {"x"};
  o.env = Environment{{"PATH", (home.root() / "bin").string()}};
  EXPECT_EQ(run_stdout(o), "fake x\n");

  SpawnOptions missing;
  missing.program = "pelmor-no-such-program";
  auto r = spawn_process(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  SpawnOptions nul = sh(std::string("echo a\0b", 9));
  EXPECT_FALSE(spawn_process(nul));
  SpawnOptions bad_env = sh("true");
  bad_env.env = Environment{{"A=B", "x"}};
  EXPECT_FALSE(spawn_process(bad_env));

  SpawnOptions bad_dir = sh("true");
  bad_dir.cwd = home.root() / "missing";
  EXPECT_FALSE(spawn_process(bad_dir));
}

TEST(ProcessSpawn, OnExitRunsOnceWithTheStatus) {
  auto child = spawn_process(sh("exit 7"));
  ASSERT_TRUE(child);
  std::atomic<int> calls{0}, code{-1};
  child->on_exit([&](const ExitStatus& s) {
    code = s.code.value_or(-2);
    ++calls;
  });
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  EXPECT_EQ(code.load(), 7);
  // Registered after the end: runs at once.
  child->on_exit([&](const ExitStatus&) { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ProcessTools, LivenessAnswersFalseForZombiesUnknownAndEnded) {
  EXPECT_FALSE(is_process_running(0));
  EXPECT_TRUE(is_process_running(static_cast<std::uint32_t>(::getpid())));
  // A zombie that is not ours: forked here and left unreaped for the check.
  const pid_t z = ::fork();
  if (z == 0) ::_exit(0);
  ASSERT_TRUE(wait_until([&] {
    auto st = read_proc_stat(static_cast<std::uint32_t>(z));
    return st && st->is_zombie();
  }));
  EXPECT_FALSE(is_process_running(static_cast<std::uint32_t>(z)));
  EXPECT_FALSE(get_process_exit(static_cast<std::uint32_t>(z))) << "not ours: no status";
  ::waitpid(z, nullptr, 0);
  EXPECT_FALSE(is_process_running(static_cast<std::uint32_t>(z)));
}

std::vector<std::uint32_t> read_pids(const std::filesystem::path& file) {
  std::vector<std::uint32_t> out;
  for (const auto& l : test::read_lines(file)) out.push_back(static_cast<std::uint32_t>(std::stoul(l)));
  return out;
}

TEST(ProcessTools, TreeKillLeavesNoProcessBehind) {
  test::TempHome home;
  const auto pids = home.root() / "pids";
  // child -> grandchild -> great-grandchild in a session of its own; all ignore SIGTERM.
  const auto tree = write_script(
      home.root() / "tree.sh",
      "trap '' TERM\n"
      "echo $$ >> \"$1\"\n"
      "sh -c 'trap \"\" TERM; echo $$ >> \"$1\"; "
      "setsid sh -c \"trap \\\"\\\" TERM; echo \\$\\$ >> $1; exec sleep 300\" & exec sleep 300' x \"$1\" &\n"
      "while :; do sleep 1; done\n");
  SpawnOptions o;
  o.program = tree.string();
  o.args = {pids.string()};
  auto child = spawn_process(o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 3; })) << test::read_file(pids);
  const auto all = read_pids(pids);
  for (auto p : all) EXPECT_TRUE(is_process_running(p)) << p;
  // The great-grandchild left the group: only the /proc walk finds it.
  EXPECT_NE(read_proc_stat(all[2])->pgrp, child->pid());

  auto r = kill_process_tree(child->pid());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(wait_until([&] {
    for (auto p : all)
      if (is_process_running(p)) return false;
    return true;
  }));
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // Once ended and its group empty (the loop's short-lived children may still be dying), nothing is
  // left to end.
  Result<void> again;
  EXPECT_TRUE(wait_until([&] { return !(again = kill_process_tree(child->pid())); }));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "ERROR: The process \"" + std::to_string(child->pid()) + "\" not found.");
}

TEST(ProcessTools, TreeKillEndsGroupMembersLeftAfterTheLeaderDied) {
  test::TempHome home;
  const auto pids = home.root() / "pids";
  // The leader exits at once; its background child stays in the group.
  const auto script = write_script(home.root() / "orphan.sh",
                                   "sh -c 'trap \"\" TERM; echo $$ >> \"$1\"; exec sleep 300' x \"$1\" &\n"
                                   "while [ ! -s \"$1\" ]; do :; done\nexit 0\n");
  SpawnOptions o;
  o.program = script.string();
  o.args = {pids.string()};
  auto child = spawn_process(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait().code, 0);
  ASSERT_TRUE(wait_until([&] { return read_pids(pids).size() == 1; }));
  const auto orphan = read_pids(pids)[0];
  ASSERT_TRUE(is_process_running(orphan));
  ASSERT_TRUE(kill_process_tree(child->pid()));
  EXPECT_TRUE(wait_until([&] { return !is_process_running(orphan); }));
}

TEST(ProcessTools, TreeKillRefusesDangerousTargets) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid :
       {0u, 1u, self, static_cast<std::uint32_t>(::getpgrp()), static_cast<std::uint32_t>(::getppid())}) {
    auto r = kill_process_tree(pid);
    ASSERT_FALSE(r) << pid;
    EXPECT_TRUE(r.error().starts_with("ERROR: ")) << r.error();
  }
  EXPECT_TRUE(is_process_running(self));
  // A number no process has.
  auto r = kill_process_tree(4000000u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ERROR: The process \"4000000\" not found.");
}

SpawnOptions tool_run(std::string program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  return o;
}

TEST(RunCommand, KeepsStdoutAndStderrApartAndTheToolTextDecodesEachAlone) {
  test::TempHome home;
  // A euro sign split across the two streams must not be joined back together.
  const auto tool =
      write_script(home.root() / "tool.sh", "printf 'out\\n\\342\\202' ; printf '\\254err\\377\\n' >&2; exit 4\n");
  auto r = run_command(tool_run(tool.string(), {}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "out\n\342\202");
  EXPECT_EQ(r->stderr_bytes, "\254err\377\n");
  EXPECT_EQ(r->status.code, 4);
  EXPECT_EQ(windows_tools::tool_output(r->stdout_bytes, r->stderr_bytes),
            "out\n\xEF\xBF\xBD\xEF\xBF\xBD"
            "err\xEF\xBF\xBD\n");

  auto missing = run_command(tool_run("pelmor-no-such-tool", {"a"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(RunCommand, DrainsBothStreamsSoAFullStderrCannotBlock) {
  // 1 MiB on stderr before anything on stdout.
  auto r = run_command(sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, std::string(1048576u, 'o'));
  EXPECT_EQ(r->stderr_bytes, std::string(1048576u, 'e'));
}

TEST(RunCommand, TimeoutKillsTheGroup) {
  auto r = run_command(sh("sleep 300 & sleep 300"), 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out after 200 ms");
}

// The limit holds a tool that closed its streams and lives on as much as one that writes; a cancel
// ends it the same way, after the SIGTERM's grace, and says so; an input reaches the tool whole.
TEST(RunCommand, ALimitOrACancelCutsAToolShortWhateverItDoesAndAnInputReachesIt) {
  std::stop_source cancelled;
  cancelled.request_stop();
  const struct {
    const char* what;
    std::string script;
    CommandRun run;
    std::string told;  // the error, or the standard output when empty
  } cases[] = {
      {"streams closed, lives on",
       "exec >/dev/null 2>&1; trap '' TERM; sleep 300",
       {.timeout = 300ms},
       "Timed out after 300 ms"},
      {"cancelled", "trap '' TERM; sleep 300", {.cancel = cancelled.get_token(), .end_grace = 100ms}, "Cancelled"},
      {"input", "cat", {.timeout = 10s, .input = "user:pass\n"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_command(sh(c.script), c.run);
    if (c.told.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->stdout_bytes, "user:pass\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.told);
    }
  }
}

// With a line callback the streams arrive as lines, each stream on its own, its last line even
// without an end; a line past the cap comes in parts of the cap; the output then keeps no bytes.
TEST(RunCommand, HandsEachStreamsLinesOnAndKeepsNoBytes) {
  const struct {
    const char* what;
    std::string script;
    std::vector<std::string> out, err;
  } cases[] = {
      {"lines of both streams", "printf 'a\\nb\\r\\n\\nc'; printf 'e1\\n' >&2", {"a", "b\r", "", "c"}, {"e1"}},
      {"nothing", "exit 0", {}, {}},
      {"a line past the cap",
       "head -c " + std::to_string(COMMAND_LINE_CAP + 5) + " /dev/zero | tr '\\0' x; echo; echo next",
       {std::string(COMMAND_LINE_CAP, 'x'), "xxxxx", "next"},
       {}},
      // The cap's worth is read before the line's end comes: still cut at the cap.
      {"a line past the cap whose end comes later",
       "head -c " + std::to_string(COMMAND_LINE_CAP) + " /dev/zero | tr '\\0' x; sleep 0.3; echo xxxxx",
       {std::string(COMMAND_LINE_CAP, 'x'), "xxxxx"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> out, err;
    auto r = run_command(sh(c.script), CommandRun{.timeout = 30s, .on_line = [&](CommandStream s, std::string_view l) {
                                                    (s == CommandStream::Stdout ? out : err).emplace_back(l);
                                                  }});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_bytes, "");
    EXPECT_EQ(r->stderr_bytes, "");
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace pelmor
