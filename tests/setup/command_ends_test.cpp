// How a tool's run ends, the same for both runners of outside tools: the platform's run_command and
// setup's run_reported_command (run_command with its lines). Each end of the table (the limit, a
// cancel, the program's close, a tool that ended and left its streams held) ends the tool's whole
// tree, tells the end in the runner's own words, and never holds the run for long.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "platform/process.hpp"
#include "platform/process_test_util.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/proc_alive.hpp"
#include "support/temp_home.hpp"

namespace pelmor::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one run of a tool gave: its error (empty once it succeeded) and the lines it was told.
struct EndSeen {
  std::string error;
  std::vector<std::string> lines;
};

// One runner under test: it runs `tool` with a limit, a way to cancel it once started, and says how
// the run ended.
class EndsRunner {
 public:
  virtual ~EndsRunner() = default;
  virtual EndSeen run(const fs::path& tool, std::chrono::milliseconds limit) = 0;
  virtual void cancel() = 0;
};

class PlatformRunner final : public EndsRunner {
 public:
  EndSeen run(const fs::path& tool, std::chrono::milliseconds limit) override {
    SpawnOptions o;
    o.program = tool.string();
    EndSeen seen;
    std::mutex mutex;
    // Unguarded, so a process the tool leaves behind really holds its streams; a short grace keeps
    // the test quick.
    auto r = run_command(o, CommandRun{.timeout = limit,
                                       .cancel = m_stop.get_token(),
                                       .on_line =
                                           [&](CommandStream, std::string_view line) {
                                             std::lock_guard lock(mutex);
                                             seen.lines.emplace_back(line);
                                           },
                                       .streams_grace = 1s});
    if (!r) {
      seen.error = r.error();
    } else if (!r->status.success()) {
      seen.error = exit_status_text(r->status);
    }
    return seen;
  }
  void cancel() override { m_stop.request_stop(); }

 private:
  std::stop_source m_stop;
};

class SetupRunner final : public EndsRunner {
 public:
  EndSeen run(const fs::path& tool, std::chrono::milliseconds limit) override {
    SpawnOptions o;
    o.program = tool.string();
    EndSeen seen;
    std::mutex mutex;
    auto r = run_reported_command(
        m_tools, o, "tool",
        [&](std::string line) {
          std::lock_guard lock(mutex);
          seen.lines.push_back(std::move(line));
        },
        "Failed to run", limit, m_tools.cancel_flag());
    if (!r) seen.error = r.error();
    return seen;
  }
  void cancel() override { m_tools.request_cancel(); }

 private:
  SetupTools m_tools;
};

struct RunnerKind {
  const char* name;
  std::function<std::unique_ptr<EndsRunner>()> make;
};

void PrintTo(const RunnerKind& kind, std::ostream* os) { *os << kind.name; }

enum class EndCause { Limit, Cancel, Close, None };

// One end: what the tool does, what ends it, and what each runner says of it (empty: success). The
// tool always writes "started" once its helper runs and that helper's pid to the "helper" file.
struct EndCase {
  const char* what;
  std::string body;
  EndCause cause;
  std::chrono::milliseconds limit;
  std::string platform_says, setup_says;
};

std::string said(const RunnerKind& kind, const EndCase& c) {
  return std::string(kind.name) == "platform" ? c.platform_says : c.setup_says;
}

class CommandEnds : public ::testing::TestWithParam<RunnerKind> {
 protected:
  // Runs the case to its end; the empty text when it ended as told, else what went wrong.
  std::string run_case(const EndCase& c) {
    const fs::path helper = home.root() / "helper", started = home.root() / "started";
    fs::remove(helper);
    fs::remove(started);
    const auto tool =
        test::write_script(home.root() / "tool.sh", "sleep 300 &\necho $! > '" + helper.string() + "'\ntouch '" +
                                                        started.string() + "'\n" + "echo started\n" + c.body);
    auto runner = GetParam().make();
    auto ran = std::async(std::launch::async, [&] { return runner->run(tool, c.limit); });
    if (c.cause == EndCause::Cancel || c.cause == EndCause::Close) {
      if (!test::eventually([&] { return fs::exists(started); }, 30s)) return "the tool never started";
      if (c.cause == EndCause::Cancel) runner->cancel();
      if (c.cause == EndCause::Close) end_helpers_for_exit();
    }
    // Far short of the 300 s the tool would take, and of every limit but the one that ends it.
    if (ran.wait_for(60s) != std::future_status::ready) return "the run was not ended";
    const EndSeen seen = ran.get();
    std::string wrong;
    if (seen.error != said(GetParam(), c)) wrong += "ended with \"" + seen.error + "\"; ";
    if (seen.lines.empty() || std::find(seen.lines.begin(), seen.lines.end(), "started") == seen.lines.end())
      wrong += "the tool's line was not told; ";
    const std::string pid = test::read_file(helper);
    if (pid.empty()) {
      wrong += "no helper pid; ";
    } else if (!test::eventually([&] { return !test::pid_alive(std::stol(pid)); }, 10s)) {
      wrong += "the tool's helper outlived the run; ";
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    }
    return wrong;
  }
  test::TempHome home;
};

// The limit leaves the tool time to start its helper on a busy machine. The program's close is set
// once for good: its row runs in a child process of its own, which re-runs this test up to that row;
// it comes first so no other row runs twice.
const EndCase ENDS[] = {
    {"the program closes", "trap '' TERM\nsleep 300\n", EndCause::Close, 120s, std::string(COMMAND_CLOSING_ERROR),
     "tool was cancelled: the program is closing"},
    {"the limit", "trap '' TERM\nsleep 300\n", EndCause::Limit, 3s, "Timed out after 3000 ms",
     "Failed while waiting for tool: timed out after 3 s"},
    {"a cancel", "trap '' TERM\nsleep 300\n", EndCause::Cancel, 120s, std::string(COMMAND_CANCELLED_ERROR),
     "Failed while waiting for tool: cancelled"},
    {"ended, streams held by its helper", "exit 0\n", EndCause::None, 120s, "", ""},
    {"ended with a failure, streams held", "echo 'no space left' >&2\nexit 3\n", EndCause::None, 120s, "exit code: 3",
     "tool failed: started\nno space left"},
};

TEST_P(CommandEnds, EveryEndEndsTheToolsTreeAndIsToldInTheRunnersWords) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : ENDS) {
    SCOPED_TRACE(c.what);
    if (c.cause != EndCause::Close) {
      EXPECT_EQ(run_case(c), "");
      continue;
    }
    EXPECT_EXIT(
        {
          const std::string wrong = run_case(c);
          std::fprintf(stderr, "%s\n", wrong.c_str());
          std::_Exit(wrong.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(BothRunners, CommandEnds,
                         ::testing::Values(RunnerKind{"platform", [] { return std::make_unique<PlatformRunner>(); }},
                                           RunnerKind{"setup", [] { return std::make_unique<SetupRunner>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmor::setup
