// The upload module bridge against a fake interpreter in a project-root fixture: the command line,
// working folder and PYTHONPATH, exit codes and error output, report reading and the protocol test.
#include "modules/dataset_sync/services/upload_module.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dataset_sync/sync_fakes.hpp"

namespace pelmor::dataset_sync::test {
namespace {

// Creates the missing parent folders first, because an ofstream does not. The stream is a
// temporary, so the text is flushed and closed when the statement ends and a child started next
// reads it whole.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Lays out a project root in a temporary home, with a shell script where the bridge looks for its
// Python interpreter. A test sets the script's reply with answer(), calls the bridge, then reads
// with argv() how the script was run.
class UploadModule : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TANDRELL_PROJECT_ROOT", root().string());
    env.set("FAKE_MODULE_DIR", (home.root() / "fake").string());
    // A value the bridge must replace, not extend: the discover test expects PYTHONPATH to be
    // exactly the module's src folder.
    env.set("PYTHONPATH", "/inherited/path");
    fs::create_directories(module_dir() / "src" / "pelmor_hf_upload");
    // The script records its physical working folder, PYTHONPATH and each argument, one per line,
    // then replays the stdout and stderr files. A reply file that does not exist is skipped, and
    // without a code file it exits 0.
    write_file(python(),
               "#!/bin/sh\n"
               "printf '%s\\n' \"$(pwd -P)\" \"$PYTHONPATH\" \"$@\" > \"$FAKE_MODULE_DIR/argv\"\n"
               "[ -f \"$FAKE_MODULE_DIR/stdout\" ] && cat \"$FAKE_MODULE_DIR/stdout\"\n"
               "[ -f \"$FAKE_MODULE_DIR/stderr\" ] && cat \"$FAKE_MODULE_DIR/stderr\" >&2\n"
               "exit \"$(cat \"$FAKE_MODULE_DIR/code\" 2>/dev/null || echo 0)\"\n");
    // The script is started as a program, so it needs the execute bit that a newly written file
    // lacks.
    chmod(python().c_str(), 0755);
    fs::create_directories(home.root() / "fake");
  }
  fs::path root() const { return home.root() / "project"; }
  fs::path module_dir() const { return root() / "modules" / "lerobot-dataset-sync"; }
  fs::path python() const { return root() / "modules" / "lerobot-pelmor" / ".venv" / "bin" / "python"; }
  // Call before the bridge. All three files are rewritten each time, so a case in a loop inherits
  // nothing from the one before.
  void answer(const std::string& out, const std::string& err = "", int code = 0) {
    write_file(home.root() / "fake" / "stdout", out);
    write_file(home.root() / "fake" / "stderr", err);
    write_file(home.root() / "fake" / "code", std::to_string(code));
  }
  std::vector<std::string> argv() {
    std::ifstream in(home.root() / "fake" / "argv");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // All three are built before SetUp sets the variables, and destroyed in reverse order, so home
  // goes last.
  pelmor::test::TempHome home;
  pelmor::test::EnvGuard env;
  pelmor::directory::BaseDir base;
};

// Holds an unknown field, "extra", and a skipped entry written as a bare three-element array. The
// discover test expects the first dropped and the second turned into an object with name, path and
// reason.
constexpr const char* REPORT =
    R"({"protocolVersion":1,"root":"/data/lerobot","datasets":[{"name":"set","path":"/data/lerobot/o/set",)"
    R"("infoPath":"/data/lerobot/o/set/meta/info.json","codebaseVersion":"v2.1","totalEpisodes":3,"totalFrames":900,)"
    R"("extra":{"deep":[1]}}],"skipped":[["half","/data/lerobot/o/half","no info.json"]]})";

TEST_F(UploadModule, DiscoverRunsTheModuleAndReadsItsReport) {
  answer(std::string(REPORT) + "\n", "progress on stderr is ignored\n");
  auto report = discover_upload_datasets_via_module(base);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(
      records::to_compact_text(*report),
      R"({"protocolVersion":1,"root":"/data/lerobot","datasets":[{"name":"set","path":"/data/lerobot/o/set",)"
      R"("infoPath":"/data/lerobot/o/set/meta/info.json","codebaseVersion":"v2.1","totalEpisodes":3,)"
      R"("totalFrames":900}],"skipped":[{"name":"half","path":"/data/lerobot/o/half","reason":"no info.json"}]})");
  // The script reports its folder through pwd -P, so the expected one is made canonical too, in
  // case the temporary folder lies behind a symlink. PYTHONPATH is compared as passed.
  EXPECT_EQ(argv(), (std::vector<std::string>{fs::canonical(module_dir()).string(), (module_dir() / "src").string(),
                                              "-m", "pelmor_hf_upload", "discover"}));
}

TEST_F(UploadModule, JobsGetsTheDatabasePathAsItsOwnArgument) {
  // Leaves out the optional fields and gives nextAttemptAt as an integer: the result must show the
  // missing ones as null and 12 as 12.0.
  answer(R"({"protocolVersion":1,"jobs":[{"id":"j","sourcePath":"/s","repoId":"o/r","revision":"main",)"
         R"("state":"queued","createdAt":"t0","updatedAt":"t1","attemptCount":0,"nextAttemptAt":12}]})");
  const auto db = upload_jobs_database(home.app_data());
  auto report = get_upload_jobs_via_module(base, db);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(
      records::to_compact_text(*report),
      R"({"protocolVersion":1,"jobs":[{"id":"j","sourcePath":"/s","repoId":"o/r","revision":"main","state":"queued",)"
      R"("createdAt":"t0","updatedAt":"t1","startedAt":null,"completedAt":null,"attemptCount":0,)"
      R"("nextAttemptAt":12.0,"filesTotal":null,"bytesTotal":null,"remoteUrl":null,"lastError":null}]})");
  const auto args = argv();
  // Folder, PYTHONPATH, "-m" and the module name come before the three checked below. Stops the
  // test here if lines are missing, since the indexing would run past the end.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[4], "jobs");
  EXPECT_EQ(args[5], "--database");
  EXPECT_EQ(args[6], db.string());
  EXPECT_FALSE(fs::exists(db.parent_path()));  // the uploads folder is the module's to make
}

TEST_F(UploadModule, FailuresBecomeOneText) {
  struct Case {
    const char* name;
    std::string out, err;
    int code;
    std::string expected;  // whole text, or a prefix ending in "…"
  };
  std::string long_err(5000, 'e');
  // The rows also fix which failure wins: a nonzero exit beats a valid report on stdout, and a
  // missing field is reported before an unsupported protocol version.
  const std::vector<Case> cases = {
      {"exit 2, silent", "", "", 2, "Upload module exited with status exit code: 2"},
      {"exit 1, blank error output", REPORT, "  \n\t", 1, "Upload module exited with status exit code: 1"},
      {"exit 1, error output trimmed", REPORT, "  broken module\n", 1, "Upload module failed: broken module"},
      {"error output cut", "", long_err, 1, "Upload module failed: " + std::string(4096, 'e')},
      {"invalid UTF-8 on stderr", "", "bad \xff byte", 1, "Upload module failed: bad \xEF\xBF\xBD byte"},
      {"empty output", "", "", 0, "Upload module returned invalid JSON: EOF while parsing a value at line 1 column 0"},
      {"a log line after the report", std::string(REPORT) + "\ndone\n", "", 0,
       "Upload module returned invalid JSON: trailing characters…"},
      {"other protocol", R"({"protocolVersion":2,"root":"r","datasets":[],"skipped":[]})", "", 0,
       "Unsupported upload protocol version 2; expected 1"},
      {"other protocol and a missing field", R"({"protocolVersion":2,"root":"r","datasets":[]})", "", 0,
       "Upload module returned invalid JSON: missing field `skipped`…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.out, c.err, c.code);
    auto got = discover_upload_datasets_via_module(base);
    ASSERT_FALSE(got);
    // The "…" mark takes three bytes in UTF-8, so dropping three bytes leaves the bare prefix.
    if (c.expected.ends_with("…")) {
      EXPECT_TRUE(got.error().starts_with(c.expected.substr(0, c.expected.size() - 3))) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.expected);
    }
  }
}

TEST_F(UploadModule, MissingPiecesAreNamedModuleFirst) {
  // With both the package and the interpreter gone, the error must name the module.
  fs::remove_all(module_dir() / "src" / "pelmor_hf_upload");
  fs::remove(python());
  auto got = discover_upload_datasets_via_module(base);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "LeRobot Dataset Sync module is unavailable at " + module_dir().string());
  write_file(module_dir() / "src" / "pelmor_hf_upload", "a file, not a package");
  EXPECT_EQ(discover_upload_datasets_via_module(base).error(),
            "LeRobot Dataset Sync module is unavailable at " + module_dir().string());
  // The plain file has to go first, as a folder cannot be created over it.
  fs::remove(module_dir() / "src" / "pelmor_hf_upload");
  fs::create_directories(module_dir() / "src" / "pelmor_hf_upload");
  // The path is free because the script was removed above. With the package back in place, the
  // check gets as far as the interpreter, and a folder there does not count as one.
  fs::create_directories(python());  // a folder named python
  EXPECT_EQ(discover_upload_datasets_via_module(base).error(),
            "Tandrell Python environment is unavailable at " + python().string());
}

}  // namespace
}  // namespace pelmor::dataset_sync::test
