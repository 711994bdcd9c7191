#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "modules/configuration/services/file_io.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::configuration {
namespace {

namespace fs = std::filesystem;
using test::read_file;

TEST(AtomicFileWrite, CreatesReplacesAndFails) {
  test::TempHome home;
  const fs::path dir = home.root() / "robot";
  fs::create_directories(dir);
  const fs::path file = dir / "config.json";
  ASSERT_TRUE(write_file_atomically(file, "first"));
  EXPECT_EQ(read_file(file), "first");
  ASSERT_TRUE(write_file_atomically(file, "second, longer text"));
  EXPECT_EQ(read_file(file), "second, longer text");
  ASSERT_TRUE(write_file_atomically(file, ""));
  EXPECT_EQ(read_file(file), "");
  // Only the target is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);

  // A link at the target is replaced, its target left alone.
  const fs::path outside = home.root() / "outside.json";
  std::ofstream(outside) << "outside";
  fs::create_symlink(outside, dir / "linked.json");
  ASSERT_TRUE(write_file_atomically(dir / "linked.json", "mine"));
  EXPECT_FALSE(fs::is_symlink(dir / "linked.json"));
  EXPECT_EQ(read_file(outside), "outside");

  // Every failure names the file it was about.
  auto missing = write_file_atomically(home.root() / "no" / "such" / "f.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to write '" + (home.root() / "no" / "such" / "f.json").string() +
                                 "': No such file or directory (os error 2)");
  fs::create_directories(dir / "a-folder");
  auto onto_folder = write_file_atomically(dir / "a-folder", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), "Failed to write '" + (dir / "a-folder").string() + "': Is a directory (os error 21)");
}

// A writer killed between its link and its rename leaves ".<name>.tmp-<pid>-<n>"; the next write in
// that folder removes the leftovers of dead writers and nothing else.
TEST(AtomicFileWrite, NextWriteRemovesDeadWritersLeftovers) {
  test::TempHome home;
  const fs::path dir = home.root() / "robot";
  fs::create_directories(dir);
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead), self = std::to_string(getpid());
  const std::vector<std::pair<std::string, bool>> entries = {
      {".config.json.tmp-" + d + "-3", false},         // a dead writer's: removed
      {".remote_config.json.tmp-" + d + "-0", false},  // another file of the same folder: removed
      {".config.json.tmp-" + self + "-7", true},       // a live writer's (this process): kept
      {".config.json.tmp-1-2", true},                  // pid 1 lives: kept
      {".config.json.tmp-" + d, true},                 // not the pattern: kept
      {"config.json.tmp-" + d + "-3", true},           // not hidden: kept
      {".config.json.tmp-" + d + "-x", true},          // not the pattern: kept
  };
  for (const auto& [name, kept] : entries) std::ofstream(dir / name) << "partial";
  fs::create_directory(dir / (".folder.json.tmp-" + d + "-1"));  // only regular files go
  ASSERT_TRUE(write_file_atomically(dir / "config.json", "new"));
  for (const auto& [name, kept] : entries) EXPECT_EQ(fs::exists(dir / name), kept) << name;
  EXPECT_TRUE(fs::is_directory(dir / (".folder.json.tmp-" + d + "-1")));
  EXPECT_EQ(read_file(dir / "config.json"), "new");
}

TEST(AtomicFileWrite, ReadsOnlyUtf8) {
  test::TempHome home;
  const fs::path file = home.root() / "f.json";
  std::ofstream(file, std::ios::binary) << "{\"a\":\"\xFF\"}";
  auto bad = read_utf8_file(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to read '" + file.string() + "': stream did not contain valid UTF-8");
  auto missing = read_utf8_file(home.root() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to read '" + (home.root() / "missing.json").string() + "': No such file or directory (os error 2)");
  std::ofstream(file, std::ios::binary) << "{\"a\":\"\u00e9\"}";
  EXPECT_EQ(read_utf8_file(file).value(), "{\"a\":\"\u00e9\"}");
}

}  // namespace
}  // namespace pelmor::configuration
