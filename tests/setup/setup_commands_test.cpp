// The setup commands through pelmor-dispatch against a loopback release server, a fabricated
// runtime archive and a fake uv.
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "setup/release_fakes.hpp"
#include "support/dispatch_harness.hpp"
#include "support/network_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one request line for the dispatcher. dump() without an indent puts the whole object on
// one line and escapes line breaks inside strings, so one request can't split into two. call(1,
// "setup_check") gives {"args":{},"cmd":"setup_check","id":1}; the "async" key appears only when
// it is asked for.
std::string call(int id, const std::string& cmd, const json& args = json::object(), bool async = false) {
  json j = {{"id", id}, {"cmd", cmd}, {"args", args}};
  if (async) j["async"] = true;
  return j.dump();
}

// Reads a whole file byte for byte. A file that can't be opened gives an empty string instead of a
// failure, so comparing the result with expected content also catches a missing file. Where
// absence must be told apart from emptiness, test fs::exists first.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Cuts each event down to [step, status, message] so a run can be compared as one list; other
// fields are dropped. The events are const, and nlohmann's const operator[] doesn't allow for a
// missing key, so every event passed in must carry all three. A message may be null, which is kept
// and compared as null.
std::vector<std::vector<json>> progress_steps(const std::vector<json>& events) {
  std::vector<std::vector<json>> out;
  for (const auto& e : events) out.push_back({e["step"], e["status"], e["message"]});
  return out;
}

// Polls desktop_setup_progress until the operation has ended (with a deadline).
json finished_progress(DispatchSession& s, int& id) {
  json p;
  // The result of the wait is ignored on purpose of the return value: after 90 seconds the last
  // record read is returned as it is, and the caller's own expectations on status and percent then
  // fail with that record. The id is taken by reference, so each poll uses a new number and the
  // caller goes on counting from there.
  eventually(
      [&] {
        p = s.call(++id, "desktop_setup_progress", json::object())["ok"];
        // The type is tested first because an answer without an "ok" object leaves p as something
        // other than a record, and looking up a key in a JSON string or number throws.
        return p.is_object() && p["running"] == false;
      },
      std::chrono::seconds(90));
  return p;
}

// Fixture for the whole install cycle. Each test gets its own home and release server, and every
// run() works on that same home, so what one run leaves on disk is what the next one finds. That
// is how the tests show that state outlives the process.
class SetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Publishing puts up the archive, its checksum file, a damaged copy under /bad/, the tags
    // listing and the manifest. The addresses used below are only valid because the server's
    // constructor has already bound its port.
    server.publish("0.1.20", archive);
    write_fake_uv(home.app_data() / "bin" / "uv");
    opts.timeout = std::chrono::seconds(120);
    // These entries send every lookup to the temporary home and the loopback server. The archive
    // address is fixed to 0.1.20 here, so a test that wants the newest published release must take
    // TANDRELL_LEROBOT_ZIP_URL out again. NO_PROXY keeps the loopback requests direct.
    opts.env = {{"HOME", home.home().string()},
                {"XDG_DATA_HOME", home.data_home().string()},
                {"FAKE_UV_LOG", (home.root() / "uv.log").string()},
                {"TANDRELL_LEROBOT_ZIP_URL", server.url("/rel/lerobot-pelmor_pelmor-0.1.20.zip")},
                {"TANDRELL_LEROBOT_TAGS_URL", server.url("/tags")},
                {"TANDRELL_UPDATER_URL", server.url("/latest.json")},
                {"NO_PROXY", "127.0.0.1,localhost"},
                {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
    // Values inherited from the shell that runs the tests would change the outcome: a checksum
    // switch changes the verify events, a proxy changes the route. Some cases set the checksum
    // names again through opts.env and count on that taking effect despite this list.
    opts.unset_env = {"TANDRELL_ENFORCE_LEROBOT_CHECKSUM",
                      "TANDRELL_LEROBOT_ZIP_SHA256",
                      "TANDRELL_LEROBOT_ZIP_SHA256_URL",
                      "TANDRELL_PROJECT_ROOT",
                      "TANDRELL_APP_MODE",
                      "http_proxy",
                      "https_proxy",
                      "HTTP_PROXY",
                      "HTTPS_PROXY",
                      "all_proxy",
                      "ALL_PROXY"};
    // The desktop update check follows the environment settings; point them at the fake too.
    write_file_or_throw(
        home.home() / ".cache/huggingface/lerobot/settings/desktop_environment.json",
        json{{"environment", "local"}, {"custom_updater_manifest_url", server.url("/latest.json")}}.dump());
  }

  HarnessResult run(const std::vector<std::string>& lines) { return run_dispatch(lines, opts); }
  // Brings the home to the installed state in a run of its own, so its events don't mix with those
  // of the run under test. A failed ASSERT in here only returns from this helper; the calling test
  // carries on after it.
  void install() {
    auto r = run({call(1, "setup_run", {{"force", false}})});
    ASSERT_EQ(r.answer(1), (json{{"id", 1}, {"ok", nullptr}})) << r.stderr_text;
  }
  // The path callers use for the runtime. After a real install it is a symbolic link to a release
  // folder, so reading through it shows the current release, while fs::canonical gives the folder
  // behind it. Some tests build a plain folder here by hand instead.
  fs::path runtime() const { return home.app_data() / "modules" / "lerobot-pelmor"; }

  TempHome home;
  ReleaseServer server;
  // The default marker of runtime_archive is "0.1.20", the version SetUp publishes, so RELEASE
  // inside the archive agrees with the tag. The same bytes serve for the expected digest in the
  // checksum cases.
  std::string archive = runtime_archive();
  HarnessOptions opts;
};

// The first run sends the check before and after the install in one session, which shows that the
// answer follows the disk and isn't remembered from the first call. The second run then starts
// from the installed home in a new session.
TEST_F(SetupCommands, FreshInstallEndToEndWithTheExactEvents) {
  auto r =
      run({call(1, "setup_check"), call(2, "setup_run"), call(3, "setup_check"), call(4, "get_lerobot_pelmor_dir")});
  EXPECT_EQ(r.answer(1)["ok"], (json{{"installed", false},
                                     {"missing", {"modules/lerobot-pelmor", "lerobot-pelmor/.venv", "setup marker"}}}))
      << r.stderr_text;
  EXPECT_EQ(r.answer(2), (json{{"id", 2}, {"ok", nullptr}})) << r.stderr_text;
  const json N = nullptr;
  // The whole sequence is compared, so an additional, missing or reordered event fails the test. N
  // stands for a null message, which is different from an empty string.
  const std::vector<std::vector<json>> want = {
      {"download", "started", "Downloading lerobot-pelmor"},
      {"download", "success", N},
      // The checksum file beside the archive is fetched by default.
      {"verify", "started", "Verifying lerobot-pelmor archive integrity"},
      {"verify", "success", N},
      {"extract", "started", "Extracting lerobot-pelmor"},
      {"extract", "success", N},
      {"uv", "started", "Installing uv runtime"},
      {"uv", "success", N},
      {"venv", "started", "Creating virtual environment"},
      {"venv", "success", N},
      {"deps", "started", "Installing Tandrell desktop runtime"},
      {"deps", "success", N},
      {"post-install", "success", N},
      {"protobuf", "success", "Using protobuf bindings bundled with lerobot-robot-tandrell"},
      {"complete", "success", "Setup complete"},
  };
  EXPECT_EQ(progress_steps(r.events("setup:progress")), want);
  EXPECT_EQ(r.answer(3)["ok"], (json{{"installed", true}, {"missing", json::array()}}));
  EXPECT_EQ(r.answer(4)["ok"], runtime().string());
  EXPECT_EQ(slurp(runtime() / "RELEASE"), "0.1.20");
  EXPECT_EQ(slurp(home.app_data() / "setup" / "lerobot_pelmor_installed"), "ok");
  // Compared as exact text, so indentation and key order count too. Both fields hold the tag here.
  // The update check further down reports currentTag as pelmor/0.1.20 but currentCommit as null,
  // so a tag stored in the commit field must not come out as a commit.
  EXPECT_EQ(slurp(home.app_data() / "setup" / "lerobot_pelmor_commit.json"),
            "{\n  \"commit\": \"pelmor/0.1.20\",\n  \"tag\": \"pelmor/0.1.20\"\n}");
  const std::string uv_log = slurp(home.root() / "uv.log");
  EXPECT_NE(uv_log.find("venv --clear --python 3.12"), std::string::npos);
  // The runtime was built in the release folder the runtime folder now leads to.
  ASSERT_TRUE(fs::is_symlink(runtime()));
  // The link is resolved because uv must have been given the release folder's real path. The
  // scripts in a virtual environment name the absolute path they were built at, so an environment
  // built elsewhere and then moved would not run.
  const fs::path release = fs::canonical(runtime());
  EXPECT_NE(uv_log.find("pip install --python " + (release / ".venv/bin/python").string() +
                        " --only-binary numpy -e .[tandrell-desktop]"),
            std::string::npos)
      << uv_log;
  // Nothing of the staging is left beside the runtime.
  for (const auto& e : fs::directory_iterator(home.app_data() / "modules")) {
    // Only two entries may remain: the link and the release folder it leads to. A leftover staging
    // folder would show up as a third.
    EXPECT_TRUE(e.path().filename() == "lerobot-pelmor" || e.path() == release) << e.path();
  }

  // Installed and not forced: one event, nothing changes; then the update check and extras.
  auto again = run({call(1, "setup_run", {{"force", nullptr}}), call(2, "check_lerobot_update"),
                    call(3, "setup_desktop_extras_check"), call(4, "setup_desktop_extras_run"),
                    call(5, "setup_desktop_extras_check"), call(6, "desktop_update_check")});
  EXPECT_EQ(progress_steps(again.events("setup:progress")),
            (std::vector<std::vector<json>>{{"complete", "success", "Setup already complete"}}));
  // The listing has kiosk/9.9.9 first, pelmor/0.1.20 next and pelmor/0.1.2 last. The answer must
  // be 0.1.20, so tags with another prefix don't count even when their number is higher. The
  // listing's commit ABCDEF1234 comes back in lower case.
  EXPECT_EQ(again.answer(2)["ok"], (json{{"state", "up_to_date"},
                                         {"upToDate", true},
                                         {"currentCommit", nullptr},
                                         {"latestCommit", "abcdef1234"},
                                         {"currentTag", "pelmor/0.1.20"},
                                         {"latestTag", "pelmor/0.1.20"},
                                         {"message", "Your lerobot-pelmor runtime is on the latest released tag."},
                                         {"installTag", "pelmor/0.1.20"}}))
      << again.stderr_text;
  EXPECT_EQ(again.answer(3)["ok"],
            (json{{"installed", false}, {"missing", {"desktop extras marker", "xvla bindings"}}}));
  EXPECT_EQ(again.answer(4)["ok"], nullptr) << again.answer(4);
  auto extras = progress_steps(again.events("setup:desktop-extras-progress"));
  ASSERT_FALSE(extras.empty());
  EXPECT_EQ(extras.back(), (std::vector<json>{"complete", "success", "Desktop AI modules installed"}));
  // The fake interpreter can import transformers only after the reinstall, so the first import in
  // this run has to fail and the repair path is taken. The event names the interpreter through the
  // runtime link, not through the resolved release folder.
  EXPECT_NE(std::find(extras.begin(), extras.end(),
                      std::vector<json>{"xvla", "started",
                                        "Transformers import failed; repairing the XVLA dependency. Python import "
                                        "`transformers` failed using " +
                                            (runtime() / ".venv/bin/python").string() +
                                            " with status exit code: 1.\nstderr: ModuleNotFoundError: No module named "
                                            "'transformers'"}),
            extras.end());
  EXPECT_EQ(again.answer(5)["ok"], (json{{"installed", true}, {"missing", json::array()}}));
  // The manifest offers 0.2.0 against the running 0.1.4, so an update is available. Its notes are
  // stored as " New things " with outer spaces and are expected trimmed; force is passed on from
  // the manifest.
  EXPECT_EQ(again.answer(6)["ok"], (json{{"updateAvailable", true},
                                         {"currentVersion", "0.1.4"},
                                         {"targetVersion", "0.2.0"},
                                         {"releaseNotes", "New things"},
                                         {"parityPassed", true},
                                         {"force", true},
                                         {"error", nullptr}}));
}

// The check runs the interpreter only when the setup marker is there: before set-up the answer is
// "not installed" whatever the interpreter says, and pages ask it again and again. The interpreter
// counts its runs in a file; each case asks the check three times.
TEST_F(SetupCommands, TheCheckRunsTheInterpreterOnlyForAMarkedRuntime) {
  // None writes no file, so the runtime folder itself is missing too. NotExecutable writes a
  // working script without the execute permission, which can be noticed without starting it.
  enum class Interpreter { None, Works, Fails, NotExecutable };
  // An empty missing list also means the expected answer is installed. runs is the total over
  // three checks, so 3 means one start for each check with no result kept between them, and 0
  // means the script was never started.
  struct Case {
    const char* name;
    bool marker;
    Interpreter interpreter;
    std::vector<std::string> missing;
    int runs;
  };
  // The third and last cases use the same failing interpreter and differ in the marker. Without it
  // only the marker is reported and nothing runs; with it the interpreter runs, fails, and .venv
  // is reported. The file that can't be executed is reported even without a marker, still with 0
  // runs.
  const std::vector<Case> cases = {
      {"a fresh home", false, Interpreter::None, {"modules/lerobot-pelmor", "lerobot-pelmor/.venv", "setup marker"}, 0},
      {"a set-up that never finished", false, Interpreter::Works, {"setup marker"}, 0},
      {"an unfinished set-up with a broken interpreter", false, Interpreter::Fails, {"setup marker"}, 0},
      {"an interpreter that cannot be run",
       false,
       Interpreter::NotExecutable,
       {"lerobot-pelmor/.venv", "setup marker"},
       0},
      {"an installed runtime", true, Interpreter::Works, {}, 3},
      {"an installed runtime whose interpreter fails", true, Interpreter::Fails, {"lerobot-pelmor/.venv"}, 3},
  };
  const fs::path runs = home.root() / "interpreter-runs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so the runtime, the marker and the run counter are all cleared. A
    // counter left from an earlier case would add its lines to this one.
    fs::remove_all(home.app_data() / "modules");
    fs::remove_all(home.app_data() / "setup");
    fs::remove(runs);
    if (c.marker) write_file_or_throw(home.app_data() / "setup" / "lerobot_pelmor_installed", "ok");
    if (c.interpreter != Interpreter::None) {
      const fs::path python = runtime() / ".venv" / "bin" / "python";
      const char* end = c.interpreter == Interpreter::Fails ? "exit 1" : "echo 'Python 3.12.3'";
      // The script writes its line before the chosen ending, so a run that exits with 1 is counted
      // as well. Each start appends exactly one line as long as the arguments hold no line break.
      write_file_or_throw(python, "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\n" + end + "\n");
      fs::permissions(python, c.interpreter == Interpreter::NotExecutable
                                  ? fs::perms::owner_read | fs::perms::owner_write
                                  : fs::perms::owner_all);
    }
    auto r = run({call(1, "setup_check"), call(2, "setup_check"), call(3, "setup_check")});
    for (int id = 1; id <= 3; ++id)
      EXPECT_EQ(r.answer(id)["ok"], (json{{"installed", c.missing.empty()}, {"missing", c.missing}})) << r.stderr_text;
    // No counter file means that the interpreter never started, which counts as 0 lines.
    const std::string said = fs::exists(runs) ? slurp(runs) : "";
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), c.runs) << said;
  }
}

// A runtime set up and then taken away (its folder, or the release folder it leads to) is not
// installed any more: the check says which part is gone, while the setup marker stays.
TEST_F(SetupCommands, TheCheckNoticesARuntimeFolderThatIsGone) {
  for (const bool release_only : {false, true}) {
    SCOPED_TRACE(release_only ? "the release folder the link leads to" : "the runtime folder");
    install();
    auto before = run({call(1, "setup_check")});
    ASSERT_EQ(before.answer(1)["ok"]["installed"], true) << before.stderr_text;
    if (release_only) {
      ASSERT_TRUE(fs::is_symlink(runtime()));
      // The release folder goes and the link stays behind, leading nowhere. A check that looked
      // only at the link's own entry would still find something at the runtime path.
      fs::remove_all(fs::canonical(runtime()));
    } else {
      // remove_all doesn't follow a symbolic link, so after an install this takes away the link
      // only and the release folder stays in modules. The check must report the runtime as gone
      // all the same.
      fs::remove_all(runtime());
    }
    auto after = run({call(1, "setup_check")});
    EXPECT_EQ(after.answer(1)["ok"],
              (json{{"installed", false}, {"missing", {"modules/lerobot-pelmor", "lerobot-pelmor/.venv"}}}))
        << after.stderr_text;
    // The marker and whatever is left in modules are cleared so that the next round installs from
    // nothing. Otherwise install() would meet a marker for a runtime that is no longer there.
    fs::remove_all(home.app_data() / "modules");
    fs::remove_all(home.app_data() / "setup");
  }
}

TEST_F(SetupCommands, DigestMismatchAndBrokenDownloadsLeaveNoRuntimeBehind) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string error_start;
  };
  const std::string name = "lerobot-pelmor_pelmor-0.1.20.zip";
  // The /bad/ copy has its last 30 bytes replaced and keeps its length, so only the digest tells
  // it apart. " Yes " shows that the switch ignores case and outer spaces. With the switch on, a
  // missing checksum file is an error; the address asked for is the archive's with ".sha256"
  // added. An address of spaces only counts as not set.
  const std::vector<Case> cases = {
      {"wrong digest",
       {{"TANDRELL_ENFORCE_LEROBOT_CHECKSUM", " Yes "},
        {"TANDRELL_LEROBOT_ZIP_URL", server.url("/bad/" + name)},
        {"TANDRELL_LEROBOT_ZIP_SHA256_URL", server.url("/rel/" + name + ".sha256")}},
       "Checksum verification failed for " + (home.app_data() / "setup" / "lerobot-pelmor.zip").string() +
           ": expected " + sha256_hex(archive)},
      {"digest setting without the switch is still checked",
       {{"TANDRELL_LEROBOT_ZIP_URL", server.url("/bad/" + name)}, {"TANDRELL_LEROBOT_ZIP_SHA256", sha256_hex(archive)}},
       "Checksum verification failed for "},
      {"no checksum file beside a custom address",
       {{"TANDRELL_ENFORCE_LEROBOT_CHECKSUM", "1"}, {"TANDRELL_LEROBOT_ZIP_URL", server.url("/bad/" + name)}},
       "Checksum download failed (404 Not Found): " + server.url("/bad/" + name) + ".sha256. Set"},
      {"truncated transfer",
       {{"TANDRELL_LEROBOT_ZIP_URL", server.url("/trunc/" + name)}},
       "Failed to download " + server.url("/trunc/" + name) + ": the server closed the connection after "},
      {"missing archive",
       {{"TANDRELL_LEROBOT_ZIP_URL", server.url("/none/" + name)}},
       "Download failed (404 Not Found): " + server.url("/none/" + name)},
      {"blank address",
       {{"TANDRELL_LEROBOT_ZIP_URL", "   "}},
       "TANDRELL_LEROBOT_ZIP_URL is not set. Provide a zip URL for lerobot-pelmor."},
  };
  for (const auto& c : cases) {
    // Each case changes a copy of the options, so its settings don't reach the next case. The home
    // is shared, though, and each failure has to leave it clean enough for the following one.
    auto o = opts;
    for (const auto& [k, v] : c.env) o.env[k] = v;
    auto r = run_dispatch({call(1, "setup_run"), call(2, "setup_check")}, o);
    ASSERT_TRUE(r.answer(1).contains("err")) << c.what << r.answer(1);
    const std::string err = r.answer(1)["err"];
    EXPECT_TRUE(err.starts_with(c.error_start)) << c.what << ": " << err;
    auto ev = r.events("setup:progress");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["status"], "error") << c.what;
    EXPECT_FALSE(fs::exists(runtime())) << c.what;
    EXPECT_EQ(r.answer(2)["ok"]["installed"], false);
    // The modules folder may or may not have been created, depending on how far the install got.
    // If it is there, it must hold nothing, including staging folders with other names than the
    // runtime's.
    if (fs::exists(home.app_data() / "modules")) {
      EXPECT_TRUE(fs::is_empty(home.app_data() / "modules")) << c.what;
    }
    // The error must reach the log file too. Its first 20 characters after the prefix are enough
    // to recognise it without depending on how the rest is written.
    EXPECT_NE(slurp(home.app_data() / "logs" / "setup.log").find("[setup] " + err.substr(0, 20)), std::string::npos);
    // An archive that failed its check is not kept in the setup folder.
    if (err.starts_with("Checksum verification failed")) {
      EXPECT_FALSE(fs::exists(home.app_data() / "setup" / "lerobot-pelmor.zip")) << c.what;
    }
  }
}

// Each operation's progress events, whole and in order: repairs, a reset, a resumed install, failures
// at each stage and the desktop extras.
TEST_F(SetupCommands, EveryOperationGivesItsEventsInOrder) {
  const json N = nullptr;
  const std::string extras_event = "setup:desktop-extras-progress";
  // A sound ZIP without the lerobot-pelmor folder, so download and extraction succeed and the
  // search for the folder fails afterwards. No checksum file is put beside it; since the switch is
  // off in that case, verification is reported as skipped instead of failing.
  server.put("/h/lerobot-pelmor_pelmor-0.1.20.zip", build_zip({{"other/RELEASE", "x", 0}}));
  // before prepares the home and the server ahead of the measured command; nullptr means starting
  // with nothing installed. event picks the stream to compare, because the extras report under
  // another name than the setup.
  struct Case {
    std::string what;
    std::function<void()> before;
    std::map<std::string, std::string> env;  // an empty value unsets the variable
    std::string command;
    json args;
    std::string event;
    std::vector<std::vector<json>> want;
  };
  const auto installed = [&] { install(); };
  const std::vector<Case> cases = {
      {"a repair",
       installed,
       {},
       "setup_run",
       {{"force", true}},
       "setup:progress",
       {{"download", "success", "lerobot-pelmor already present"},
        {"extract", "success", "lerobot-pelmor already extracted"},
        {"uv", "started", "Preparing uv runtime"},
        {"uv", "success", N},
        {"venv", "started", "Repairing virtual environment"},
        {"venv", "success", N},
        {"deps", "started", "Refreshing Tandrell desktop runtime"},
        {"deps", "success", N},
        {"post-install", "success", N},
        {"protobuf", "success", "Using protobuf bindings bundled with lerobot-robot-tandrell"},
        {"complete", "success", "Setup complete"}}},
      {"a reset to the newest release",
       [&] {
         install();
         // Published after the install, so 0.1.20 is on disk while the listing already names
         // 0.1.21. The case also unsets the fixed archive address, since the reset would otherwise
         // be pointed at the 0.1.20 file.
         server.publish("0.1.21", runtime_archive("0.1.21"));
       },
       {{"TANDRELL_LEROBOT_ZIP_URL", ""}},
       "setup_reset",
       json::object(),
       "setup:progress",
       {{"reset", "started", "Installing newest lerobot-pelmor runtime tag pelmor/0.1.21"},
        {"reset", "success", "Reset complete. Reinstalling modules."},
        {"download", "started", "Downloading lerobot-pelmor"},
        {"download", "success", N},
        {"verify", "started", "Verifying lerobot-pelmor archive integrity"},
        {"verify", "success", N},
        {"extract", "started", "Extracting lerobot-pelmor"},
        {"extract", "success", N},
        {"uv", "started", "Installing uv runtime"},
        {"uv", "success", N},
        {"venv", "started", "Creating virtual environment"},
        {"venv", "success", N},
        {"deps", "started", "Installing Tandrell desktop runtime"},
        {"deps", "success", N},
        {"post-install", "success", N},
        {"protobuf", "success", "Using protobuf bindings bundled with lerobot-robot-tandrell"},
        {"complete", "success", "Setup complete"}}},
      {"an install resumed in place",
       [&] {
         install();
         // Only the marker goes; the unpacked runtime stays. The install therefore skips download
         // and extraction, yet words its later steps as a first install ("Creating"), not as the
         // forced repair does ("Repairing").
         fs::remove(home.app_data() / "setup" / "lerobot_pelmor_installed");
       },
       {},
       "setup_run",
       json::object(),
       "setup:progress",
       {{"download", "success", "lerobot-pelmor already present"},
        {"extract", "success", "lerobot-pelmor already extracted"},
        {"uv", "started", "Installing uv runtime"},
        {"uv", "success", N},
        {"venv", "started", "Creating virtual environment"},
        {"venv", "success", N},
        {"deps", "started", "Installing Tandrell desktop runtime"},
        {"deps", "success", N},
        {"post-install", "success", N},
        {"protobuf", "success", "Using protobuf bindings bundled with lerobot-robot-tandrell"},
        {"complete", "success", "Setup complete"}}},
      {"a download that fails",
       nullptr,
       {{"TANDRELL_LEROBOT_ZIP_URL", server.url("/none/a.zip")}},
       "setup_run",
       json::object(),
       "setup:progress",
       {{"download", "started", "Downloading lerobot-pelmor"},
        {"download", "error", "Download failed (404 Not Found): " + server.url("/none/a.zip")}}},
      {"an archive without the runtime",
       nullptr,
       {{"TANDRELL_LEROBOT_ZIP_URL", server.url("/h/lerobot-pelmor_pelmor-0.1.20.zip")}},
       "setup_run",
       json::object(),
       "setup:progress",
       {{"download", "started", "Downloading lerobot-pelmor"},
        {"download", "success", N},
        {"verify", "success", "Checksum verification skipped (TANDRELL_ENFORCE_LEROBOT_CHECKSUM is disabled)"},
        {"extract", "started", "Extracting lerobot-pelmor"},
        {"extract", "success", N},
        {"extract", "error", "lerobot-pelmor folder not found after extract"}}},
      {"a repair whose packages fail",
       installed,
       {{"FAKE_PIP_EXIT", "3"}},
       "setup_run",
       {{"force", true}},
       "setup:progress",
       {{"download", "success", "lerobot-pelmor already present"},
        {"extract", "success", "lerobot-pelmor already extracted"},
        {"uv", "started", "Preparing uv runtime"},
        {"uv", "success", N},
        {"venv", "started", "Repairing virtual environment"},
        {"venv", "success", N},
        {"deps", "started", "Refreshing Tandrell desktop runtime"},
        {"deps", "error",
         "Failed to install lerobot-pelmor package `tandrell-desktop': uv pip install tandrell-desktop failed: "
         "Resolved 12 packages\nInstalled 12 packages\nerror: build failed"}}},
      {"the desktop extras",
       installed,
       {},
       "setup_desktop_extras_run",
       json::object(),
       extras_event,
       {{"uv", "started", "Preparing uv runtime"},
        {"uv", "success", N},
        {"venv", "success", "Using existing virtual environment"},
        {"deps", "started", "Installing Tandrell desktop AI modules"},
        {"deps", "success", N},
        {"post-install", "success", N},
        {"xvla", "started", "Verifying XVLA bindings"},
        {"xvla", "started",
         "Transformers import failed; repairing the XVLA dependency. Python import `transformers` failed using " +
             (runtime() / ".venv/bin/python").string() +
             " with status exit code: 1.\nstderr: ModuleNotFoundError: No module named 'transformers'"},
        {"xvla", "success", N},
        {"complete", "success", "Desktop AI modules installed"}}},
      {"the desktop extras without a runtime",
       nullptr,
       {},
       "setup_desktop_extras_run",
       json::object(),
       extras_event,
       {{"check", "error", "lerobot-pelmor not found. Run the initial setup first."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home.app_data() / "modules");
    fs::remove_all(home.app_data() / "setup");
    // Publishing 0.1.20 again puts the tags listing and the manifest back, which the reset case
    // had moved on to 0.1.21. Without this the cases would depend on their order.
    server.publish("0.1.20", archive);
    if (c.before) c.before();
    auto o = opts;
    for (const auto& [k, v] : c.env) {
      if (v.empty())
        o.env.erase(k);
      else
        o.env[k] = v;
    }
    auto r = run_dispatch({call(1, c.command, c.args)}, o);
    // Some cases are meant to end in an error, so here it only matters that an answer came at all.
    // Success or failure is read from the last events of the list.
    ASSERT_FALSE(r.answer(1).is_null()) << r.stderr_text;
    const auto got = progress_steps(r.events(c.event));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SetupCommands, ReinstallKeepsTheWorkingRuntimeUntilTheNewOneIsVerified) {
  install();
  const std::string name = "lerobot-pelmor_pelmor-0.1.21.zip";
  const std::string newer = runtime_archive("0.1.21");
  // This replaces the tags listing and the manifest but adds the archive under a new name, so the
  // 0.1.20 file can still be downloaded. The third failing case needs that: the archive arrives
  // from a valid address but belongs to the wrong release.
  server.publish("0.1.21", newer);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string error_start;
  };
  const std::vector<Case> failing = {
      {"corrupt download",
       {{"TANDRELL_ENFORCE_LEROBOT_CHECKSUM", "true"},
        {"TANDRELL_LEROBOT_ZIP_URL", server.url("/bad/" + name)},
        {"TANDRELL_LEROBOT_ZIP_SHA256_URL", server.url("/rel/" + name + ".sha256")}},
       "Checksum verification failed for "},
      {"broken download",
       {{"TANDRELL_LEROBOT_ZIP_URL", server.url("/trunc/" + name)}},
       "Failed to download " + server.url("/trunc/" + name) + ": the server closed the connection after "},
      {"archive of another release",
       {{"TANDRELL_LEROBOT_ZIP_URL", server.url("/rel/lerobot-pelmor_pelmor-0.1.20.zip")}},
       "lerobot-pelmor runtime archive is for pelmor/0.1.20, but the newest release is pelmor/0.1.21."},
  };
  for (const auto& c : failing) {
    auto o = opts;
    for (const auto& [k, v] : c.env) o.env[k] = v;
    auto r = run_dispatch({call(1, "setup_reset"), call(2, "setup_check")}, o);
    ASSERT_TRUE(r.answer(1).contains("err")) << c.what;
    EXPECT_TRUE(std::string(r.answer(1)["err"]).starts_with(c.error_start)) << c.what << ": " << r.answer(1);
    // Read through the runtime link after each failed reset. It must still show the old release,
    // and the check in the same run must still say installed, so a failure may not touch the link
    // or the marker.
    EXPECT_EQ(slurp(runtime() / "RELEASE"), "0.1.20") << c.what;
    EXPECT_EQ(r.answer(2)["ok"]["installed"], true) << c.what;
  }

  // The background update through the progress record, followed while it runs.
  auto env = opts.env;
  // With the fixed address gone, the update finds the 0.1.21 archive through what the server
  // publishes. Left in, it would ask for 0.1.20 and be refused like the last failing case.
  env.erase("TANDRELL_LEROBOT_ZIP_URL");
  {
    DispatchSession session(env);
    int id = 0;
    // Action names are matched exactly: "Update" with a capital is refused. The refusal must not
    // leave an operation marked as running, because the next call has to be able to start one.
    EXPECT_EQ(session.call(++id, "desktop_setup_start", {{"action", "Update"}})["err"],
              "Unsupported desktop runtime action: Update");
    // The null answer means only that the operation was started. Its outcome has to be read from
    // the progress record, which is why the session stays open and is polled.
    EXPECT_EQ(session.call(++id, "desktop_setup_start", {{"action", "update"}, {"force", true}})["ok"], nullptr);
    auto second = session.call(++id, "desktop_setup_start", {{"action", "repair"}});
    // Refused while the first runs (a very fast machine may already have finished it).
    if (second.contains("err")) {
      EXPECT_EQ(second["err"], "A desktop runtime operation is already running.");
    }
    auto p = finished_progress(session, id);
    EXPECT_EQ(p["status"], "success") << p.dump();
    EXPECT_EQ(p["percent"], 100);
    auto ev = progress_steps(session.events("setup:progress"));
    // An ASSERT, because the three lookups below would read past the end of a shorter list.
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0],
              (std::vector<json>{"reset", "started", "Installing newest lerobot-pelmor runtime tag pelmor/0.1.21"}));
    EXPECT_EQ(ev[1], (std::vector<json>{"reset", "success", "Reset complete. Reinstalling modules."}));
    EXPECT_EQ(ev[2], (std::vector<json>{"download", "started", "Downloading lerobot-pelmor"}));
    session.finish();
  }

  // A new session reads the finished state from disk.
  auto after = run({call(1, "setup_check"), call(2, "check_lerobot_update")});
  EXPECT_EQ(after.answer(1)["ok"]["installed"], true);
  EXPECT_EQ(slurp(runtime() / "RELEASE"), "0.1.21");
  EXPECT_EQ(after.answer(2)["ok"]["currentTag"], "pelmor/0.1.21");
}

TEST_F(SetupCommands, ProgressRecordOfAFinishedRepair) {
  install();
  DispatchSession session(opts.env);
  int id = 0;
  ASSERT_EQ(session.call(++id, "desktop_setup_start", {{"action", "repair"}, {"force", true}})["ok"], nullptr);
  auto p = finished_progress(session, id);
  EXPECT_EQ(p["action"], "repair");
  EXPECT_EQ(p["step"], "complete");
  EXPECT_EQ(p["status"], "success");
  EXPECT_EQ(p["percent"], 100);
  EXPECT_EQ(p["message"], "Setup complete");
  EXPECT_EQ(p["error"], nullptr);
  EXPECT_TRUE(p["startedAt"].is_number());
  // The record's log holds the commands, marked with "$ ", together with the output lines of the
  // tools and the closing line of the post-install step. Each is looked up on its own, so other
  // lines may stand between them.
  const auto log = p["log"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(log.begin(), log.end(), "$ uv pip install tandrell-desktop"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Installed 12 packages"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "tandrell-setup desktop completed"), log.end());
  auto ev = progress_steps(session.events("setup:progress"));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front(), (std::vector<json>{"download", "success", "lerobot-pelmor already present"}));
  // An installed runtime is rebuilt beside the old one, with a virtual environment of its own.
  EXPECT_NE(std::find(ev.begin(), ev.end(), std::vector<json>{"venv", "started", "Repairing virtual environment"}),
            ev.end());
  EXPECT_EQ(ev.back(), (std::vector<json>{"complete", "success", "Setup complete"}));

  // A failing repair: the record shows the error and keeps the step's percent.
  session.finish();
  // The first session is finished before this one starts, since both work on the same home. The
  // fake uv gets its exit code through the environment, so a new process is needed for the failing
  // run, and its request ids can start from 1 again.
  auto env = opts.env;
  env["FAKE_PIP_EXIT"] = "3";
  DispatchSession failing(env);
  id = 0;
  ASSERT_EQ(failing.call(++id, "desktop_setup_start", {{"action", "repair"}, {"force", true}})["ok"], nullptr);
  auto f = finished_progress(failing, id);
  EXPECT_EQ(f["status"], "error");
  EXPECT_EQ(f["step"], "deps");
  // The percent stays at the value of the deps step, 52, where the successful repair ended at 100.
  // A failure neither completes the bar nor sets it back to 0.
  EXPECT_EQ(f["percent"], 52);
  const std::string err = f["error"];
  EXPECT_EQ(err, f["message"].get<std::string>());
  // The second prefix is the beginning of the first, so it alone decides: the package and the
  // command must be named, while the tool output after "failed: " may differ.
  EXPECT_TRUE(
      err.starts_with("Failed to install lerobot-pelmor package `tandrell-desktop': uv pip install tandrell-desktop "
                      "failed: Resolved 12 packages\nInstalled 12 packages\nerror: build failed") ||
      err.starts_with(
          "Failed to install lerobot-pelmor package `tandrell-desktop': uv pip install tandrell-desktop failed: "))
      << err;
  failing.finish();
}

}  // namespace
}  // namespace pelmor::test
