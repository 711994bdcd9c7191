// The start of a child: argument vector, session, streams, run guard, all from one spawn thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "base/diagnostic.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/sys_call.hpp"
#include "base/text.hpp"
#include "platform/child_start.hpp"
#include "platform/child_table.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace pelmor {

namespace {

std::string getenv_in(const std::optional<Environment>& env, const char* name) {
  if (env) {
    auto it = env->find(name);
    return it == env->end() ? std::string() : it->second;
  }
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path is used as is; a bare name is searched on PATH (the child's when given).
std::expected<std::string, int> resolve_program(const SpawnOptions& o) {
  if (o.program.empty()) return std::unexpected(ENOENT);
  if (o.program.find('/') != std::string::npos) return o.program;
  std::string path = getenv_in(o.env, "PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // an empty element would mean the current folder: never searched
    std::string candidate = dir + "/" + o.program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
  }
  return std::unexpected(err);
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the child needs, prepared before it starts: the child may only make system calls.
struct ForkPlan {
  static constexpr int NULL_DEVICE = -1;
  static constexpr int INHERIT = -2;
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {NULL_DEVICE, NULL_DEVICE, NULL_DEVICE};
  // Placed at descriptors 3, 4 and 5 (the guard's program pipe, start report and hold); -1: none.
  static constexpr int EXTRAS = 3;
  int extra[EXTRAS] = {-1, -1, -1};
  bool ends_with_program = true;
};

[[noreturn]] PELMOR_CHILD_CODE void child_fail(volatile int* report) {
  *report = errno != 0 ? errno : EIO;
  _exit(127);
}

// Runs in the child between the clone and the exec, in the parent's memory: system calls only,
// nothing that takes a lock or allocates.
[[noreturn]] PELMOR_CHILD_CODE void exec_child(const ForkPlan& plan, volatile int* report, pid_t parent) {
  // A session of its own: its own process group, no controlling terminal.
  if (::setsid() < 0) child_fail(report);
  if (plan.ends_with_program) {
    // Killed when the spawning thread (which lives as long as the program) ends, crash included.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report);
    if (::getppid() != parent) _exit(127);  // the program already ended
  }
  // Moved above every number the streams and the extras are placed at, so no placing overwrites one
  // still to be placed.
  int moved[ForkPlan::EXTRAS] = {-1, -1, -1};
  for (int i = 0; i < ForkPlan::EXTRAS; ++i) {
    if (plan.extra[i] < 0) continue;
    moved[i] = ::fcntl(plan.extra[i], F_DUPFD, 10);
    if (moved[i] < 0) child_fail(report);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = plan.stdio[target];
    if (fd == ForkPlan::INHERIT) continue;
    if (fd == ForkPlan::NULL_DEVICE) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) child_fail(report);
    }
    if (::dup2(fd, target) < 0) child_fail(report);
  }
  unsigned first_closed = 3;
  for (int i = 0; i < ForkPlan::EXTRAS; ++i) {
    if (moved[i] < 0) continue;
    if (::dup2(moved[i], 3 + i) < 0) child_fail(report);
    first_closed = static_cast<unsigned>(4 + i);
  }
  // Nothing of ours beyond the three streams (and the extras) reaches the program, whoever forgot
  // O_CLOEXEC.
  ::syscall(SYS_close_range, first_closed, ~0U, 0U);
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(report);
  // The handlers are the parent's until reset here; every signal stays blocked until then.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(report);
}

struct CloneStart {
  const ForkPlan* plan;
  volatile int* report;
  pid_t parent;
};

PELMOR_CHILD_CODE int clone_entry(void* arg) {
  const auto* start = static_cast<const CloneStart*>(arg);
  exec_child(*start->plan, start->report, start->parent);
}

// The pid, or the errno of the failed start. The child shares our memory until it has exec'd or
// ended (see child_start.hpp), which spares the window program a copy of its page tables per run.
std::expected<pid_t, int> fork_and_exec(const ForkPlan& plan) {
  volatile int child_errno = 0;
  CloneStart start{&plan, &child_errno, ::getpid()};
  const auto started = start_child_sharing_memory(&clone_entry, &start);
  if (!started) return started;
  const pid_t pid = *started;
  if (child_errno == 0) return pid;  // exec'd: started
  // The child never ran the program: reap it now, it has nothing to report.
  siginfo_t info{};
  (void)retry_on_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED); });
  return std::unexpected(child_errno);
}

// Every child is started on this one thread. A child's parent-death signal fires when the thread
// that forked it ends, not the process: a worker thread that ends would kill the runs it started.
// The thread ends (and so every child still running is killed) when the program exits.
class SpawnThread {
 public:
  SpawnThread() : m_thread([this] { loop(); }) {}
  SpawnThread(const SpawnThread&) = delete;
  SpawnThread& operator=(const SpawnThread&) = delete;
  ~SpawnThread() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

  std::expected<pid_t, int> run(const std::function<std::expected<pid_t, int>()>& fn) {
    if (std::this_thread::get_id() == m_thread.get_id()) return fn();
    std::optional<std::expected<pid_t, int>> result;
    std::unique_lock lock(m_mutex);
    if (m_stop) return std::unexpected(ESHUTDOWN);
    m_queue.push_back(Task{&fn, &result});
    m_cv.notify_all();
    m_done.wait(lock, [&] { return result.has_value(); });
    return *result;
  }

 private:
  struct Task {
    const std::function<std::expected<pid_t, int>()>* fn;
    std::optional<std::expected<pid_t, int>>* result;
  };

  void loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [&] { return m_stop || !m_queue.empty(); });
      // Queued starts are still served after the stop request: their callers wait for them.
      if (m_queue.empty()) return;
      Task t = m_queue.front();
      m_queue.pop_front();
      lock.unlock();
      std::expected<pid_t, int> r = std::unexpected(EIO);
      try {
        r = (*t.fn)();
      } catch (...) {
        r = std::unexpected(ENOMEM);
      }
      lock.lock();
      *t.result = r;
      m_done.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_cv, m_done;
  std::deque<Task> m_queue;
  bool m_stop = false;
  std::thread m_thread;  // last: started once the members it uses exist
};

SpawnThread& spawn_thread() {
  // Process-wide by nature: children get their parent-death signal from this one thread's end.
  static SpawnThread thread;
  return thread;
}

constexpr const char* RUN_GUARD_ENV = "PELMOR_RUN_GUARD";

// The read end every guard watches. The write end is never written nor closed: the program's death,
// whatever its cause, closes it and so tells every guard at once.
std::expected<int, int> program_life_fd() {
  static const std::expected<int, int> fd = []() -> std::expected<int, int> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return fds[0];
  }();
  return fd;
}

// Reads the guard's start report to its end: the errno of a command that did not start, or 0.
int read_start_report(const UniqueFd& fd) {
  unsigned char buf[sizeof(int)];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buf + got, sizeof buf - got); });
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof buf) return 0;
  int err = 0;
  std::memcpy(&err, buf, sizeof err);
  return err != 0 ? err : EIO;
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    env.emplace(std::string(name), std::string(value));
  }
  return env;
}

void ignore_sigpipe() {
  // Process-wide by nature: a signal's disposition belongs to the process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ChildProcess::~ChildProcess() = default;

std::uint32_t ChildProcess::pid() const { return m_record ? m_record->pid() : 0; }
std::uint64_t ChildProcess::start_time() const { return m_record ? m_record->start_time() : 0; }
UniqueFd ChildProcess::take_stdin() { return std::move(m_stdin); }
UniqueFd ChildProcess::take_stdout() { return std::move(m_stdout); }
UniqueFd ChildProcess::take_stderr() { return std::move(m_stderr); }

Result<void> ChildProcess::start_held() {
  if (!m_hold) return {};
  const char go = 1;
  // A guard gone already reads as a started command that ended: its reaper tells how.
  (void)retry_on_eintr([&] { return ::write(m_hold.get(), &go, 1); });
  m_hold.reset();
  const int err = read_start_report(m_report);
  m_report.reset();
  if (err) return std::unexpected(os_error_text(err));
  return {};
}

std::optional<ExitStatus> ChildProcess::exit_status() const { return m_record->status(); }
ExitStatus ChildProcess::wait() const { return m_record->wait(); }
std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) const {
  return m_record->wait_for(timeout);
}
void ChildProcess::on_exit(std::function<void(const ExitStatus&)> fn) const { m_record->on_exit(std::move(fn)); }

std::optional<std::string> run_guard_program() {
  if (const char* named = std::getenv(RUN_GUARD_ENV); named && *named) {
    if (is_executable_file(named)) return std::string(named);
    return std::nullopt;
  }
  static const std::string beside = [] {
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0) return std::string();
    exe.resize(static_cast<std::size_t>(n));
    return (std::filesystem::path(exe).parent_path() / RUN_GUARD_NAME).string();
  }();
  if (!beside.empty() && is_executable_file(beside)) return beside;
  return std::nullopt;
}

namespace {

// A NUL would silently cut an argument short in the child; a variable needs a name without '='.
bool spawn_text_is_valid(const SpawnOptions& o) {
  auto has_nul = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  if (has_nul(o.program) || (o.cwd && has_nul(o.cwd->native()))) return false;
  for (const auto& a : o.args)
    if (has_nul(a)) return false;
  if (o.env) {
    for (const auto& [k, v] : *o.env)
      if (has_nul(k) || has_nul(v) || k.empty() || k.find('=') != std::string::npos) return false;
  }
  return true;
}

// The pipes of the streams the options ask for; the errno of the pipe that could not be made.
struct ChildStreams {
  Pipe in, out, err;
};

std::expected<ChildStreams, int> make_streams(const SpawnOptions& o) {
  ChildStreams s;
  const std::pair<Stdio, Pipe*> wanted[] = {{o.stdin_mode, &s.in}, {o.stdout_mode, &s.out}, {o.stderr_mode, &s.err}};
  for (auto [mode, pipe] : wanted) {
    if (mode != Stdio::Pipe) continue;
    auto r = make_pipe();
    PELMOR_TRY_VOID(r);
    *pipe = std::move(*r);
  }
  return s;
}

// The run guard that starts the program, when the options ask for one and it is installed: its
// path, its start-report pipe, the program's life descriptor it watches and, for a held start, the
// pipe it waits on.
struct GuardLink {
  std::optional<std::string> program;
  Pipe report;
  Pipe hold;
  int life_fd = -1;
};

std::expected<GuardLink, int> prepare_guard(const SpawnOptions& o) {
  GuardLink g;
  if (!o.guard_tree) {
    if (o.held) return std::unexpected(EINVAL);
    return g;
  }
  g.program = run_guard_program();
  if (!g.program) {
    // A held start without a guard would run the program at once.
    if (o.held) return std::unexpected(ENOENT);
    // Said once per process: the missing program is a fact of the installation.
    static std::once_flag said;
    std::call_once(said,
                   [] { log_diagnostic("The run guard ({}) was not found: runs start without it", RUN_GUARD_NAME); });
    return g;
  }
  auto life = program_life_fd();
  PELMOR_TRY_VOID(life);
  g.life_fd = *life;
  auto r = make_pipe();
  PELMOR_TRY_VOID(r);
  g.report = std::move(*r);
  if (o.held) {
    auto h = make_pipe();
    PELMOR_TRY_VOID(h);
    g.hold = std::move(*h);
  }
  return g;
}

// Texts and the NULL-terminated pointer array over them that execve takes; never copied or moved,
// so the pointers stay on the texts.
class CStringList {
 public:
  explicit CStringList(std::vector<std::string> items) : m_items(std::move(items)) {
    m_pointers.reserve(m_items.size() + 1);
    for (auto& s : m_items) m_pointers.push_back(s.data());
    m_pointers.push_back(nullptr);
  }
  CStringList(const CStringList&) = delete;
  CStringList& operator=(const CStringList&) = delete;
  char** data() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_items;
  std::vector<char*> m_pointers;
};

// The argument vector: the program's own (its name as given first), behind the guard and the
// program's resolved path when a guard starts it.
CStringList exec_arguments(const SpawnOptions& o, const GuardLink& guard, const std::string& program) {
  std::vector<std::string> items;
  items.reserve(o.args.size() + 3);
  if (guard.program) {
    items.push_back(*guard.program);
    items.push_back(program);
  }
  items.push_back(o.program);
  items.insert(items.end(), o.args.begin(), o.args.end());
  return CStringList(std::move(items));
}

// "NAME=value" for each variable of the options' environment (none: ours is inherited).
std::optional<CStringList> exec_environment(const SpawnOptions& o) {
  if (!o.env) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(o.env->size());
  for (const auto& [k, v] : *o.env) items.push_back(std::string(k).append("=").append(v));
  return std::optional<CStringList>(std::in_place, std::move(items));
}

// What execve gets, held while the child starts: the texts the plan points into.
struct ExecImage {
  CStringList argv;
  std::optional<CStringList> envp;
  std::string cwd;
};

ExecImage exec_image(const SpawnOptions& o, const GuardLink& guard, const std::string& program) {
  return ExecImage{exec_arguments(o, guard, program), exec_environment(o), o.cwd ? o.cwd->string() : std::string()};
}

int stream_route(Stdio mode, const Pipe& p, bool child_reads) {
  switch (mode) {
    case Stdio::Null:
      return ForkPlan::NULL_DEVICE;
    case Stdio::Pipe:
      return child_reads ? p.read.get() : p.write.get();
    case Stdio::Inherit:
      break;
  }
  return ForkPlan::INHERIT;
}

ForkPlan fork_plan(const SpawnOptions& o, const std::string& program, const GuardLink& guard,
                   const ChildStreams& streams, ExecImage& image) {
  ForkPlan plan;
  plan.program = guard.program ? guard.program->c_str() : program.c_str();
  plan.argv = image.argv.data();
  plan.envp = image.envp ? image.envp->data() : environ;
  plan.cwd = o.cwd ? image.cwd.c_str() : nullptr;
  // A guard must outlive the program for a moment to end the tree: it watches the program's pipe
  // instead of a parent-death signal.
  plan.ends_with_program = o.ends_with_program && !guard.program;
  if (guard.program) {
    plan.extra[0] = guard.life_fd;
    plan.extra[1] = guard.report.write.get();
    if (guard.hold.read) plan.extra[2] = guard.hold.read.get();
  }
  plan.stdio[0] = stream_route(o.stdin_mode, streams.in, true);
  plan.stdio[1] = stream_route(o.stdout_mode, streams.out, false);
  plan.stdio[2] = stream_route(o.stderr_mode, streams.err, false);
  return plan;
}

// Forks and execs on the spawn thread; with a guard, waits for its report that the program started
// (a held start reads it when it is let go). The errno of a start that failed (a child that ran is
// reaped then).
std::expected<pid_t, int> start_child(const ForkPlan& plan, GuardLink& guard) {
  auto forked = spawn_thread().run([&plan] { return fork_and_exec(plan); });
  if (!forked || !guard.program) return forked;
  const pid_t pid = *forked;
  guard.report.write.reset();
  guard.hold.read.reset();
  if (guard.hold.write) return pid;
  if (const int err = read_start_report(guard.report.read)) {
    siginfo_t info{};
    (void)retry_on_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED); });
    return std::unexpected(err);
  }
  return pid;
}

}  // namespace

Result<ChildProcess> spawn_process(const SpawnOptions& o) {
  ignore_sigpipe();
  if (!spawn_text_is_valid(o))
    return std::unexpected(
        std::string("Invalid argument: a program argument or variable holds a NUL character or an invalid name"));
  auto program = resolve_program(o);
  if (!program) return std::unexpected(os_error_text(program.error()));
  auto streams = make_streams(o);
  if (!streams) return std::unexpected(os_error_text(streams.error()));
  auto guard = prepare_guard(o);
  if (!guard) return std::unexpected(os_error_text(guard.error()));

  ExecImage image = exec_image(o, *guard, *program);
  const ForkPlan plan = fork_plan(o, *program, *guard, *streams, image);
  auto record = [&]() -> Result<std::shared_ptr<ChildRecord>> {
    const StartInFlight starting;
    auto pid = start_child(plan, *guard);
    if (!pid) return std::unexpected(os_error_text(pid.error()));
    return record_child(*pid);
  }();
  PELMOR_TRY_VOID(record);

  ChildProcess child;
  child.m_record = std::move(*record);
  child.m_hold = std::move(guard->hold.write);
  if (child.m_hold) child.m_report = std::move(guard->report.read);
  child.m_stdin = std::move(streams->in.write);
  child.m_stdout = std::move(streams->out.read);
  child.m_stderr = std::move(streams->err.read);
  return child;
}

}  // namespace pelmor
