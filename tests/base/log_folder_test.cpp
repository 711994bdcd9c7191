/*
 * Checks how the last lines of log files are read, how a folder's tails are merged by timestamp
 * and how the folder is cleared, down to the error texts. Tables give the edge cases, while
 * naive_last_lines and naive_tail_all work out the expected answer for larger inputs in the
 * plainest way. A Utf8CheckMemory carries knowledge from one read to the next, so the tests that
 * use one run their steps in order, each on the files the step before left. Where root would pass
 * a permission check, a forked child gives up its rights and reports back by pipe or exit status.
 */
#include "services/log/log_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The plain reading of the rule: split on line feeds, drop one carriage return, keep the last n.
Lines naive_last_lines(const std::string& text, std::size_t n) {
  Lines all;
  std::size_t start = 0;
  // The loop stops once the start reaches the end, so a final line feed adds no empty line:
  // "a\n\n" gives "a" and "", not three lines.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Only one carriage return goes, so "b\r\r" keeps one of its two.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    all.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The size is compared first, so the subtraction cannot reach before the beginning, even for a
  // very large n.
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

TEST(ReadLastLines, SplitsLikeTheLineReader) {
  TempHome home;
  const fs::path f = home.root() / "a.log";
  struct Case {
    std::string text;
    std::uint64_t count;
    Lines want;
  };
  // The table fixes that an unfinished last line counts like a finished one, that a count of 0
  // gives nothing, and that the largest possible count means the whole file and must not overflow.
  const std::vector<Case> cases = {
      {"", 5, {}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\r\nb\r\r\n", 5, {"a", "b\r"}},
      {"a\n\n", 5, {"a", ""}},
      {"\n", 1, {""}},
      {"a\nb\n", 0, {}},
      {"x\ny\n", UINT64_MAX, {"x", "y"}},
  };
  for (const auto& c : cases) {
    write_file(f, c.text);
    auto r = read_last_lines(f, c.count);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // A missing file is no error: it reads as a log without lines.
  EXPECT_EQ(read_last_lines(home.root() / "missing.log", 3).value(), Lines{});
}

TEST(ReadLastLines, LargeFilesMatchTheWholeFileReading) {
  TempHome home;
  const fs::path f = home.root() / "big.log";
  std::string text;
  // The padding runs from 0 to 96 characters, so line starts and the two-byte character fall at
  // ever different offsets against any block size the reader uses.
  for (int i = 0; text.size() < 300000; ++i)
    text += "line " + std::to_string(i) + std::string(i % 97, 'x') + "\u00e9\n";
  text += "unterminated";
  write_file(f, text);
  // The counts go from the last line alone to more lines than the file holds: a line takes at
  // least nine bytes, so about 300,000 bytes hold far fewer than 100,000 lines.
  for (std::size_t n : {1u, 2u, 7u, 200u, 1000u, 100000u})
    EXPECT_EQ(read_last_lines(f, n).value(), naive_last_lines(text, n)) << n;
  // A multi-byte character across the read buffer's boundary is fine.
  std::string straddle(65535, 'a');
  // After 65,535 one-byte letters the character's two bytes lie at offsets 65,535 and 65,536, one
  // on each side of the 64 KiB mark.
  straddle += "\u00e9\nend\n";
  write_file(f, straddle);
  EXPECT_EQ(read_last_lines(f, 1).value(), Lines{"end"});
}

TEST(ReadLastLines, InvalidUtf8AnywhereAndUnreadableFilesFail) {
  TempHome home;
  const fs::path f = home.root() / "bad.log";
  // The bad byte is in the first line with some 200,000 good bytes after it. Asking for one line
  // still fails, so the whole file is checked and not just the part returned.
  std::string text = "ok \xff\n";
  for (int i = 0; i < 20000; ++i) text += "fine line\n";
  write_file(f, text);
  EXPECT_EQ(read_last_lines(f, 1).error(), "Failed to read log file: stream did not contain valid UTF-8");
  // The byte E2 opens a three-byte character and only one more byte follows, so a file that ends
  // inside a character is invalid too.
  write_file(f, "cut \xe2\x82");
  EXPECT_EQ(read_last_lines(f, 1).error(), "Failed to read log file: stream did not contain valid UTF-8");
  // A folder gets the "read" message and not the "open" one that a file without read rights gets
  // below.
  fs::create_directories(home.root() / "dir.log");
  EXPECT_EQ(read_last_lines(home.root() / "dir.log", 1).error(),
            "Failed to read log file: Is a directory (os error 21)");
}

// One file through a memory of its own, step after step: what each read answers and how many bytes
// it had to check. Unchanged files cost nothing, grown ones only what was added (a character cut at
// the old end included), and anything else is checked whole.
TEST(ReadLastLines, CheckedBytesAreNotCheckedAgain) {
  TempHome home;
  const fs::path f = home.root() / "run.log";
  const fs::path other = home.root() / "other.log";
  // One memory serves all the steps; a fresh one would count every file in full and prove nothing.
  Utf8CheckMemory memory;
  const std::string bad = "Failed to read log file: stream did not contain valid UTF-8";
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next read.
  const auto append = [&](const std::string& text) { std::ofstream(f, std::ios::binary | std::ios::app) << text; };
  // Same size, new contents; the time is set apart, as a write a moment later gets.
  const auto rewrite_same_size = [&](const std::string& text) {
    write_file(f, text);
    // UTIME_OMIT leaves the access time alone; only the modification time is set, to a fixed
    // moment that differs from the one remembered.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  };
  const std::string big(100'000, 'a');
  struct Step {
    const char* what;
    std::function<void()> change;
    std::variant<Lines, std::string> want;  // the last two lines, or the error
    std::uint64_t checked;
  };
  // The numbers are byte counts: the first read checks 100,000 letters plus the 9 bytes of
  // "\none\ntwo\n". The cut character costs 4 bytes with "caf\xc3", and completing it only the 2
  // new ones, so the waiting lead byte is not counted twice. The files written anew are larger
  // than the one before, as a grown file would be, and one even shares its first 200,001 bytes
  // with it, yet all of them are checked whole.
  const std::vector<Step> steps = {
      {"first read", [&] { write_file(f, big + "\none\ntwo\n"); }, Lines{"one", "two"}, big.size() + 9},
      {"unchanged", [] {}, Lines{"one", "two"}, 0},
      {"grown", [&] { append("three\n"); }, Lines{"two", "three"}, 6},
      {"grown to a cut character", [&] { append("caf\xc3"); }, bad, 4},
      {"unchanged, still cut", [] {}, bad, 0},
      {"the character completed", [&] { append("\xa9\n"); }, Lines{"three", "caf\u00e9"}, 2},
      {"grown with a bad byte", [&] { append("x\xff\n"); }, bad, 3},
      {"unchanged, still bad", [] {}, bad, 0},
      {"written anew, larger", [&] { write_file(f, big + big + "\nnew\n"); }, Lines{big + big, "new"},
       2 * big.size() + 5},
      {"written anew, larger, with another start", [&] { write_file(f, "b" + big.substr(1) + big + "\nnew\nmore\n"); },
       Lines{"new", "more"}, 2 * big.size() + 10},
      {"written anew, larger, with the same start",
       [&] { write_file(f, "b" + big.substr(1) + big + "\nNEW\nmore\nx\n"); }, Lines{"more", "x"}, 2 * big.size() + 12},
      {"shrunk", [&] { write_file(f, "a\nb\n"); }, Lines{"a", "b"}, 4},
      {"rewritten at the same size with a bad byte", [&] { rewrite_same_size("a\n\xff\n"); }, bad, 4},
      {"replaced by another file",
       [&] {
         // The new file has 6 bytes where the old one had 4, so by size alone it could pass for a
         // grown one. The rename puts another inode under the name, and all 6 bytes are checked.
         write_file(other, "a\nb\n\xff\n");
         fs::rename(other, f);
       },
       bad, 6},
  };
  for (const auto& step : steps) {
    step.change();
    // The counter runs on over the life of the memory, so each step is judged by the difference.
    const auto before = memory.bytes_checked();
    auto r = read_last_lines(f, 2, memory);
    if (const auto* lines = std::get_if<Lines>(&step.want)) {
      ASSERT_TRUE(r) << step.what << ": " << r.error();
      EXPECT_EQ(*r, *lines) << step.what;
    } else {
      ASSERT_FALSE(r) << step.what;
      EXPECT_EQ(r.error(), std::get<std::string>(step.want)) << step.what;
    }
    EXPECT_EQ(memory.bytes_checked() - before, step.checked) << step.what;
  }
}

TEST(ReadLastLines, PermissionDenied) {
  // Root reads everything, so the check runs in a child without privileges.
  TempHome home;
  const fs::path f = home.root() / "secret.log";
  // The file then gets mode 0 and the folder 0755, so that another user can reach the file and is
  // turned away by the file's own mode.
  write_file(f, "x\n");
  ::chmod(f.c_str(), 0);
  ::chmod(home.root().c_str(), 0755);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: once the user id is given up, the process may no longer
    // change its group. If the tests already run without root there is nothing to drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto r = read_last_lines(f, 1);
    const std::string msg = r ? "ok" : r.error();
    // The child leaves through _exit, so it does not run the destructors it shares with the
    // parent, which still needs the folder, and does not flush copied output buffers.
    if (::write(fds[1], msg.data(), msg.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // The loop ends when read returns 0, which needs every write end closed. That is why the parent
  // closes its own before reading; otherwise it would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status is checked before the text, so a child that could not drop its rights or write
  // to the pipe is reported as such and not as a wrong message.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got, "Failed to open log file: Permission denied (os error 13)");
}

TEST(Utf8Check, Table) {
  // The refused ones are in turn an overlong form of the zero character, a surrogate, a value
  // above U+10FFFF, a cut character and a lone continuation byte. The last entry is U+FFFD itself,
  // which is valid, so text that already holds a replacement character passes.
  const std::vector<std::pair<std::string, bool>> cases = {{"plain", true},
                                                           {"caf\u00e9 \u20ac \U0001F600", true},
                                                           {"\xc0\x80", false},
                                                           {"\xed\xa0\x80", false},
                                                           {"\xf4\x90\x80\x80", false},
                                                           {"\xe2\x82", false},
                                                           {"\x80", false},
                                                           {"\xef\xbf\xbd", true}};
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_valid_utf8(s), ok) << testing::PrintToString(s);
}

TEST(SortKey, OnlyFullTimestampsHaveOne) {
  const std::int64_t base = 1752483903000;  // 2025-07-14 09:05:03 UTC
  // The three characters after the dot are read as a signed number, so "+42" adds 42 ms and "-42"
  // takes 42 off. Two digits are too few, February 30 is no date, and what follows the stamp does
  // not matter. The epoch gives the key 0, which is a real key and differs from having none.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2025-07-14 09:05:03.042 [t] x", base + 42},
      {"2025-07-14 09:05:03.042", base + 42},
      {"2025-07-14 09:05:03.+42", base + 42},
      {"2025-07-14 09:05:03.-42 x", base - 42},
      {"2025-07-14 09:05:03.abc x", std::nullopt},
      {"2025-07-14 09:05:03,042 x", std::nullopt},
      {"2025-07-14 09:05:03.04", std::nullopt},
      {"2025-02-30 09:05:03.042", std::nullopt},
      {"2025-07-14T09:05:03.042", std::nullopt},
      {"2025-07-14 09:05:03.042\u00e9", base + 42},
      {"continuation", std::nullopt},
      {"1970-01-01 00:00:00.000", 0},
  };
  for (const auto& [line, key] : cases) EXPECT_EQ(log_line_sort_key(line), key) << line;
}

TEST(LineCounts, DefaultsAndLimits) {
  // No count gives the default, and a given one is held between 1 and the maximum, so 0 becomes 1
  // and not the default.
  EXPECT_EQ(clamp_line_count(std::nullopt, 400, 2000), 400u);
  EXPECT_EQ(clamp_line_count(0, 400, 2000), 1u);
  EXPECT_EQ(clamp_line_count(5000, 400, 2000), 2000u);
  EXPECT_EQ(clamp_line_count(UINT64_MAX, 200, 1000), 1000u);
  EXPECT_EQ(clamp_line_count(17, 200, 1000), 17u);
}

class LogFolder : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir); }
  // The folder's own listing order, as the tail sees it.
  std::vector<std::string> listing() {
    // The names stay unsorted on purpose: lines with the same stamp are merged in the order the
    // folder lists its files, and the expected results are built from this.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    return names;
  }
  TempHome home;
  // Members are initialised in the order they are declared, so home has to stay above this line.
  fs::path dir = home.root() / "logs";
};

TEST_F(LogFolder, MergedTailOrdersByTimestampThenListing) {
  // The stamps within a.log run backwards, so the merge has to sort single lines and cannot just
  // interleave files taken as sorted.
  write_file(dir / "a.log", "2025-01-01 00:00:01.300 a300\n2025-01-01 00:00:01.100 a100\n");
  write_file(dir / "b.log", "2025-01-01 00:00:01.200 b200\n");
  EXPECT_EQ(tail_all_logs(dir, 10, 10).value(),
            (Lines{"2025-01-01 00:00:01.100 a100", "2025-01-01 00:00:01.200 b200", "2025-01-01 00:00:01.300 a300"}));

  fs::remove_all(dir);
  // All stamps are equal here, which leaves only the listing order between the files and the line
  // order within x.log to decide.
  write_file(dir / "x.log", "2025-01-01 00:00:02.000 x1\n2025-01-01 00:00:02.000 x2\ncontinued\n");
  write_file(dir / "y.log", "2025-01-01 00:00:02.000 y1\n");
  Lines same;
  for (const auto& n : listing()) {
    if (n == "x.log") same.insert(same.end(), {"2025-01-01 00:00:02.000 x1", "2025-01-01 00:00:02.000 x2"});
    if (n == "y.log") same.push_back("2025-01-01 00:00:02.000 y1");
  }
  // A line without a stamp sorts before all stamped ones; it does not stay behind the line it
  // followed in its file.
  Lines want{"continued"};
  want.insert(want.end(), same.begin(), same.end());
  EXPECT_EQ(tail_all_logs(dir, 10, 10).value(), want);
  // Over the limit, the keyless line goes first.
  Lines three(want.begin() + 1, want.end());
  EXPECT_EQ(tail_all_logs(dir, 3, 10).value(), three);
  // Per file only the last lines are read.
  EXPECT_EQ(tail_all_logs(dir, 10, 1).value().size(), 2u);
  EXPECT_TRUE(tail_all_logs(dir, 0, 10).value().empty());
  EXPECT_TRUE(tail_all_logs(dir, 10, 0).value().empty());
  EXPECT_TRUE(tail_all_logs(home.root() / "none", 10, 10).value().empty());
}

TEST_F(LogFolder, WhichFilesAreReadAndWhichAreCleared) {
  const std::string line = "2025-01-01 00:00:00.000 ";
  for (const char* name : {"frontend.log", "frontend.log.1", "debug.logs", "X.LOG", "notes.txt"})
    write_file(dir / name, line + name + "\n");
  // This folder's name matches as well, but it is neither read as a log nor entered, and clearing
  // leaves it and its content alone.
  write_file(dir / "sub.log" / "inner.log", line + "inner\n");
  // The link's own name makes it a log although its target ends in .txt. The target is written on
  // the next line, so the link dangles until then.
  fs::create_symlink(home.root() / "target.txt", dir / "link.log");
  write_file(home.root() / "target.txt", line + "linked\n");

  auto tail = tail_all_logs(dir, 100, 100).value();
  // All stamps are equal, so the merged order is the listing's; sorting makes the comparison
  // independent of it.
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (Lines{line + "debug.logs", line + "frontend.log", line + "frontend.log.1", line + "linked"}));

  // Clearing is narrower than reading: debug.logs is part of the tail above but is kept here.
  EXPECT_EQ(clear_log_files(dir).value(), 3u);  // frontend.log, frontend.log.1, link.log
  EXPECT_FALSE(fs::exists(dir / "frontend.log"));
  EXPECT_FALSE(fs::exists(dir / "frontend.log.1"));
  EXPECT_FALSE(fs::is_symlink(dir / "link.log"));
  // Removing the link must not remove what it points to.
  EXPECT_TRUE(fs::exists(home.root() / "target.txt"));
  for (const char* kept : {"debug.logs", "X.LOG", "notes.txt", "sub.log/inner.log"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_EQ(clear_log_files(home.root() / "none").value(), 0u);
}

TEST_F(LogFolder, OneBadFileFailsTheTailAndAFileIsNotAFolder) {
  write_file(dir / "good.log", "2025-01-01 00:00:00.000 fine\n");
  write_file(dir / "bad.log", "\xfe\xff\n");
  // The good file does not save the call: one unreadable log gives an error and no partial tail.
  EXPECT_EQ(tail_all_logs(dir, 10, 10).error(), "Failed to read log file: stream did not contain valid UTF-8");
  const fs::path file = home.root() / "plain";
  write_file(file, "x");
  EXPECT_EQ(tail_all_logs(file, 10, 10).error(), "Failed to read log dir: Not a directory (os error 20)");
  EXPECT_EQ(clear_log_files(file).error(), "Failed to read log dir: Not a directory (os error 20)");
  // The failed clearing was given the file itself as the folder, and the file must survive that.
  EXPECT_EQ(read_file(file), "x");
}

// The merged tail as first written: every file's last lines in listing order, all sorted by key
// (keyless first), ties in reading order, the newest `total` kept.
Lines naive_tail_all(const fs::path& dir, const std::vector<std::string>& listed, std::size_t total,
                     std::size_t per_file) {
  struct Entry {
    std::optional<std::int64_t> key;
    std::string line;
  };
  std::vector<Entry> all;
  for (const auto& name : listed) {
    // The match is on ".log" anywhere in the name, case included, which takes in rotated files
    // such as "frontend.log.1".
    if (name.find(".log") == std::string::npos) continue;
    for (auto& l : naive_last_lines(read_file(dir / name), per_file)) all.push_back({log_line_sort_key(l), l});
  }
  // An empty optional compares less than any value, which puts the keyless lines first. The sort
  // has to be stable, or lines with equal stamps would lose their reading order.
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  Lines out;
  // The sizes are compared before subtracting because they are unsigned: fewer lines than the
  // total would otherwise wrap to a huge start.
  for (std::size_t i = all.size() > total ? all.size() - total : 0; i < all.size(); ++i) out.push_back(all[i].line);
  return out;
}

// Files of stamped lines, many sharing a stamp, and continuation lines: through one memory, call
// after call, the tail equals the first reading's, however the files change between calls, also
// once their last lines are kept (after their times have settled).
TEST_F(LogFolder, KeptTailsAnswerAsAFreshReadingDoes) {
  const auto stamped = [](int ms, const std::string& what) {
    return fmt::format("2025-01-01 00:00:{:02}.{:03} {}\n", ms / 1000, ms % 1000, what);
  };
  for (int f = 0; f < 12; ++f) {
    std::string text;
    // The division by 3 makes stamps collide: for i = 0 the files 0, 1 and 2 all get 0 ms, and
    // file 3 gets 1 ms. Ties between files are thus common, and every seventh line has no stamp.
    for (int i = 0; i < 30; ++i)
      text += (i % 7 == 3) ? "  continued\n" : stamped((i * 5 + f) / 3, fmt::format("f{} l{}", f, i));
    write_file(dir / fmt::format("run-{:02}.log", f), text);
  }
  write_file(dir / "notes.txt", stamped(1, "not a log"));
  // Waits until the clock is past the newest change time in the folder. Without it the second
  // round might find nothing kept, and the kept tails would go untested.
  const auto settle = [&] {
    // Kept only once the clock has passed the files' times.
    timespec newest{};
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      if (st.st_ctim.tv_sec > newest.tv_sec ||
          (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec))
        newest = st.st_ctim;
    }
    // The deadline uses the steady clock, so changes to the wall clock cannot stretch it and a
    // clock that stands still ends in a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (timespec now{}; std::chrono::steady_clock::now() < deadline;) {
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      // Strictly later, not equal: a write within the same tick could leave the same time, and an
      // unchanged time would then not prove unchanged content.
      if (now.tv_sec > newest.tv_sec || (now.tv_sec == newest.tv_sec && now.tv_nsec > newest.tv_nsec)) return;
      std::this_thread::yield();
    }
    FAIL() << "the clock did not pass the files' times";
  };
  const auto append = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary | std::ios::app) << text;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on each other. The late line at 59 s is newer than all the rest, so it must
  // show up even in the smallest tail. The half line counts as a line while it has no line feed,
  // and the next step has to lengthen it, not add a second one.
  const std::vector<Step> steps = {
      {"first reading", [] {}},
      {"unchanged", [] {}},
      {"one file grown", [&] { append("run-03.log", stamped(59'000, "late")); }},
      {"one file rewritten at the same size",
       [&] {
         // The last character before the final line feed changes, so the size stays the same while
         // the file's last line, which every ask includes, differs.
         std::string text = read_file(dir / "run-05.log");
         text[text.size() - 2] = 'X';
         write_file(dir / "run-05.log", text);
       }},
      {"one file replaced by another", [&] { fs::rename(dir / "run-07.log", dir / "run-01.log"); }},
      {"one file removed", [&] { fs::remove(dir / "run-09.log"); }},
      {"one file added", [&] { write_file(dir / "run-99.log", stamped(2'000, "new") + "tail without end"); }},
      {"a line cut short, then completed", [&] { append("run-02.log", "2025-01-01 00:00:58.000 half"); }},
      {"completed", [&] { append("run-02.log", " done\n"); }},
  };
  // One memory per shape of ask, as the calibration panel asks the same again and again.
  const std::vector<std::pair<std::size_t, std::size_t>> asks = {{400, 200}, {25, 10}, {5, 1}, {1000, 3}};
  // The memories live across all steps and both rounds, so what one step leaves in them is put to
  // the test by the next change.
  std::vector<std::unique_ptr<Utf8CheckMemory>> memories;
  for (std::size_t i = 0; i < asks.size(); ++i) memories.push_back(std::make_unique<Utf8CheckMemory>());
  for (const auto& step : steps) {
    step.change();
    // The first round reads right after the change, while the files' times are fresh; the second
    // reads the same files once those times have settled. Both must give the same answer.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < asks.size(); ++i) {
        const auto [total, per_file] = asks[i];
        auto got = tail_all_logs(dir, total, per_file, *memories[i]);
        ASSERT_TRUE(got) << step.what << ": " << got.error();
        // The expected tail is worked out anew from the files and the current listing, since
        // renames, removals and additions can change the order of ties.
        EXPECT_EQ(*got, naive_tail_all(dir, listing(), total, per_file))
            << step.what << " " << total << "/" << per_file;
      }
      settle();  // the second round reads what the first kept
    }
  }
}

TEST(ClearLogFiles, UndeletableFilesAreSkipped) {
  // In a sticky folder an unprivileged user cannot remove root's file but can remove its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up two owners";
  // mkdtemp writes the final name over the X's, so this has to be an array that can be changed and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/pelmor-sticky-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ::chmod(dir.c_str(), 01777);
  // Written before the fork, while the process is still root, so the file belongs to root.
  write_file(dir / "root.log", "x\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes before the user, as the right to change it is lost with root. The files
    // written next then belong to the unprivileged user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    write_file(dir / "mine.log", "x\n");
    write_file(dir / "mine.log.1", "x\n");
    // The count covers only the files really removed, 2 of 3, and the one that cannot be removed
    // does not turn the result into an error.
    auto r = clear_log_files(dir);
    ::_exit(r && *r == 2 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(dir / "root.log"));
  EXPECT_FALSE(fs::exists(dir / "mine.log"));
  // The folder lies outside any TempHome, so the test has to remove it itself, with the root.log
  // that was left.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelmor::test
