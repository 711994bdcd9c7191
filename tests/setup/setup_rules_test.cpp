// The pure rules of runtime setup (tags, versions, digests, percent table, PATH filter) and the
// command runner and progress record against small real child processes.
#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "modules/setup/services/runtime_setup.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/uv_provisioning.hpp"
#include "setup/zip_builder.hpp"
#include "support/eventually.hpp"

namespace pelmor::setup {
namespace {

namespace fs = std::filesystem;

// Each tag goes through parse_semver, and the table fixes what it accepts: outer whitespace is
// trimmed, the prefix must match in case, one lowercase "v" may follow it, and exactly three
// dot-separated numbers must remain. Leading zeros and a plus sign pass, so "pelmor/01.002.0003"
// gives {1, 2, 3}. A part one above UINT64_MAX is rejected instead of wrapping round to 0.
TEST(ReleaseTags, SemverAndNewestTag) {
  struct Case {
    const char* tag;
    std::optional<VersionTriple> want;
  };
  const Case cases[] = {
      {"pelmor/1.2.3", VersionTriple{1, 2, 3}},
      {" pelmor/1.2.3\n", VersionTriple{1, 2, 3}},
      {"pelmor/v10.0.1", VersionTriple{10, 0, 1}},
      {"pelmor/V1.2.3", std::nullopt},
      {"pelmor/vv1.2.3", std::nullopt},
      {"Pelmor/1.2.3", std::nullopt},
      {"pelmor/1.2", std::nullopt},
      {"pelmor/1.2.3.4", std::nullopt},
      {"pelmor/1.2.3.", std::nullopt},
      {"pelmor/1..3", std::nullopt},
      {"pelmor/01.002.0003", VersionTriple{1, 2, 3}},
      {"pelmor/+1.2.3", VersionTriple{1, 2, 3}},
      {"pelmor/-1.2.3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"pelmor/", std::nullopt},
      {"pelmor/v", std::nullopt},
      {"pelmor/1.2.3-rc1", std::nullopt},
      {"pelmor/18446744073709551616.0.0", std::nullopt},
      {"pelmor/18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.tag), c.want) << c.tag;

  EXPECT_EQ(newest_prefixed_tag({}, RELEASE_TAG_PREFIX), std::nullopt);
  EXPECT_EQ(newest_prefixed_tag({{"kiosk/9.0.0", {}}, {"1.0.0", {}}}, RELEASE_TAG_PREFIX), std::nullopt);
  // Versions compare as numbers: 10 beats 9 here, whereas comparing text would put "1.9.0" last
  // and pick it.
  EXPECT_EQ(newest_prefixed_tag({{"pelmor/1.9.0", {}}, {"pelmor/1.10.0", {}}}, RELEASE_TAG_PREFIX)->name,
            "pelmor/1.10.0");
  // A tag that does not parse takes no part in the comparison, so the release candidate cannot win
  // by its higher major number.
  EXPECT_EQ(newest_prefixed_tag({{"pelmor/2.0.0-rc1", {}}, {"pelmor/1.0.0", {}}}, RELEASE_TAG_PREFIX)->name,
            "pelmor/1.0.0");
  // Both names parse to {1, 2, 3}. On a tie the entry listed first stays, so the order of the
  // listing decides which commit is used.
  EXPECT_EQ(newest_prefixed_tag({{"pelmor/1.2.3", "a"}, {"pelmor/v1.2.3", "b"}}, RELEASE_TAG_PREFIX)->commit, "a");
  // The name comes back trimmed while the commit passes through as it was, since choosing a tag
  // does not check the hash.
  EXPECT_EQ(*newest_prefixed_tag({{" pelmor/1.0.0 ", "not-a-sha"}}, RELEASE_TAG_PREFIX),
            (TagEntry{"pelmor/1.0.0", "not-a-sha"}));
}

TEST(ReleaseTags, CommitsArchiveNamesListingsAndLines) {
  // A commit needs 7 to 40 hex digits once trimmed, and is returned in lower case. Six and 41
  // characters fall just outside that range; a "g" or an inner space fails even at an accepted
  // length.
  EXPECT_EQ(normalize_commit_sha("abcdef"), std::nullopt);
  EXPECT_EQ(normalize_commit_sha(" ABCDEF1 "), "abcdef1");
  EXPECT_EQ(normalize_commit_sha(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(normalize_commit_sha(std::string(41, 'a')), std::nullopt);
  EXPECT_EQ(normalize_commit_sha("abcdefg"), std::nullopt);
  EXPECT_EQ(normalize_commit_sha("abc defa"), std::nullopt);

  // The tag is rebuilt from the last path segment after the query and fragment are cut off, so
  // "lerobot-pelmor_pelmor-1.4.0.zip?sig=1#f" gives "pelmor/1.4.0". The ".zip" ending is
  // case-sensitive, percent escapes are not decoded, and the version must still have three parts.
  const std::pair<const char*, std::optional<std::string>> urls[] = {
      {"https://h/x/lerobot-pelmor_pelmor-1.4.0.zip", "pelmor/1.4.0"},
      {"https://h/x/lerobot-pelmor_pelmor-1.4.0.zip?sig=1#f", "pelmor/1.4.0"},
      {"lerobot-pelmor_pelmor-1.4.0.zip", "pelmor/1.4.0"},
      {"https://h/x/lerobot-pelmor_pelmor-v1.4.0.zip", "pelmor/v1.4.0"},
      {"https://h/x/", std::nullopt},
      {"https://h/x/lerobot-pelmor_pelmor-1.4.0.ZIP", std::nullopt},
      {"https://h/lerobot-pelmor_pelmor-.zip", std::nullopt},
      {"https://h/lerobot-pelmor_pelmor-1.4.zip", std::nullopt},
      {"https://h/lerobot-pelmor_pelmor-1.%34.0.zip", std::nullopt},
  };
  for (const auto& [u, want] : urls) EXPECT_EQ(release_tag_from_zip_url(u), want) << u;

  // Mixed entry shapes in one listing. A blank "name" drops its entry even though "tag" is filled,
  // while a "name" that is not a string falls back to "tag". The number and the null are skipped.
  const Json listing = Json::parse(R"({"tags":[" pelmor/1.0.0 ", {"name":"pelmor/1.2.0","commit":{"sha":"ABCDEF1234"}},
      {"name":" ","tag":"pelmor/9.9.9"}, {"name":5,"tag":"pelmor/1.1.0"}, {"tag":"pelmor/1.3.0","commit":{"sha":"abcdef1"}},
      {"name":"pelmor/1.4.0","commit":{"sha":"abc12"}}, 7, null]})");
  const auto runtime = collect_json_records(listing_elements(listing));
  // A commit is kept only when it comes with a usable "name" and is a valid hash, and then in
  // lower case. The 1.3.0 entry was found through "tag" and so has none, although "abcdef1" is
  // long enough; "abc12" is too short.
  const std::vector<TagEntry> want_runtime = {{"pelmor/1.0.0", {}},
                                              {"pelmor/1.2.0", "abcdef1234"},
                                              {"pelmor/1.1.0", {}},
                                              {"pelmor/1.3.0", {}},
                                              {"pelmor/1.4.0", {}}};
  EXPECT_EQ(runtime, want_runtime);
  // The other collector reads the same listing but leaves commits as written: the capitals stay
  // and the five-digit hash is kept. Code that needs a normalized commit must not take it from
  // here.
  const auto kiosk = collect_tag_entries(listing_elements(listing));
  EXPECT_EQ(kiosk[1].commit, "ABCDEF1234");
  EXPECT_EQ(kiosk[4].commit, "abc12");
  // An object without "tags" and a bare string both count as an empty listing, not as an error.
  EXPECT_TRUE(listing_elements(Json::parse(R"({"other":[1]})")).empty());
  EXPECT_TRUE(listing_elements(Json::parse(R"("pelmor/1.0.0")")).empty());
  // A top-level array works as well as an object with "tags". Of these names "kiosk/V2.0.0" and
  // the rc1 tag do not parse, which leaves 1.10.0 as the highest of three.
  EXPECT_EQ(
      newest_prefixed_tag(collect_tag_entries(listing_elements(Json::parse(
                              R"(["kiosk/1.2.0","kiosk/1.10.0","kiosk/1.9.9","kiosk/V2.0.0","kiosk/1.3.0-rc1"])"))),
                          "kiosk/")
          ->name,
      "kiosk/1.10.0");
  // The carriage return goes with the trimming, so text with Windows line ends gives the same
  // lines, and lines left blank are dropped.
  EXPECT_EQ(collect_trimmed_lines("a\r\n\n  \nb \n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_nonempty_lines(" \n\n").empty());
}

TEST(SetupRules, DigestsTruthAndStatus) {
  EXPECT_EQ(normalize_sha256_hex(" " + std::string(64, 'A') + " "), std::string(64, 'a'));
  EXPECT_EQ(normalize_sha256_hex(std::string(63, 'a')).error(),
            "Invalid SHA-256 checksum format: " + std::string(63, 'a'));
  // The right length is not enough: "g" is no hex digit.
  EXPECT_FALSE(normalize_sha256_hex(std::string(64, 'g')));
  // Settings are trimmed and compared without regard to case, but only "1", "true" and "yes"
  // switch something on. Other common spellings such as "on" or "y" count as off.
  for (const char* yes : {"1", "true", " TRUE ", "Yes"}) EXPECT_TRUE(is_truthy_setting(yes)) << yes;
  for (const char* no : {"0", "on", "y", "2", "enabled", "", "false"}) EXPECT_FALSE(is_truthy_setting(no)) << no;
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");

  // The process id in the name keeps test processes that run at the same time off each other's
  // file.
  const fs::path f = fs::temp_directory_path() / ("pelmor-sha-" + std::to_string(::getpid()));
  test::write_file_or_throw(f, "abc");
  EXPECT_EQ(sha256_file_hex(f), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The expected digest may be in capitals, although the computed one is in lower case.
  EXPECT_TRUE(verify_sha256_checksum(f, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  auto bad = verify_sha256_checksum(f, std::string(64, '0'));
  // The message shows the expected digest before the computed one and names the file, so a failed
  // download can be diagnosed from the text alone.
  EXPECT_EQ(bad.error(), "Checksum verification failed for " + f.string() + ": expected " + std::string(64, '0') +
                             ", got ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::remove(f);
}

TEST(SetupRules, PathFilterDropsOnlyGitUsrBin) {
  // An entry is dropped when it ends in "/git/usr/bin" in any case. A trailing slash breaks the
  // match, so the third entry stays. The order of the remaining entries is kept, because it
  // decides which tool is found first.
  EXPECT_EQ(filter_setup_path("/usr/bin:/opt/Git/USR/BIN:/x/git/usr/bin/:/bin"), "/usr/bin:/x/git/usr/bin/:/bin");
  EXPECT_EQ(filter_setup_path("/git/usr/bin:/a"), "/a");
  EXPECT_EQ(filter_setup_path("it/usr/bin:/a"), "it/usr/bin:/a");  // shorter than 12 bytes: kept
  // The environment for Python tools filters PATH, adds the two UTF-8 settings and leaves other
  // variables alone.
  auto env = setup_python_environment({{"PATH", "/a:/b/git/usr/bin"}, {"X", "1"}});
  EXPECT_EQ(env["PATH"], "/a");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  EXPECT_EQ(env["X"], "1");
}

TEST(ProgressRecord, PercentTableLogCapAndFinish) {
  SetupState state;
  ProgressRecord& desktop = state.desktop;
  // Log lines count only while an operation runs. A caller that logs before begin() loses the line
  // without an error.
  record_setup_log_line(desktop, "dropped: nothing runs");
  EXPECT_TRUE(desktop.snapshot().log.empty());
  ASSERT_TRUE(desktop.begin("repair"));
  // A refused begin() must leave the running operation's record untouched, hence the check that
  // the action is still "repair".
  EXPECT_EQ(desktop.begin("update").error(), "A desktop runtime operation is already running.");
  EXPECT_EQ(desktop.snapshot().action, "repair");

  struct Step {
    const char* step;
    const char* status;
    int percent;
  };
  // The steps share one record, so their order matters. A pair without its own percentage keeps
  // the last one: "verify started" stays at the 20 set by "download success", and so does "extract
  // error". The bar may also go back: "download started" after the 90 of "deps" returns to 7,
  // which "protobuf started" then keeps.
  const Step steps[] = {{"download", "started", 7}, {"download", "success", 20}, {"verify", "started", 20},
                        {"extract", "error", 20},   {"deps", "success", 90},     {"download", "started", 7},
                        {"protobuf", "started", 7}, {"protobuf", "success", 97}};
  for (const auto& s : steps) {
    desktop.record({s.step, s.status, std::nullopt});
    EXPECT_EQ(desktop.snapshot().percent, s.percent) << s.step << " " << s.status;
  }
  // The last event was already for "protobuf", so another event for that step must not restart its
  // clock; only the message changes.
  const auto started = desktop.snapshot().stepStartedAt;
  desktop.record({"protobuf", "started", "again"});
  EXPECT_EQ(desktop.snapshot().stepStartedAt, started);
  EXPECT_EQ(desktop.snapshot().message, "again");
  EXPECT_EQ(desktop.snapshot().error, std::nullopt);

  for (int i = 1; i <= 2001; ++i) record_setup_log_line(desktop, "line " + std::to_string(i));
  auto p = desktop.snapshot();
  ASSERT_EQ(p.log.size(), 2000u);
  EXPECT_EQ(p.log.front(), "line 2");
  EXPECT_EQ(p.log.back(), "line 2001");

  // A failed finish puts the error text in both "error" and "message", but keeps the step and the
  // percentage, so the record still shows where the operation stopped.
  desktop.finish(std::unexpected(std::string("boom")));
  p = desktop.snapshot();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.status, "error");
  EXPECT_EQ(p.error, "boom");
  EXPECT_EQ(p.message, "boom");
  EXPECT_EQ(p.step, "protobuf");
  EXPECT_EQ(p.percent, 97);
  // An event that arrives after finish() is ignored; otherwise a late "complete" would turn the
  // failure into a success.
  desktop.record({"complete", "success", std::nullopt});
  EXPECT_EQ(desktop.snapshot().status, "error");

  // Once finished, the record can be started again, and the error of the last run is cleared.
  ASSERT_TRUE(desktop.begin("update"));
  desktop.record({"complete", "success", "Setup complete"});
  desktop.finish({});
  // Only the start of the text is compared, because the timestamps after it differ from run to
  // run. The comparison also fixes the names and order of the fields.
  EXPECT_TRUE(
      encode(desktop.snapshot())
          .dump()
          .starts_with(R"({"running":false,"action":"update","step":"complete","status":"success","percent":100,)"
                       R"("message":"Setup complete","error":null,"startedAt":)"));
}

// A step that throws under the record's lock leaves it unusable for good, as in the program.
std::optional<std::uint8_t> throwing_percent(const SetupProgress&, const SetupProgressEvent&) {
  throw std::runtime_error("percent table failed");
}

TEST(ProgressRecord, AFailureUnderTheLockLeavesItUnavailable) {
  // The usual rules with only the percent function replaced, so the exception comes from inside
  // record() while it holds the lock.
  auto rules = desktop_progress_rules();
  rules.percent = throwing_percent;
  ProgressRecord desktop(rules);
  ASSERT_TRUE(desktop.begin("update"));
  // The exception does not reach the caller; its effect shows only in the calls that follow.
  desktop.record({"download", "started", std::nullopt});
  // The answer is "unavailable" and not "already running", although the first operation was never
  // finished.
  EXPECT_EQ(desktop.begin("repair").error(), "Desktop runtime progress state is unavailable");
  // A snapshot of the unusable record gives the empty default state, so nothing of the "update"
  // that began shows in it.
  EXPECT_EQ(
      encode(desktop.snapshot()).dump(),
      R"({"running":false,"action":null,"step":null,"status":null,"percent":0,"message":null,"error":null,"startedAt":null,"stepStartedAt":null,"log":[]})");
}

// Runs small shell scripts in place of real tools, each test in a temporary folder of its own. The
// desktop record is started in SetUp because log lines are dropped while no operation runs, and
// the tests read that log.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pelmor-runner-XXXXXX";
    dir = mkdtemp(tmpl);
    ASSERT_TRUE(state.desktop.begin("repair"));
  }
  void TearDown() override { fs::remove_all(dir); }
  // Writes an executable script under a fresh number and returns its path, so that a later tool
  // never overwrites an earlier one within a test.
  fs::path tool(const std::string& body) {
    const fs::path p = dir / ("tool" + std::to_string(n++));
    test::write_file_or_throw(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  SetupState state;
  fs::path dir;
  int n = 0;
};

TEST_F(Runner, LogsTailsAndFailureTexts) {
  auto ok = run_setup_tool(state, tool("exit 0\n"), {}, dir, "quiet");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(state.desktop.snapshot().log, (std::vector<std::string>{"$ quiet", "quiet completed"}));

  auto many = run_setup_tool(state, tool("i=1; while [ $i -le 25 ]; do echo \"line $i\"; i=$((i+1)); done; exit 3\n"),
                             {}, dir, "many");
  std::string want = "many failed: ";
  for (int i = 6; i <= 25; ++i) want += (i > 6 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(many.error(), want);

  // Output made only of whitespace counts as no output, so the message falls back to the exit
  // status.
  EXPECT_EQ(run_setup_tool(state, tool("echo '   '; printf '\\t\\n'; exit 1\n"), {}, dir, "blank").error(),
            "blank failed with status: exit code: 1");
  EXPECT_EQ(run_setup_tool(state, tool("kill -9 $$\n"), {}, dir, "killed").error(),
            "killed failed with status: signal: 9 (SIGKILL)");
  // Lines are trimmed at the end only, so the two leading spaces survive. Error output is part of
  // the tail as well as standard output.
  EXPECT_EQ(run_setup_tool(state, tool("printf '  lead \\t\\r\\n' ; echo err >&2; exit 2\n"), {}, dir, "trim").error(),
            "trim failed:   lead\nerr");
  // Byte 0xFF (octal 377) is never valid in UTF-8. Reading of the error stream ends there, so
  // "after" is lost, while the line before it and the whole of standard output still reach the
  // message.
  auto invalid = run_setup_tool(
      state, tool("echo before >&2; printf 'bad \\377\\n' >&2; echo after >&2; echo out; exit 1\n"), {}, dir, "utf");
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().find("before"), std::string::npos);
  EXPECT_NE(invalid.error().find("out"), std::string::npos);
  EXPECT_EQ(invalid.error().find("after"), std::string::npos) << invalid.error();

  EXPECT_EQ(run_setup_tool(state, dir / "missing", {}, dir, "gone").error(),
            "gone executable not found at: " + (dir / "missing").string());
  // A folder exists, so it passes the "not found" check and fails only when it is started, which
  // gives a different message.
  auto folder = run_setup_tool(state, dir, {}, dir, "folder");
  EXPECT_TRUE(folder.error().starts_with("Failed to run folder: ")) << folder.error();

  // The script exits with 0 only if it is given "--version" and sees PYTHONUTF8=1, which shows
  // that a probe runs with the same Python settings as the setup tools.
  EXPECT_TRUE(probe_executable(tool("[ \"$1\" = --version ] && [ \"$PYTHONUTF8\" = 1 ] && exit 0; exit 1\n")));
  EXPECT_FALSE(probe_executable(tool("exit 1\n")));
  EXPECT_FALSE(probe_executable(dir / "none"));
}

TEST_F(Runner, PipRetryOnlyOnTheOccupiedFolderFailure) {
  const fs::path log = dir / "calls";
  // Each call appends its arguments as one line, so the file shows how often the tool ran and with
  // what.
  const std::string record = "echo \"$*\" >> " + log.string() + "\n";
  // The retry needs both texts in the output, in any case. This tool prints them every time, so
  // the second attempt fails too and its label, with "(clean-cache retry)", ends up in the error.
  auto occupied =
      tool(record +
           "echo 'error: Git operation failed'; echo \"fatal: destination path 'x' ALREADY EXISTS AND IS NOT AN EMPTY "
           "DIRECTORY\"; exit 1\n");
  auto r = uv_pip_install_runtime(state, occupied, dir, dir / "py", "tandrell-desktop");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("Failed to install lerobot-pelmor package `tandrell-desktop': uv pip install "
                            "tandrell-desktop (clean-cache retry) failed: "))
      << r.error();
  std::ifstream in(log);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "pip install --python " + (dir / "py").string() + " --only-binary numpy -e .[tandrell-desktop]");
  EXPECT_EQ(second,
            "pip install --no-cache --python " + (dir / "py").string() + " --only-binary numpy -e .[tandrell-desktop]");
  // Exactly two calls: the retry is not repeated when it fails in the same way.
  EXPECT_FALSE(std::getline(in, third));

  // The calls of the first tool must go, or they would be counted with those of the second.
  fs::remove(log);
  // A failed Git operation without the occupied folder is an ordinary failure: one call, and no
  // retry label in the message.
  auto other = tool(record + "echo 'git operation failed'; exit 1\n");
  EXPECT_EQ(uv_pip_install_runtime(state, other, dir, dir / "py", "x").error(),
            "Failed to install lerobot-pelmor package `x': uv pip install x failed: git operation failed");
  std::ifstream once(log);
  int lines = 0;
  for (std::string l; std::getline(once, l);) ++lines;
  EXPECT_EQ(lines, 1);
}

// A closing program ends the tool that runs (a package install may take most of an hour) and every
// tool asked to start after, which never starts; the operation's own cancel is another thing.
TEST_F(Runner, ClosingEndsTheRunningToolAndRefusesLaterOnes) {
  const fs::path started = dir / "started", later = dir / "later";
  // The marker file shows that the script is really running before it is ended. Its sleep of 300
  // seconds is far longer than the 30 allowed below, so a result within that time cannot come from
  // a normal exit.
  const fs::path long_install = tool("touch '" + started.string() + "'; sleep 300\n");
  // run_setup_tool blocks until the tool ends, so it needs a thread of its own while this one
  // calls end_all().
  auto run = std::async(std::launch::async, [&] { return run_setup_tool(state, long_install, {}, dir, "uv pip"); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }, std::chrono::seconds(30)))
      << "the tool never started";
  EXPECT_FALSE(state.tools.ended());
  state.tools.end_all();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the tool was not ended";
  EXPECT_EQ(run.get().error(), "uv pip was cancelled: the program is closing");
  EXPECT_TRUE(state.tools.ended());
  // Closing does not set the cancel request, so code that asks why a tool stopped can tell the two
  // apart.
  EXPECT_FALSE(state.tools.cancel_requested());

  EXPECT_EQ(run_setup_tool(state, tool("touch '" + later.string() + "'\n"), {}, dir, "uv venv").error(),
            "uv venv was cancelled: the program is closing");
  EXPECT_FALSE(fs::exists(later)) << "a tool started after the close";
  // The log tells of the run that was ended, and of the one refused.
  EXPECT_EQ(state.desktop.snapshot().log,
            (std::vector<std::string>{"$ uv pip", "uv pip was cancelled: the program is closing", "$ uv venv"}));
}

TEST_F(Runner, UvProvisioningOrder) {
  const fs::path data = dir / "data", res = dir / "res";
  // Nothing anywhere (PATH and HOME emptied of any uv).
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "nopath").c_str(), 1);
  // Copied into a string before setenv, because the pointer from getenv may not outlive a change
  // to the environment.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", (dir / "nohome").c_str(), 1);
  auto none = ensure_uv_binary(data, res);
  // A uv installed on the machine itself could be found despite the emptied variables, so the
  // message is checked only where these two places have none.
  if (!fs::exists("/usr/bin/uv") && !fs::exists("/usr/local/bin/uv")) {
    EXPECT_EQ(none.error(), "Bundled uv binary not found for this platform. Install uv or add it to " +
                                (res / "resources/uv").string() + ".");
  }
  // A packaged uv is copied once, executable, and used from the copy.
  test::write_file_or_throw(res / "resources/uv/uv", "#!/bin/sh\nexit 0\n");
  ::chmod((res / "resources/uv/uv").c_str(), 0755);
  auto copied = ensure_uv_binary(data, res);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, data / "bin/uv");
  EXPECT_EQ(::access(copied->c_str(), X_OK), 0);
  // A copy that stops working is reported, never silently replaced.
  test::write_file_or_throw(data / "bin/uv", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(ensure_uv_binary(data, res).error(), "Existing uv binary is not usable: " + (data / "bin/uv").string());
  // So is one that hangs on "--version": its probe is bounded well below the start's patience.
  test::write_file_or_throw(data / "bin/uv", "#!/bin/sh\nexec sleep 300\n");
  // Run on another thread so that a probe without a time limit fails the test at 30 seconds
  // instead of holding it for the whole sleep.
  auto hung = std::async(std::launch::async, [&] { return ensure_uv_binary(data, res); });
  ASSERT_EQ(hung.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the probe waited on a hung uv";
  EXPECT_EQ(hung.get().error(), "Existing uv binary is not usable: " + (data / "bin/uv").string());
  // Without a packaged copy, a uv on PATH is used where it lies.
  fs::remove(data / "bin/uv");
  // With the copy and the packaged uv both gone, PATH is the only source left.
  fs::remove_all(res);
  test::write_file_or_throw(dir / "onpath/uv", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "onpath/uv").c_str(), 0755);
  ::setenv("PATH", ("relative:" + (dir / "onpath").string()).c_str(), 1);
  // The relative entry ahead of it does not end the search, and the uv found is returned by its
  // own path. Unlike the packaged one, it is not copied into the data folder.
  EXPECT_EQ(ensure_uv_binary(data, res), dir / "onpath/uv");
  EXPECT_FALSE(fs::exists(data / "bin/uv"));
  ::setenv("PATH", old_path.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
}

// The installed uv is run for "--version" once while it stays the same file; a replacement is run
// again, and one that fails is run at every look.
TEST_F(Runner, UvProbeRunsOncePerUnchangedFile) {
  const fs::path data = dir / "data", res = dir / "res", count = dir / "probes";
  // Puts a new uv in place by rename, so the path changes over to a different file in one step.
  // The passing and failing scripts have the same length, so size alone would not tell them apart.
  // Each run adds one line to the count file.
  const auto install = [&](bool passes) {
    const fs::path next = data / "bin/uv.next";
    test::write_file_or_throw(next,
                              "#!/bin/sh\necho . >> '" + count.string() + "'\nexit " + (passes ? "0" : "1") + "\n");
    ::chmod(next.c_str(), 0755);
    fs::rename(next, data / "bin/uv");
  };
  // Counts the runs so far; a count file that does not exist yet reads as zero.
  const auto probes = [&] {
    std::ifstream in(count);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  struct Step {
    const char* what;
    int install;  // -1: left as it is; 0 / 1: a failing / passing uv put in its place
    bool usable;
    int probes;
  };
  // The counts add up over the steps. A passing uv is run once and then remembered (1, 1, 1), its
  // replacement is run again although it passes too (2), and a failing one is never remembered, so
  // looking twice at the same file takes the count to 3 and then 4.
  const std::vector<Step> steps = {
      {"a passing uv", 1, true, 1},        {"unchanged", -1, true, 1}, {"unchanged again", -1, true, 1},
      {"replaced by another", 1, true, 2}, {"failing", 0, false, 3},   {"still failing", -1, false, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.install >= 0) install(s.install == 1);
    // This call has to come before the count is read, since it is what may run the probe.
    EXPECT_EQ(ensure_uv_binary(data, res).has_value(), s.usable);
    EXPECT_EQ(probes(), s.probes);
  }
}

}  // namespace
}  // namespace pelmor::setup
