/*
 * Checks how names become paths below a temporary home, and how the project root is found. A
 * segment is trimmed and validated before it joins a path, so the path builders return the
 * validator's own error texts. The root search tries the application's base folder, then the
 * environment variable, then a fixed folder, and takes the first that contains the runtime module.
 * When none does, the error lists the candidates in that order, quoted and escaped. The root tests
 * share a fixture that starts with no base folder named and the variable unset.
 */
#include "base/directory.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "command/app_context.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using directory::validate_path_segment;

// When ok holds a value the segment must be accepted and error is not looked at.
struct SegmentCase {
  std::string value;
  std::string field;
  std::optional<std::string> ok;  // nullopt: the error below
  std::string error;
};

TEST(PathSegment, ChecksInOrderAndTrims) {
  // Trimming comes first and includes Unicode spaces such as U+00A0 and U+3000, so ". " is judged
  // as "." and refused. Then come the tests for empty, relative, separator or null byte, and
  // colon, which is why "a/b:c" reports the separator. Only one or two dots are relative; "..." is
  // an ordinary name. The null byte case gives its length because the literal would otherwise stop
  // there.
  const std::vector<SegmentCase> cases = {
      {" robot-7 ", "nickname", "robot-7", ""},
      {"\u00a0tandrell\u3000", "robot_type", "tandrell", ""},
      {"...", "nickname", "...", ""},
      {".hidden", "filename", ".hidden", ""},
      {"CON", "nickname", "CON", ""},
      {"", "nickname", std::nullopt, "nickname cannot be empty"},
      {"   ", "nickname", std::nullopt, "nickname cannot be empty"},
      {". ", "nickname", std::nullopt, "Invalid nickname: relative path segment is not allowed"},
      {"..", "repo_id", std::nullopt, "Invalid repo_id: relative path segment is not allowed"},
      {"../x", "nickname", std::nullopt, "Invalid nickname: path separators and null bytes are not allowed"},
      {"a\\b", "nickname", std::nullopt, "Invalid nickname: path separators and null bytes are not allowed"},
      {std::string("a\0b", 3), "nickname", std::nullopt,
       "Invalid nickname: path separators and null bytes are not allowed"},
      {"a/b:c", "filename", std::nullopt, "Invalid filename: path separators and null bytes are not allowed"},
      {"C:calib.json", "filename", std::nullopt, "Invalid filename: ':' is not allowed in path segments"},
  };
  for (const auto& c : cases) {
    auto r = validate_path_segment(c.value, c.field);
    if (c.ok) {
      ASSERT_TRUE(r) << c.value << ": " << r.error();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), c.error) << c.value;
    }
  }
}

// Only the ends of a segment are trimmed, so "r .json" keeps its inner space while " robot-7 "
// loses both outer ones.
TEST(DirectoryPaths, PerRobotFilesUseTheTrimmedSegment) {
  TempHome home;
  const fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  EXPECT_EQ(directory::get_lerobot_home_dir().value(), cache);
  EXPECT_EQ(directory::get_config_path(" robot-7 ").value(), cache / "robot-7" / "config.json");
  EXPECT_EQ(directory::get_remote_config_path("r1").value(), cache / "r1" / "remote_config.json");
  EXPECT_EQ(directory::get_calibration_file_path(" tandrell ", "r .json").value(),
            cache / "calibration" / "robots" / "tandrell" / "r .json");
  EXPECT_EQ(directory::get_config_path("  ").error(), "nickname cannot be empty");
  // A bad robot type is reported before a bad file name.
  EXPECT_EQ(directory::get_calibration_file_path("a/b", "x:y").error(),
            "Invalid robot_type: path separators and null bytes are not allowed");
  EXPECT_EQ(directory::get_calibration_file_path("tandrell", "C:x").error(),
            "Invalid filename: ':' is not allowed in path segments");
}

// The id is split at slashes and the last piece that is not blank names the folder, so
// "owner/model/ " gives "model". A last piece of ".." is refused, with no fall back to the piece
// before it. With no usable piece, as in "/" or "", the error is the one the whole id would get as
// a segment.
TEST(DirectoryPaths, ModelFolderTakesTheLastNonBlankPiece) {
  TempHome home;
  const fs::path models = home.home() / ".cache" / "huggingface" / "lerobot" / "ai_models";
  const std::vector<std::pair<std::string, std::string>> ok = {{"lerobot/act_tandrell", "act_tandrell"},
                                                               {"owner/model/ ", "model"},
                                                               {"model", "model"},
                                                               {" owner / model ", "model"}};
  for (const auto& [id, folder] : ok) EXPECT_EQ(directory::get_ai_model_dir(id).value(), models / folder) << id;
  EXPECT_EQ(directory::get_ai_model_dir("/").error(),
            "Invalid repo_id: path separators and null bytes are not allowed");
  EXPECT_EQ(directory::get_ai_model_dir("").error(), "repo_id cannot be empty");
  EXPECT_EQ(directory::get_ai_model_dir("a/..").error(), "Invalid repo_id: relative path segment is not allowed");
}

class ProjectRoot : public ::testing::Test {
 protected:
  // A value inherited from the shell that runs the tests would otherwise join the candidates and
  // change the results.
  void SetUp() override { env.unset("TANDRELL_PROJECT_ROOT"); }
  // An empty module folder is enough to make a root count, because the search tests only for its
  // presence.
  fs::path with_runtime(const std::string& name) {
    fs::path p = home.root() / name;
    fs::create_directories(p / "modules" / "lerobot-pelmor");
    return p;
  }
  TempHome home;
  EnvGuard env;
  directory::BaseDir base_dir;  // fresh in each test: none named yet
};

TEST_F(ProjectRoot, CandidatesInOrderAndFailureText) {
  const std::string fixed = "\"/home/tandrell/Desktop/Projects/tandrell-desktop\"";
  const std::string head = "Project root not found. Expected modules/lerobot-pelmor in one of: [";
  const std::string tail = "]. Set TANDRELL_PROJECT_ROOT to override.";
  // On a machine that has the fixed folder with its runtime module the search succeeds, so there
  // is no failure text to compare.
  if (directory::has_runtime_module(directory::KIOSK_PROJECT_DIR)) GTEST_SKIP() << "robot folder present";

  EXPECT_EQ(directory::get_project_root(base_dir).error(), head + fixed + tail);

  env.set("TANDRELL_PROJECT_ROOT", "   ");  // blank: skipped, not listed
  EXPECT_EQ(directory::get_project_root(base_dir).error(), head + fixed + tail);

  const fs::path odd = home.root() / "we\"ird\\dir\n";
  // The added x keeps the newline inside the name; at the end it would be trimmed away with the
  // space. The folder is never created, so the search fails and has to print the quote, backslash
  // and newline escaped.
  env.set("TANDRELL_PROJECT_ROOT", " " + odd.string() + "x ");
  // Duplicates are not removed: the folder appears once as the base folder and again as the last
  // candidate.
  base_dir.set(directory::KIOSK_PROJECT_DIR);  // kiosk: the fixed folder twice
  const std::string quoted_env = "\"" + home.root().string() + "/we\\\"ird\\\\dir\\nx\"";
  EXPECT_EQ(directory::get_project_root(base_dir).error(), head + fixed + ", " + quoted_env + ", " + fixed + tail);
}

TEST_F(ProjectRoot, BaseFolderFirstThenEnvironment) {
  const fs::path env_root = with_runtime("env-root");
  env.set("TANDRELL_PROJECT_ROOT", "  " + env_root.string() + " ");
  EXPECT_EQ(directory::get_project_root(base_dir).value(), env_root);  // trimmed before use

  const fs::path base = with_runtime("base");
  base_dir.set(base);
  // The environment still names a valid root here, so this result shows that the base folder wins
  // over it.
  EXPECT_EQ(directory::get_project_root(base_dir).value(), base);
  EXPECT_EQ(directory::get_lerobot_runtime_dir(base_dir).value(), base / "modules" / "lerobot-pelmor");
  EXPECT_EQ(directory::get_runtime_python_path(base_dir).value(),
            base / "modules" / "lerobot-pelmor" / ".venv" / "bin");
  EXPECT_EQ(directory::get_dataset_sync_module_dir(base_dir).value(), base / "modules" / "lerobot-dataset-sync");

  // A base folder without the runtime falls through to the environment; a later set is tried first.
  base_dir.set(home.root() / "empty");
  EXPECT_EQ(directory::get_project_root(base_dir).value(), env_root);
  const fs::path second = with_runtime("second");
  base_dir.set(second);
  EXPECT_EQ(directory::get_project_root(base_dir).value(), second);

  // The runtime module may be a file too.
  const fs::path file_root = home.root() / "file-root";
  fs::create_directories(file_root / "modules");
  // The temporary stream closes at the end of this statement, so the file exists before it is
  // looked for.
  std::ofstream(file_root / "modules" / "lerobot-pelmor") << "x";
  EXPECT_TRUE(directory::has_runtime_module(file_root));
  EXPECT_FALSE(directory::has_runtime_module(home.root() / "nowhere"));
}

TEST_F(ProjectRoot, EachApplicationHasItsOwnBaseFolder) {
  // Two applications in one process: naming one's base folder names nothing for the other.
  AppContext first(false, nullptr, 1);
  AppContext second(true, nullptr, 1);
  const fs::path base = with_runtime("first");
  first.base_dir().set(base);
  EXPECT_EQ(directory::get_project_root(first.base_dir()).value(), base);
  EXPECT_FALSE(second.base_dir().get());
  // The second application has no base folder, so its search can succeed only through the fixed
  // folder, which a robot may have.
  if (!directory::has_runtime_module(directory::KIOSK_PROJECT_DIR)) {
    EXPECT_FALSE(directory::get_project_root(second.base_dir()));
  }
  second.base_dir().set(directory::KIOSK_PROJECT_DIR);
  EXPECT_EQ(first.base_dir().get(), base);
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("C:\\a \"b\""), "\"C:\\\\a \\\"b\\\"\"");
  EXPECT_EQ(debug_quote("a\tb\x1b"), "\"a\\tb\\u{1b}\"");
  EXPECT_EQ(debug_quote("caf\u00e9"), "\"caf\u00e9\"");
}

}  // namespace
}  // namespace pelmor::test
