#pragma once
// Child processes: the one way the program starts, watches and ends them.
//
// Every child is started from an argument vector (never through a shell), in a new session and so a
// new process group of its own (pgid == pid), with stdin on /dev/null unless a pipe is asked for,
// every descriptor of ours closed in the child, signal dispositions and mask reset to default, and
// (unless asked otherwise) a parent-death signal, so it cannot outlive the program.
// Each child gets one reaper thread that blocks in waitid() on that pid alone (never on "any child":
// GLib reaps its own) and records the real exit status in the process-wide child table, so that
// liveness and exit-status questions about our own children are answered without races. The
// reapers belong to one process-wide thread group joined when the program exits (they wait on a
// pidfd, so the exit wakes them); a child still running then is unreported and ends by its
// parent-death signal. What comes to the program as a child subreaper (the orphans of its children's
// trees) has a reaper of its own (adopted_children.hpp).
//
// All functions may be called from any thread. Those that wait say so.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code;    // exited normally with this code (0..255)
  std::optional<int> signal;  // killed by this signal

  bool success() const { return code && *code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// "SIGKILL" for 9; "SIG<n>" for a number without a name.
std::string signal_name(int signo);
// "exit code: 3" or "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

// Name -> value. Variables whose name or value is not valid UTF-8 are left out of current_environment().
using Environment = std::map<std::string, std::string>;
Environment current_environment();

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
  // A path (contains '/') is used as is; a bare name is looked up in the PATH of `env` when given,
  // else in the program's own PATH.
  std::string program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
  std::optional<std::filesystem::path> cwd;
  std::optional<Environment> env;  // nullopt: the program's own environment
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The child is killed (SIGKILL) when the program ends, however it ends, even by a crash. Its own
  // children are not: the runs journal finds those at the next start.
  bool ends_with_program = true;
  // The child runs under the run guard (pelmor-run-guard beside the program, or the path in
  // PELMOR_RUN_GUARD): its whole tree, members that left its group or session included, ends within
  // a moment of the program's death by any cause. The handle's pid is the guard's, which shares the
  // command's process group, passes on the termination signals sent to it alone, kills what is left
  // of the tree when the command ends and then ends with the command's own status. Without a guard
  // program the child is started plainly (said once on standard error).
  bool guard_tree = false;
  // With guard_tree: the guard waits to start the command until start_held() is called (the child,
  // its pid and its process group exist meanwhile; the command does not), so what must be done
  // before the command runs overlaps the guard's own start. Dropping the handle first ends the guard
  // without the command ever starting. Without a guard program the spawn fails (ENOENT's text).
  bool held = false;
};

// The guard program's file name, beside the program.
inline constexpr const char* RUN_GUARD_NAME = "pelmor-run-guard";
// The guard program spawn_process uses for `guard_tree`, when there is one.
std::optional<std::string> run_guard_program();

class ChildRecord;  // the child-table entry (child_table.hpp)

// The handle of one started child. Dropping it closes the pipes still held and never signals the
// child; the reaper keeps running and the exit status stays readable by pid.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ~ChildProcess();

  std::uint32_t pid() const;
  // Its start time in clock ticks after boot, as read at its spawn (0 when it could not be read):
  // with the pid it names this child and no later process that reuses the number.
  std::uint64_t start_time() const;

  // The pipe ends of the streams started as Stdio::Pipe (empty once taken or when not piped).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Starts the command of a held start and waits until it has started: the error is the start's,
  // as spawn_process would give it (the guard then ends with 127). Nothing for any other child.
  Result<void> start_held();

  // nullopt while the child runs.
  std::optional<ExitStatus> exit_status() const;
  bool has_exited() const { return exit_status().has_value(); }
  // Waits for the end (blocks).
  ExitStatus wait() const;
  // Waits at most `timeout`; nullopt when the child still runs then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout) const;
  // Runs `fn` once on the reaper thread when the child ends (at once, on this thread, when it has).
  // The reaper outlives any application context: `fn` must hold only what it shares (no references).
  void on_exit(std::function<void(const ExitStatus&)> fn) const;

 private:
  friend Result<ChildProcess> spawn_process(const SpawnOptions&);
  ChildProcess() = default;
  std::shared_ptr<ChildRecord> m_record;
  UniqueFd m_stdin, m_stdout, m_stderr;
  UniqueFd m_hold, m_report;  // a held start's go pipe and the guard's start report
};

// Starts a child. The error is the system's description of the failure ("No such file or directory
// (os error 2)"): the program is missing or not executable, the folder is missing, no pipes or threads.
Result<ChildProcess> spawn_process(const SpawnOptions& options);

// What a finished tool printed, each stream as its bytes, and how it ended.
struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  ExitStatus status;
};

enum class CommandStream { Stdout, Stderr };

// Each line of a tool's stream as it arrives, on the thread that runs it: "\n" ends a line and is left
// off; what follows the last one is handed on at the stream's end; a line that grows past
// COMMAND_LINE_CAP without an end is handed on in parts of that size, its rest as a line of its own.
using CommandLineFn = std::function<void(CommandStream, std::string_view)>;
inline constexpr std::size_t COMMAND_LINE_CAP = std::size_t{1} << 20;

// After the tool has ended, what it left running may hold its streams open (a daemon it started, out
// of the run guard's reach): they are read this long more, then what is left of the tool's tree is
// ended and the run ends with the tool's own status.
inline constexpr std::chrono::seconds COMMAND_STREAMS_GRACE{10};

// How a helper run may be cut short, besides the program's close, and how its output is taken.
struct CommandRun {
  std::optional<std::chrono::milliseconds> timeout{};  // none: no limit
  std::stop_token cancel{};                            // a stop request ends the tool as the limit does
  // The same from a flag shared with other work (http::Request::cancel); any thread sets it.
  std::shared_ptr<const std::atomic<bool>> cancel_flag{};
  // Between the SIGTERM and the tree kill at the limit or a cancel (sudo passes the end on to the
  // script it runs as root); zero: the tree is killed at once.
  std::chrono::milliseconds end_grace{0};
  std::optional<std::string> input{};  // written to standard input, then closed; none: /dev/null
  // Set: the streams go to it line by line, in the order they arrive (standard output first on one
  // wake-up), and the output keeps no bytes of them.
  CommandLineFn on_line{};
  // Once the tool has started, with its handle, on the calling thread (a caller that keeps a list of
  // its running tools); it may end the tool.
  std::function<void(const ChildProcess&)> started{};
  std::chrono::milliseconds streams_grace{COMMAND_STREAMS_GRACE};
};

// The errors of a run cut short by a cancel and by the program's close, and at its limit.
inline constexpr std::string_view COMMAND_CANCELLED_ERROR = "Cancelled";
inline constexpr std::string_view COMMAND_CLOSING_ERROR = "The program is closing";
std::string command_timeout_error(std::chrono::milliseconds limit);  // "Timed out after {} ms"
// How long a helper is given to end when the program closes, before its tree is killed: short, so
// a quit is never held by a hung tool.
inline constexpr std::chrono::milliseconds HELPER_QUIT_GRACE{300};

// Runs a helper tool to its end, both streams drained together (poll) so a full stderr pipe cannot
// block it. Blocks, and is heard within a moment: at the limit ("Timed out after {} ms"), at a
// cancel (COMMAND_CANCELLED_ERROR) or when the program closes (COMMAND_CLOSING_ERROR, after
// HELPER_QUIT_GRACE) the tool's whole tree is ended (end_helper), also once the tool has closed
// its streams and lives on, or has ended and left them held (after `streams_grace`). After the close
// no tool is started (the same error). A start that fails answers spawn_process's error.
Result<CommandOutput> run_command(const SpawnOptions& options, const CommandRun& run);
Result<CommandOutput> run_command(const SpawnOptions& options, std::optional<std::chrono::milliseconds> timeout = {});

// The program is closing: every helper running now is ended within HELPER_QUIT_GRACE, then its
// tree, and none starts later. Set once for good; any thread. helpers_closing() tells which.
void end_helpers_for_exit();
bool helpers_closing();

// Asks the helper to end (SIGTERM to it alone), kills its whole tree once `grace` has passed (at
// once when zero), what of its group is left even when it ended in time, and reaps it.
ExitStatus end_helper(const ChildProcess& child, std::chrono::milliseconds grace);

// True while the process exists and has not ended: false for pid 0, for a child of ours that has
// ended (reaped or not), for a zombie, and for a pid with no process. Any failure to ask gives false.
bool is_process_running(std::uint32_t pid);

// Force-ends the process, its whole process group and every descendant found in /proc, re-read until
// stable so nothing escapes to init. A tree holding a run guard is frozen (SIGSTOP) and then
// SIGKILLed, the guard never frozen and killed last, so a frozen tree always has a killer; a tree
// without one is SIGKILLed round by round.
// Returns once the signals are sent; does not wait for the processes to vanish.
// Errors start with "ERROR: ": pid 0, 1, our own pid or our own process group are refused; a pid with
// no process (and none left in its group) gives `ERROR: The process "<pid>" not found.`; a process
// that could not be signalled gives one "ERROR: " line for it among "SUCCESS: " lines for the others.
// A pid of ours that has ended is never signalled itself (the number may have been reused); only its
// group, when members are left, is.
Result<void> kill_process_tree(std::uint32_t pid);

// How a child of ours ended; nullopt while it runs or for a pid we did not start.
std::optional<ExitStatus> get_process_exit(std::uint32_t pid);

// Ignores SIGPIPE for the whole program (idempotent). spawn_process calls it; start-up may call it
// earlier. Children get the default disposition back.
void ignore_sigpipe();

}  // namespace pelmor
