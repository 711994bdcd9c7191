// Whole-file reads, complete writes and the durable replacement every state file goes through.
#include "base/fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/unique_fd.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

// The names in the test's folder, its own "home" left out.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "home") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadFile, WholeContentOrTheSystemsError) {
  TempHome home;
  const std::string big(100'000, 'x');
  write_file(home.root() / "big", big);
  write_file(home.root() / "empty", "");
  EXPECT_EQ(pelmor::read_file(home.root() / "big").value(), big);
  EXPECT_EQ(pelmor::read_file(home.root() / "empty").value(), "");
  EXPECT_EQ(pelmor::read_file(home.root() / "missing").error().value(), ENOENT);
  EXPECT_EQ(pelmor::read_file(home.root()).error().value(), EISDIR);
  // A limit refuses a larger file instead of cutting it.
  EXPECT_EQ(pelmor::read_file(home.root() / "big", big.size()).value(), big);
  EXPECT_EQ(pelmor::read_file(home.root() / "big", big.size() - 1).error().value(), EFBIG);
}

TEST(ReplaceFileDurably, NewContentModeAndNoTemporaryLeft) {
  TempHome home;
  const fs::path f = home.root() / "state.json";
  ASSERT_FALSE(replace_file_durably(f, "first"));
  ASSERT_FALSE(replace_file_durably(f, "second, longer"));
  EXPECT_EQ(pelmor::read_file(f).value(), "second, longer");
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"state.json"});
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(replace_file_durably(f, "x", {.mode = 0755}));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const mode_t mask = ::umask(022);
  ASSERT_FALSE(replace_file_durably(f, "x", {.mode = std::nullopt}));
  ::umask(mask);
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ReplaceFileDurably, ALinkIsReplacedAndAFolderRefused) {
  TempHome home;
  const fs::path target = home.root() / "elsewhere";
  write_file(target, "keep");
  fs::create_symlink(target, home.root() / "link");
  ASSERT_FALSE(replace_file_durably(home.root() / "link", "new"));
  EXPECT_EQ(pelmor::read_file(target).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(home.root() / "link"));
  EXPECT_EQ(pelmor::read_file(home.root() / "link").value(), "new");
  fs::remove(home.root() / "link");
  fs::create_symlink(target, home.root() / "link");
  EXPECT_EQ(replace_file_durably(home.root() / "link", "new", {.refuse_link = true}).value(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(home.root() / "link"));
  EXPECT_EQ(pelmor::read_file(target).value(), "keep");

  fs::create_directory(home.root() / "folder");
  ReplaceStep step{};
  EXPECT_EQ(replace_file_durably(home.root() / "folder", "x", {.failed_step = &step}).value(), EISDIR);
  EXPECT_EQ(step, ReplaceStep::Rename);
  EXPECT_TRUE(fs::is_directory(home.root() / "folder"));
  EXPECT_EQ(names_in(home.root()), (std::vector<std::string>{"elsewhere", "folder", "link"}));

  EXPECT_EQ(replace_file_durably(home.root() / "no" / "such", "x", {.failed_step = &step}).value(), ENOENT);
  EXPECT_EQ(step, ReplaceStep::Create);
}

// The streaming form: the old file stays whole until the commit; a writer dropped uncommitted leaves
// it as it was and nothing beside it.
TEST(DurableWriter, TheOldFileStaysUntilTheCommitAndADroppedWriteLeavesNothing) {
  TempHome home;
  const fs::path f = home.root() / "model.bin";
  ASSERT_FALSE(replace_file_durably(f, "old"));
  {
    auto w = DurableWriter::open(f);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_FALSE(write_all(w->fd(), "new, in "));
    ASSERT_FALSE(write_all(w->fd(), "two pieces"));
    EXPECT_EQ(pelmor::read_file(f).value(), "old");
  }
  EXPECT_EQ(pelmor::read_file(f).value(), "old");
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"model.bin"});

  auto w = DurableWriter::open(f);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE(write_all(w->fd(), "new, in "));
  ASSERT_FALSE(write_all(w->fd(), "two pieces"));
  ASSERT_FALSE(w->commit());
  EXPECT_EQ(pelmor::read_file(f).value(), "new, in two pieces");
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"model.bin"});

  ReplaceStep step{};
  EXPECT_EQ(DurableWriter::open(home.root() / "no" / "model.bin", {.failed_step = &step}).error().value(), ENOENT);
  EXPECT_EQ(step, ReplaceStep::Create);
}

// A reader at any moment sees one whole version, never an empty or a cut one.
TEST(ReplaceFileDurably, AReaderInATightLoopSeesOnlyWholeVersions) {
  TempHome home;
  const fs::path f = home.root() / "keys.json";
  const std::string a(3000, 'a'), b(5000, 'b');
  ASSERT_FALSE(replace_file_durably(f, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 80; ++i) ASSERT_FALSE(replace_file_durably(f, i % 2 ? a : b));
    done = true;
  });
  std::size_t reads = 0;
  while (!done) {
    auto text = pelmor::read_file(f);
    ASSERT_TRUE(text) << text.error().message();
    ASSERT_TRUE(*text == a || *text == b) << "a read of " << text->size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"keys.json"});
}

TEST(ReplaceFileDurably, WritersOfOneProcessDoNotShareATemporary) {
  TempHome home;
  const fs::path f = home.root() / "shared";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const std::string mine(2000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(replace_file_durably(f, mine));
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = pelmor::read_file(f).value();
  ASSERT_EQ(text.size(), 2000u);
  EXPECT_EQ(text, std::string(2000, text[0]));
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"shared"});
}

TEST(ReplaceTempWriter, ThePidOfATemporarysName) {
  struct Case {
    std::string name;
    pid_t pid;
  };
  const Case cases[] = {
      {".state.json.tmp-123-0", 123},
      {".a.tmp-7-15", 7},
      {"state.json", 0},
      {".state.json", 0},
      {"state.json.tmp-123-0", 0},
      {".a.tmp--1", 0},
      {".a.tmp-12-", 0},
      {".a.tmp-1x-2", 0},
      {".tmp-5-1", 0},
      {".a.tmp-1234567890-1", 0},
      {".a.tmp-9-1.json", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_temp_writer(c.name), c.pid) << c.name;
}

TEST(ReplaceFileDurablyAt, AFolderWithoutWriteRightsFailsAtCreate) {
  TempHome home;
  const fs::path f = home.root() / "s";
  ASSERT_FALSE(replace_file_durably(f, "x"));
  const UniqueFd dir(::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_EQ(::chmod(home.root().c_str(), 0500), 0);  // the temporary cannot be created
  const bool as_root = ::geteuid() == 0;
  ReplaceStep step{};
  const auto ec = replace_file_durably_at(dir.get(), "s", "y", {.failed_step = &step});
  ::chmod(home.root().c_str(), 0700);
  if (!as_root) {
    EXPECT_EQ(ec.value(), EACCES);
    EXPECT_EQ(step, ReplaceStep::Create);
  }
  EXPECT_EQ(pelmor::read_file(f).value(), as_root ? "y" : "x");
}

}  // namespace
}  // namespace pelmor::test
