// Whole-file reads, complete writes, the durable replacement every state file goes through, and the
// renames that never land on another file.
#include "base/fs_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <variant>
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
  // A leftover temporary whose name begins with a dot is listed too, since directory_iterator
  // skips only "." and "..". The tests below rely on that to notice one.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "home") out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted; expected lists must be
  // written in sorted order as well.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadFile, WholeContentOrTheSystemsError) {
  TempHome home;
  const std::string big(100'000, 'x');
  write_file(home.root() / "big", big);
  write_file(home.root() / "empty", "");
  // The qualified name picks the function under test, which returns a value or an error. The plain
  // read_file used further down gives the text itself.
  EXPECT_EQ(pelmor::read_file(home.root() / "big").value(), big);
  EXPECT_EQ(pelmor::read_file(home.root() / "empty").value(), "");
  EXPECT_EQ(pelmor::read_file(home.root() / "missing").error().value(), ENOENT);
  // On Linux a folder can be opened for reading and only the read fails with EISDIR, so this
  // covers an error that can come after a successful open.
  EXPECT_EQ(pelmor::read_file(home.root()).error().value(), EISDIR);
  // A limit refuses a larger file instead of cutting it.
  EXPECT_EQ(pelmor::read_file(home.root() / "big", big.size()).value(), big);
  // The limit is inclusive: 100,000 bytes pass a limit of 100,000 and fail one of 99,999.
  EXPECT_EQ(pelmor::read_file(home.root() / "big", big.size() - 1).error().value(), EFBIG);
}

TEST(ReplaceFileDurably, NewContentModeAndNoTemporaryLeft) {
  TempHome home;
  const fs::path f = home.root() / "state.json";
  // The result is an error code, which converts to true on failure, so ASSERT_FALSE here means the
  // replacement succeeded.
  ASSERT_FALSE(replace_file_durably(f, "first"));
  ASSERT_FALSE(replace_file_durably(f, "second, longer"));
  EXPECT_EQ(pelmor::read_file(f).value(), "second, longer");
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"state.json"});
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits that st_mode also carries. With no mode given the
  // file is private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file standing there has mode 0600, so the 0755 seen afterwards shows that the mode comes
  // from the options and not from the file replaced.
  ASSERT_FALSE(replace_file_durably(f, "x", {.mode = 0755}));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The umask belongs to the whole process, so the old one is saved and put back. A fixed 022
  // makes the result predictable: 0666 without the bits of 022 is 0644.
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
  // The link's own name gets the new file and the link is not followed, so the target keeps its
  // text.
  ASSERT_FALSE(replace_file_durably(home.root() / "link", "new"));
  EXPECT_EQ(pelmor::read_file(target).value(), "keep");
  EXPECT_FALSE(fs::is_symlink(home.root() / "link"));
  EXPECT_EQ(pelmor::read_file(home.root() / "link").value(), "new");
  // The name now holds a regular file, and create_symlink fails on a name that exists, so it has
  // to go before the second half can set up a link again.
  fs::remove(home.root() / "link");
  fs::create_symlink(target, home.root() / "link");
  // With refuse_link the same call gives ELOOP and changes neither the link nor its target.
  EXPECT_EQ(replace_file_durably(home.root() / "link", "new", {.refuse_link = true}).value(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(home.root() / "link"));
  EXPECT_EQ(pelmor::read_file(target).value(), "keep");

  fs::create_directory(home.root() / "folder");
  ReplaceStep step{};
  // A file cannot be renamed over a folder. The failure comes at the last step, when the temporary
  // is already written, so the listing below also proves the clean-up after a late error.
  EXPECT_EQ(replace_file_durably(home.root() / "folder", "x", {.failed_step = &step}).value(), EISDIR);
  EXPECT_EQ(step, ReplaceStep::Rename);
  EXPECT_TRUE(fs::is_directory(home.root() / "folder"));
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(names_in(home.root()), (std::vector<std::string>{"elsewhere", "folder", "link"}));

  // The step still holds Rename from the call before, so finding Create afterwards shows that this
  // call set it.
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
    // The inner block ends this writer's life without a commit, which is what drops the write.
    auto w = DurableWriter::open(f);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_FALSE(write_all(w->fd(), "new, in "));
    ASSERT_FALSE(write_all(w->fd(), "two pieces"));
    // Both pieces are already written to the descriptor here, yet a read by name still finds the
    // old text.
    EXPECT_EQ(pelmor::read_file(f).value(), "old");
  }
  EXPECT_EQ(pelmor::read_file(f).value(), "old");
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"model.bin"});

  // Opening again after a dropped writer must work, so nothing of the first attempt may stand in
  // the way.
  auto w = DurableWriter::open(f);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE(write_all(w->fd(), "new, in "));
  ASSERT_FALSE(write_all(w->fd(), "two pieces"));
  ASSERT_FALSE(w->commit());
  EXPECT_EQ(pelmor::read_file(f).value(), "new, in two pieces");
  // The second writer is still alive at this point, so the temporary's name is gone through the
  // commit itself and not through the destructor.
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"model.bin"});

  ReplaceStep step{};
  EXPECT_EQ(DurableWriter::open(home.root() / "no" / "model.bin", {.failed_step = &step}).error().value(), ENOENT);
  EXPECT_EQ(step, ReplaceStep::Create);
}

// A reader at any moment sees one whole version, never an empty or a cut one.
TEST(ReplaceFileDurably, AReaderInATightLoopSeesOnlyWholeVersions) {
  TempHome home;
  const fs::path f = home.root() / "keys.json";
  // The two versions differ in length as well as in letter, so a cut, empty or mixed read equals
  // neither, and its size in the message tells which kind it was.
  const std::string a(3000, 'a'), b(5000, 'b');
  // The first version is in place before the writer starts, so the reader has no moment at which a
  // missing file would be excusable.
  ASSERT_FALSE(replace_file_durably(f, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write b and odd ones a, so each replacement changes the content and the last
    // one, round 79, leaves a.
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
  // Without at least one read during the writing, the loop would have passed without testing
  // anything.
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"keys.json"});
}

TEST(ReplaceFileDurably, WritersOfOneProcessDoNotShareATemporary) {
  TempHome home;
  const fs::path f = home.root() / "shared";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run; the rest is shared by reference and outlives them through the joins below.
    writers.emplace_back([&, t] {
      const std::string mine(2000, static_cast<char>('a' + t));
      // With a shared temporary, one thread's rename would take the file away from another, whose
      // own rename would then fail. So each of the 80 calls has to succeed, not just the last.
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(replace_file_durably(f, mine));
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = pelmor::read_file(f).value();
  ASSERT_EQ(text.size(), 2000u);
  // Any of the four writers may come last, so the test asks only that all 2000 bytes are the same
  // letter: one writer's text, whole.
  EXPECT_EQ(text, std::string(2000, text[0]));
  EXPECT_EQ(names_in(home.root()), std::vector<std::string>{"shared"});
}

TEST(ReplaceTempWriter, ThePidOfATemporarysName) {
  struct Case {
    std::string name;
    pid_t pid;
  };
  // A temporary's name is a dot, the file's name, ".tmp-", the pid, a dash and a number, with
  // nothing after it. Whatever misses a part gives 0, which is no process's own pid: no leading
  // dot, no file name, a sign, a stray letter or an added suffix. Ten digits are refused too, even
  // where the number would fit a pid_t.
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
  // Rights to create a file are checked when it is created, so a descriptor opened before the
  // chmod does not get round the folder's new mode.
  const UniqueFd dir(::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_EQ(::chmod(home.root().c_str(), 0500), 0);  // the temporary cannot be created
  // Root is not held back by the mode bits, so for root the replacement succeeds and the last
  // check expects "y" instead of "x".
  const bool as_root = ::geteuid() == 0;
  ReplaceStep step{};
  // The result is only stored here and checked once the folder's rights are back, so a failed
  // check cannot leave the folder closed.
  const auto ec = replace_file_durably_at(dir.get(), "s", "y", {.failed_step = &step});
  ::chmod(home.root().c_str(), 0700);
  if (!as_root) {
    EXPECT_EQ(ec.value(), EACCES);
    EXPECT_EQ(step, ReplaceStep::Create);
  }
  EXPECT_EQ(pelmor::read_file(f).value(), as_root ? "y" : "x");
}

// A file set aside takes the first free name and never lands on another file: what stood at a taken
// name is left as it was, and the pieces of one file (a database and its logs) move under one name.
TEST(SetAside, TheFirstFreeNameNeverOverAnotherFile) {
  using Files = std::map<std::string, std::string>;
  static constexpr const char* LOGS[] = {"-journal", "-wal"};
  struct Case {
    const char* name;
    Files before;
    // The tries count the names, the plain suffix included: with 2, only f.old and f.old-1 are
    // tried, and EEXIST comes back when both are taken.
    int tries;
    bool with_logs;
    std::variant<std::string, int> result;  // the name taken, or the errno
    Files after;
  };
  const std::vector<Case> cases = {
      {"a free name", {{"f", "F"}}, 10, false, "f.old", {{"f.old", "F"}}},
      {"the first name taken",
       {{"f", "F"}, {"f.old", "other"}},
       10,
       false,
       "f.old-1",
       {{"f.old", "other"}, {"f.old-1", "F"}}},
      {"every name taken",
       {{"f", "F"}, {"f.old", "a"}, {"f.old-1", "b"}},
       2,
       false,
       EEXIST,
       {{"f", "F"}, {"f.old", "a"}, {"f.old-1", "b"}}},
      {"nothing there", {{"g", "G"}}, 10, false, ENOENT, {{"g", "G"}}},
      {"the logs move with the file",
       {{"f", "F"}, {"f-wal", "W"}},
       10,
       true,
       "f.old",
       {{"f.old", "F"}, {"f.old-wal", "W"}}},
      // A log's name under the first name is taken, though this file has no such log: a log of
      // another file would stand beside it.
      {"a name taken by a log alone",
       {{"f", "F"}, {"f.old-journal", "J"}},
       10,
       true,
       "f.old-1",
       {{"f.old-journal", "J"}, {"f.old-1", "F"}}},
      {"the logs of a file already gone", {{"f-wal", "W"}}, 10, true, "f.old", {{"f.old-wal", "W"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // A folder of its own keeps the test's "home" out of the listing, so the map below can be
    // compared whole.
    const fs::path dir = home.root() / "d";
    fs::create_directories(dir);
    for (const auto& [name, body] : c.before) write_file(dir / name, body);
    auto r = set_aside(dir / "f", ".old", c.tries,
                       c.with_logs ? std::span<const char* const>(LOGS) : std::span<const char* const>());
    if (const auto* taken = std::get_if<std::string>(&c.result)) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, dir / *taken);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().value(), std::get<int>(c.result));
    }
    // The map holds names and contents, so it shows a file that was overwritten as well as one
    // that was moved or lost, whatever the listing order.
    Files after;
    for (const auto& e : fs::directory_iterator(dir)) after[e.path().filename().string()] = read_file(e.path());
    EXPECT_EQ(after, c.after);
  }
}

// Each rename of a set-aside cut in turn: the pieces move in the plan's order, the logs before the
// file, and when one cannot move those moved go back, last first, so the file stands with its logs as
// it was; a name taken meanwhile (EEXIST) sends the whole set-aside on to the next name.
TEST(SetAside, ARenameThatFailsTakesBackWhatMoved) {
  using Files = std::map<std::string, std::string>;
  using Moves = std::vector<std::pair<std::string, std::string>>;
  static constexpr const char* LOGS[] = {"-journal", "-wal"};
  const Files before = {{"f", "F"}, {"f-journal", "J"}, {"f-wal", "W"}};
  const Moves plan = {{"f-journal", "f.old-journal"}, {"f-wal", "f.old-wal"}, {"f", "f.old"}};
  const Moves undone_1 = {{"f.old-journal", "f-journal"}};
  // Undoing runs backwards: the log moved second returns first. The file itself is absent, since
  // it is the last to move and nothing after it can fail.
  const Moves undone_2 = {{"f.old-wal", "f-wal"}, {"f.old-journal", "f-journal"}};
  const Moves next_name = {{"f-journal", "f.old-1-journal"}, {"f-wal", "f.old-1-wal"}, {"f", "f.old-1"}};
  const auto join = [](std::initializer_list<Moves> parts) {
    Moves all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    const char* name;
    // The count runs over the whole set-aside and is not restarted for the next name, so exactly
    // one rename fails and the ones that undo it or follow it are real.
    std::size_t fails_at;  // the rename that fails, counted from 0 (npos: none)
    int err;
    Moves renames;                          // every rename asked for, in order
    std::variant<std::string, int> result;  // the name taken, or the errno
    Files after;
  };
  // In the last case calls 0 and 1 move the logs and call 2 answers EEXIST. Two calls then take
  // the logs back and three move everything under f.old-1, eight in all. Any other error ends the
  // set-aside after the undoing.
  const Case cases[] = {
      {"none fails", std::string::npos, 0, plan, "f.old", {{"f.old", "F"}, {"f.old-journal", "J"}, {"f.old-wal", "W"}}},
      {"the first log cannot move", 0, EACCES, {plan[0]}, EACCES, before},
      {"the second log cannot move", 1, EIO, join({{plan[0], plan[1]}, undone_1}), EIO, before},
      {"the file cannot move", 2, EXDEV, join({plan, undone_2}), EXDEV, before},
      {"the file's name taken meanwhile",
       2,
       EEXIST,
       join({plan, undone_2, next_name}),
       "f.old-1",
       {{"f.old-1", "F"}, {"f.old-1-journal", "J"}, {"f.old-1-wal", "W"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path dir = home.root() / "d";
    fs::create_directories(dir);
    for (const auto& [name, body] : before) write_file(dir / name, body);
    Moves renames;
    const auto rename = [&](const fs::path& from, const fs::path& to) {
      // The call is recorded before it may fail, so the failed rename is part of the expected list
      // although it touches nothing on disk.
      renames.emplace_back(from.filename().string(), to.filename().string());
      // The vector already holds this call, hence the minus one. With npos the comparison is never
      // true and each rename goes through.
      if (renames.size() - 1 == c.fails_at) return std::error_code(c.err, std::system_category());
      return rename_no_replace(from, to);
    };
    // The plan names both logs whether or not they exist, in the order in which the renames are
    // expected below.
    EXPECT_EQ(set_aside_plan(dir / "f", dir / "f.old", LOGS),
              (std::vector<AsideMove>{{dir / "f-journal", dir / "f.old-journal"},
                                      {dir / "f-wal", dir / "f.old-wal"},
                                      {dir / "f", dir / "f.old"}}));
    auto r = set_aside(dir / "f", ".old", 10, LOGS, rename);
    if (const auto* taken = std::get_if<std::string>(&c.result)) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, dir / *taken);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().value(), std::get<int>(c.result));
    }
    EXPECT_EQ(renames, c.renames);
    Files after;
    for (const auto& e : fs::directory_iterator(dir)) after[e.path().filename().string()] = read_file(e.path());
    EXPECT_EQ(after, c.after);
  }
}

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  TempHome home;
  write_file(home.root() / "a", "A");
  write_file(home.root() / "b", "B");
  EXPECT_EQ(rename_no_replace(home.root() / "a", home.root() / "b").value(), EEXIST);
  EXPECT_EQ(read_file(home.root() / "b"), "B");
  // This move also shows that the refused one left "a" where it was.
  EXPECT_FALSE(rename_no_replace(home.root() / "a", home.root() / "c"));
  EXPECT_EQ(read_file(home.root() / "c"), "A");
  // By now "a" has moved to "c", so the source is missing and the error is ENOENT although the
  // target name is free.
  EXPECT_EQ(rename_no_replace(home.root() / "a", home.root() / "d").value(), ENOENT);
}

}  // namespace
}  // namespace pelmor::test
