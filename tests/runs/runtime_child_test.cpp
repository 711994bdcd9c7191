/*
 * Pins down how a run's Python child is launched and logged: the environment built around the
 * runtime folder's virtual environment, the command text shown for it, the session and app log
 * files, and the choice of the uv program. Several tests steer the code through
 * TANDRELL_PROJECT_ROOT, which a scoped setter points into a temporary home and puts back
 * afterwards. That variable belongs to the whole process, so these tests must not share a process
 * with threads that read it. Two tests register a fake resolver in the app's states; the last runs
 * the default resolver against shell scripts posing as uv.
 */
#include "services/runs/runtime_child.hpp"

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "base/result.hpp"
#include "runs/process_fixtures.hpp"

namespace pelmor {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    // Copied before the change, because setenv and unsetenv may invalidate the pointer getenv
    // returned. A variable that was unset leaves m_old empty, and the destructor then unsets it
    // again.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(RuntimeChildEnvironment, SetsVenvPathAndDisplayByTheRules) {
  const fs::path rt = "/opt/p/modules/lerobot-pelmor";
  struct Case {
    Environment in;
    std::string path, display;
  } cases[] = {
      {{{"PATH", "/usr/bin:/bin"}}, rt.string() + "/.venv/bin:/usr/bin:/bin", ":0"},
      {{}, rt.string() + "/.venv/bin", ":0"},  // no trailing ":" (the current folder)
      {{{"PATH", ""}, {"DISPLAY", ""}}, rt.string() + "/.venv/bin", ":0"},
      {{{"PATH", "/bin"}, {"DISPLAY", ":1"}}, rt.string() + "/.venv/bin:/bin", ":1"},
  };
  for (const auto& c : cases) {
    Environment in = c.in;
    // An inherited VIRTUAL_ENV must be overridden, while an unrelated variable such as HF_HOME
    // must pass through untouched.
    in["VIRTUAL_ENV"] = "/somewhere/else";
    in["HF_HOME"] = "/keep";
    auto env = runs::runtime_child_environment(in, rt);
    EXPECT_EQ(env.at("PATH"), c.path);
    EXPECT_EQ(env.at("DISPLAY"), c.display);
    EXPECT_EQ(env.at("VIRTUAL_ENV"), rt.string() + "/.venv");
    EXPECT_EQ(env.at("HF_HOME"), "/keep");
    // Nothing else may be added or lost. With neither PATH nor DISPLAY given, the input holds 2
    // entries and the result 4; with both given, even empty, the size stays the same.
    EXPECT_EQ(env.size(), in.size() + (in.count("DISPLAY") ? 0 : 1) + (in.count("PATH") ? 0 : 1));
  }
}

TEST(RuntimeChild, FormatUvCommandIsDisplayOnly) {
  EXPECT_EQ(runs::format_uv_command({}), "uv");
  // Arguments are joined by single spaces without quoting, so "my robot" can't be told from two
  // arguments and the empty last one leaves only a trailing space.
  EXPECT_EQ(runs::format_uv_command({"run", "--no-sync", "tandrell-teleop", "--id=my robot", ""}),
            "uv run --no-sync tandrell-teleop --id=my robot ");
}

// Member order matters: the fixture provides the home that root lies in, and root provides the
// variable's value. Destruction runs backwards, so the variable is restored before the home goes
// away.
struct RuntimeTree {
  test::ProcessFixture f;
  fs::path root = f.home.root() / "project";
  ScopedEnv project{"TANDRELL_PROJECT_ROOT", root.string()};
  RuntimeTree() { fs::create_directories(root / "modules" / "lerobot-pelmor" / ".venv" / "bin"); }
};

TEST(RuntimeChild, SessionLogsGoUnderTheProjectRootTaggedWithTheKind) {
  RuntimeTree t;
  struct Case {
    RunKind kind;
    const char* file;
    const char* tag;
  } cases[] = {
      {RunKind::Teleop, "teleop.log", "teleop"},          {RunKind::Record, "record.log", "record"},
      {RunKind::Replay, "replay.log", "replay"},          {RunKind::Rollout, "rollout.log", "rollout"},
      {RunKind::Inference, "inference.log", "inference"}, {RunKind::KioskHost, "kiosk-torque.log", "kiosk-torque"}};
  for (const auto& c : cases) {
    auto path = runs::session_log_path(t.f.app->base_dir(), c.kind);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, t.root / "logs" / c.file);
    EXPECT_FALSE(fs::exists(*path)) << "nothing is created by the path";
    runs::append_session_log(t.f.app->base_dir(), c.kind, "hello");
    auto lines = test::read_lines(*path);
    ASSERT_EQ(lines.size(), 1u);
    // The first 24 characters are the line's prefix and are skipped, so only the tag and the
    // message are compared.
    EXPECT_EQ(lines[0].substr(24), fmt::format("[{}] hello", c.tag));
  }
}

TEST(RuntimeChild, SessionLogIsSilentWithoutAProjectRoot) {
  test::TempHome home;
  ScopedEnv project("TANDRELL_PROJECT_ROOT", (home.root() / "nowhere").string());
  const directory::BaseDir none;
  auto path = runs::session_log_path(none, RunKind::Rollout);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("Project root not found."));
  // Appending has no result to check here; the message is dropped, and the missing root must not
  // be created as a side effect.
  runs::append_session_log(none, RunKind::Rollout, "dropped");
  EXPECT_FALSE(fs::exists(home.root() / "nowhere"));
}

TEST(RuntimeChild, AppLogWritesIntoTheAppDataLogsAndRefusesPaths) {
  test::ProcessFixture f;
  ASSERT_TRUE(runs::append_app_log(*f.app, runs::ROBOT_ACTIONS_LOG, "calibration", "started"));
  auto lines = test::read_lines(f.home.app_data() / "logs" / "robot-actions.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24), "[calibration] started");
  // The log name must be a plain file name: a parent step, a subfolder, an empty name and ".." are
  // each refused.
  for (const char* bad : {"../x.log", "a/b.log", "", ".."}) {
    auto r = runs::append_app_log(*f.app, bad, "t", "m");
    EXPECT_FALSE(r) << bad;
  }
}

TEST(PythonCommandEnvironment, UsesTheResolverAndTheRuntimeFolder) {
  RuntimeTree t;
  // Unset here so that the ":0" default is what gets tested, whatever display the machine running
  // the tests has.
  ScopedEnv display("DISPLAY", std::nullopt);
  fs::path seen_data;
  ASSERT_TRUE(t.f.app->states().manage(std::make_shared<runs::UvResolverState>(
      runs::UvResolverState{[&](AppContext&, const fs::path& data) -> Result<fs::path> {
        seen_data = data;
        return fs::path("/fake/uv");
      }})));
  auto env = runs::python_command_environment(*t.f.app);
  ASSERT_TRUE(env) << env.error();
  const fs::path rt = t.root / "modules" / "lerobot-pelmor";
  EXPECT_EQ(env->program, "/fake/uv");
  EXPECT_EQ(env->working_dir, rt.string());
  EXPECT_EQ(env->env.at("VIRTUAL_ENV"), (rt / ".venv").string());
  EXPECT_TRUE(env->env.at("PATH").starts_with((rt / ".venv" / "bin").string() + ":"));
  EXPECT_EQ(env->env.at("DISPLAY"), ":0");
  EXPECT_EQ(seen_data, t.f.home.app_data());
}

// The runtime path exists but is a plain file. Getting the resolver's own message back, unchanged,
// shows that the existence check let the file through and that the resolver was asked after it.
TEST(PythonCommandEnvironment, ResolverFailureAndARuntimeThatIsAPlainFile) {
  test::ProcessFixture f;
  const fs::path root = f.home.root() / "project";
  fs::create_directories(root / "modules");
  { std::ofstream(root / "modules" / "lerobot-pelmor") << "not a folder"; }
  ScopedEnv project("TANDRELL_PROJECT_ROOT", root.string());
  ASSERT_TRUE(f.app->states().manage(std::make_shared<runs::UvResolverState>(
      runs::UvResolverState{[](AppContext&, const fs::path&) -> Result<fs::path> {
        return std::unexpected(std::string("Existing uv binary is not usable: /x/uv"));
      }})));
  auto env = runs::python_command_environment(*f.app);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error(), "Existing uv binary is not usable: /x/uv") << "a plain file passes the existence test";
}

TEST(DefaultUvResolver, ChecksTheLocalCopyWithVersion) {
  test::ProcessFixture f;
  const fs::path data = f.home.app_data();
  test::write_script(data / "bin" / "uv", "[ \"$1\" = --version ] && echo 'uv 0.0.0-fake' && exit 0\nexit 2\n");
  auto ok = runs::default_uv_resolver(*f.app, data);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, data / "bin" / "uv");
  // The same path has just passed, so this also shows that an earlier pass is not reused once the
  // file's content has changed.
  test::write_script(data / "bin" / "uv", "exit 1\n");
  auto bad = runs::default_uv_resolver(*f.app, data);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Existing uv binary is not usable: " + (data / "bin" / "uv").string());
  // A uv that hangs on "--version" is not usable either, and the probe does not wait on it for long.
  test::write_script(data / "bin" / "uv", "exec sleep 300\n");
  // Run on another thread so the test can put a limit on it. The fake sleeps for 300 seconds, so
  // an answer within 30 means the probe gave up by itself.
  auto hung = std::async(std::launch::async, [&] { return runs::default_uv_resolver(*f.app, data); });
  ASSERT_EQ(hung.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the probe waited on a hung uv";
  EXPECT_EQ(hung.get().error(), "Existing uv binary is not usable: " + (data / "bin" / "uv").string());
}

}  // namespace
}  // namespace pelmor
