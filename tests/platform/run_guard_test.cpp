// The run guard between the program and a run: the run's status and start errors are those of the
// command itself, stop signals and tree kills still reach every member, nothing of the tree
// outlives the command's end or the death of the program (its pipe closing), and a held start runs
// its command only once it is let go.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/process_test_util.hpp"
#include "support/proc_alive.hpp"
#include "support/temp_home.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using test::wait_until;
using test::write_script;

// A member that ignores SIGTERM, leaves the group and the session, clears its environment and is
// orphaned at once (its parent shell exits): it writes its pid to the file named by $1.
constexpr const char* ESCAPING_MEMBER =
    "env -i /usr/bin/setsid /bin/sh -c 'trap \"\" TERM; echo $$ >> \"$0\"; exec /bin/sleep 300' \"$1\" "
    "</dev/null >/dev/null 2>&1 &\n";

std::vector<long> member_pids(const std::filesystem::path& p) {
  std::vector<long> out;
  for (const auto& l : test::read_lines(p))
    if (!l.empty()) out.push_back(std::stol(l));
  return out;
}

bool members_gone(const std::vector<long>& pids) {
  for (long p : pids)
    if (test::pid_alive(p)) return false;
  return true;
}

// The spawn's error text, or how the child ended.
using Outcome = std::variant<std::string, ExitStatus>;

enum class Start { Plain, Guarded, Held };

Outcome run_to_end(SpawnOptions o, Start how) {
  o.guard_tree = how != Start::Plain;
  o.held = how == Start::Held;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  auto child = spawn_process(o);
  if (!child) return child.error();
  if (auto started = child->start_held(); !started) return started.error();
  return child->wait();
}

// The guard waits in a read of its hold (descriptor 5).
bool waits_on_its_hold(std::uint32_t pid) {
  std::istringstream call(test::read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  std::string fd;
  call >> number >> fd;
  return number == SYS_read && fd == "0x5";
}

bool has_children(std::uint32_t pid) {
  for (const auto& [p, st] : snapshot_processes())
    if (st.ppid == pid) return true;
  return false;
}

class RunGuard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run_guard_program()) << "the guard is built beside the test program"; }
  test::TempHome home;
};

TEST_F(RunGuard, GuardedRunsEndAndFailToStartExactlyAsTheirCommands) {
  write_script(home.root() / "bad-interpreter", "");
  { std::ofstream(home.root() / "bad-interpreter") << "#!/no/such/interpreter\n"; }
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
  };
  const std::vector<Case> cases = {
      {"exit 0", "/bin/sh", {"-c", "exit 0"}, {}},
      {"exit 3", "/bin/sh", {"-c", "exit 3"}, {}},
      {"exit 255", "/bin/sh", {"-c", "exit 255"}, {}},
      {"SIGKILL", "/bin/sh", {"-c", "kill -9 $$"}, {}},
      {"SIGTERM", "/bin/sh", {"-c", "kill -TERM $$"}, {}},
      {"SIGSEGV", "/bin/sh", {"-c", "kill -SEGV $$"}, {}},
      {"SIGINT", "/bin/sh", {"-c", "kill -INT $$"}, {}},
      {"missing program", "pelmor-no-such-program", {}, {}},
      {"missing interpreter", (home.root() / "bad-interpreter").string(), {}, {}},
      {"missing folder", "/bin/sh", {"-c", "true"}, home.root() / "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.program = c.program;
    o.args = c.args;
    o.cwd = c.cwd;
    const Outcome plain = run_to_end(o, Start::Plain);
    const Outcome guarded = run_to_end(o, Start::Guarded);
    EXPECT_EQ(guarded, plain);
    EXPECT_EQ(run_to_end(o, Start::Held), plain) << "held, then let go";
    if (const auto* s = std::get_if<ExitStatus>(&guarded)) {
      const auto* p = std::get_if<ExitStatus>(&plain);
      ASSERT_TRUE(p);
      EXPECT_EQ(exit_status_text(*s), exit_status_text(*p));
    }
  }
}

TEST_F(RunGuard, TheGuardIsTheChildAndSharesTheCommandsGroup) {
  const auto pids = home.root() / "pids";
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo $$ > \"$0\"; exec sleep 300", pids.string()};
  o.guard_tree = true;
  auto child = spawn_process(o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_until([&] { return member_pids(pids).size() == 1; }));
  const long command = member_pids(pids)[0];
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec).filename(),
            "pelmor-run-guard");
  const auto st = read_proc_stat(static_cast<std::uint32_t>(command));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ppid, child->pid());
  EXPECT_EQ(st->pgrp, child->pid()) << "the group the stop routines signal holds the command";
  // A termination signal sent to the guard alone reaches the command, whose end the guard reports.
  ::kill(static_cast<pid_t>(child->pid()), SIGTERM);
  EXPECT_EQ(child->wait(), (ExitStatus{std::nullopt, SIGTERM}));
}

// A held start has its guard, pid and group, and no command until it is let go; a start that is
// never let go (its handle dropped, as when the program dies) ends without the command ever running.
TEST_F(RunGuard, AHeldCommandRunsOnlyOnceLetGo) {
  for (const bool let_go : {true, false}) {
    SCOPED_TRACE(let_go ? "let go" : "dropped");
    const auto ran = home.root() / (let_go ? "let-go.ran" : "dropped.ran");
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "echo $PPID > \"$0\"", ran.string()};
    o.guard_tree = true;
    o.held = true;
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    auto spawned = spawn_process(o);
    ASSERT_TRUE(spawned) << spawned.error();
    std::optional<ChildProcess> child(std::move(*spawned));
    const std::uint32_t guard = child->pid();
    ASSERT_TRUE(wait_until([&] { return waits_on_its_hold(guard); })) << "the guard never came to its hold";
    EXPECT_FALSE(has_children(guard));
    EXPECT_FALSE(std::filesystem::exists(ran));
    if (let_go) {
      ASSERT_TRUE(child->start_held());
      EXPECT_EQ(child->wait(), (ExitStatus{0, std::nullopt}));
      EXPECT_EQ(test::read_file(ran), std::to_string(guard) + "\n") << "the guard is the command's parent";
    } else {
      child.reset();
      std::optional<ExitStatus> status;
      ASSERT_TRUE(wait_until([&] { return (status = get_process_exit(guard)).has_value(); }));
      EXPECT_EQ(*status, (ExitStatus{127, std::nullopt}));
      EXPECT_FALSE(std::filesystem::exists(ran)) << "the command ran without being let go";
    }
  }
}

// Whatever the command leaves behind (members that ignore SIGTERM, left its session or cleared its
// environment) ends with the command or with the tree kill, whichever comes first.
TEST_F(RunGuard, NothingOfTheTreeOutlivesTheCommandOrTheTreeKill) {
  struct Case {
    const char* name;
    const char* tail;  // how the command goes on after starting its members
    bool killed;       // ended by kill_process_tree instead
  };
  const Case cases[] = {
      {"the command exits", "exit 4\n", false},
      {"the tree is killed", "trap '' TERM\nwhile :; do sleep 1; done\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pids = home.root() / (std::string(c.name) + ".pids");
    const auto script = write_script(
        home.root() / "tree.sh",
        std::string("sh -c 'trap \"\" TERM; echo $$ >> \"$0\"; exec sleep 300' \"$1\" &\n") + ESCAPING_MEMBER +
            "while [ \"$(cat \"$1\" 2>/dev/null | wc -l)\" -lt 2 ]; do sleep 0.05; done\n" + c.tail);
    SpawnOptions o;
    o.program = script.string();
    o.args = {pids.string()};
    o.guard_tree = true;
    auto child = spawn_process(o);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(wait_until([&] { return member_pids(pids).size() == 2; })) << test::read_file(pids);
    const auto members = member_pids(pids);
    if (c.killed) {
      ASSERT_TRUE(kill_process_tree(child->pid()));
      EXPECT_EQ(child->wait(), (ExitStatus{std::nullopt, SIGKILL}));
    } else {
      EXPECT_EQ(child->wait(), (ExitStatus{4, std::nullopt}));
    }
    EXPECT_TRUE(wait_until([&] { return members_gone(members); }, 5s)) << test::read_file(pids);
  }
}

// The program's death is its pipe closing: the guard, started here by hand with the read end as
// descriptor 3, ends the whole hostile tree when the write end goes.
TEST_F(RunGuard, TheTreeEndsWhenTheProgramsPipeCloses) {
  const auto pids = home.root() / "pids";
  const auto script =
      write_script(home.root() / "tree.sh", std::string("trap '' TERM\necho $$ >> \"$1\"\n") + ESCAPING_MEMBER +
                                                "sh -c 'trap \"\" TERM; echo $$ >> \"$0\"; exec sleep 300' \"$1\" &\n"
                                                "while :; do sleep 1; done\n");
  const std::string guard = *run_guard_program();
  int life[2];
  ASSERT_EQ(::pipe2(life, O_CLOEXEC), 0);
  std::vector<std::string> store = {guard, script.string(), script.string(), pids.string()};
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(life[0], 3);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(life[0]);
  ASSERT_TRUE(wait_until([&] { return member_pids(pids).size() == 3; })) << test::read_file(pids);
  const auto members = member_pids(pids);
  EXPECT_FALSE(members_gone(members));
  ::close(life[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(members_gone(members)) << "the guard ended before its tree";
}

}  // namespace
}  // namespace pelmor
