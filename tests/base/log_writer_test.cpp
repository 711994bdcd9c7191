#include "services/log/log_writer.hpp"

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "command/app_context.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/secret_spellings.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(LogTimestamp, UtcWithTruncatedMilliseconds) {
  const auto t = sys_days(year{2025} / 7 / 14) + 9h + 5min + 3s + 42999us;
  EXPECT_EQ(log_timestamp_at(system_clock::time_point(duration_cast<system_clock::duration>(t.time_since_epoch()))),
            "2025-07-14 09:05:03.042");
  EXPECT_EQ(log_timestamp_at(system_clock::time_point(42ms)), "1970-01-01 00:00:00.042");
  EXPECT_EQ(log_timestamp_at(system_clock::time_point(-1500ms)), "1970-01-01 00:00:00.000");
  EXPECT_EQ(log_timestamp().size(), 23u);
}

TEST(LogSettings, ParsingAndDefaults) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> parse = {
      {"5", 5},
      {"+5", 5},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"007", 7}};
  for (const auto& [text, want] : parse) EXPECT_EQ(parse_log_setting(text), want) << "'" << text << "'";

  EnvGuard env;
  env.unset("TANDRELL_LOG_MAX_BYTES");
  env.unset("TANDRELL_LOG_MAX_FILES");
  EXPECT_EQ(log_max_bytes(), 5242880u);
  EXPECT_EQ(log_max_files(), 5u);
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> values = {
      // value, as max bytes, as max files
      {"0", 5242880, 0}, {" 5", 5242880, 5}, {"-3", 5242880, 5}, {"+100", 100, 100}, {"abc", 5242880, 5}, {"1", 1, 1}};
  for (const auto& [v, bytes, files] : values) {
    env.set("TANDRELL_LOG_MAX_BYTES", v);
    env.set("TANDRELL_LOG_MAX_FILES", v);
    EXPECT_EQ(log_max_bytes(), bytes) << v;
    EXPECT_EQ(log_max_files(), files) << v;
  }
}

class LogWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("TANDRELL_LOG_MAX_BYTES");
    env.unset("TANDRELL_LOG_MAX_FILES");
    dir = home.root() / "logs";
    log = dir / "app.log";
  }
  std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::string text = read_file(p), line;
    std::istringstream ss(text);
    while (std::getline(ss, line)) out.push_back(line);
    return out;
  }
  fs::path copy(int n) const { return rotated_log_path(log, static_cast<std::uint64_t>(n)); }
  TempHome home;
  EnvGuard env;
  fs::path dir, log;
};

TEST_F(LogWriter, LineFormatAndFolderCreation) {
  const fs::path deep = home.root() / "a" / "b" / "c.log";
  append_log_line(deep, "frontend/info", "hello");
  append_log_line(deep, "", "empty tag");
  append_log_line(deep, std::nullopt, "  no tag  ");
  // A line break or a terminal control in the text or the tag cannot start a line of its own.
  append_log_line(deep, "t", "two\nlines");
  append_log_line(deep, "t\n2025-01-01 00:00:00.000 [x", "esc\x1b[2J\r\tend");
  const auto lines = lines_of(deep);
  ASSERT_EQ(lines.size(), 5u);
  const std::string ts = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(ts + R"( \[frontend/info\] hello)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(ts + R"( \[\] empty tag)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(ts + "   no tag  "))) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(R"( [t] two\nlines)")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with(R"( [t\n2025-01-01 00:00:00.000 [x] esc\u{1b}[2J\r\tend)")) << lines[4];
  EXPECT_EQ(rotated_log_path("/x/y.log", 3), fs::path("/x/y.log.3"));
}

TEST_F(LogWriter, RotatesBeforeTheLineAtTheLimit) {
  write_file(log, "");
  fs::resize_file(log, 5242880 - 1);
  EXPECT_FALSE(log_needs_rotation(log));
  append_log_line(log, std::nullopt, "one more");  // just below: no rotation, may end above
  EXPECT_FALSE(fs::exists(copy(1)));
  fs::resize_file(log, 5242880);
  EXPECT_TRUE(log_needs_rotation(log));
  append_log_line(log, std::nullopt, "fresh");
  EXPECT_EQ(fs::file_size(copy(1)), 5242880u);
  EXPECT_EQ(lines_of(log).size(), 1u);
  EXPECT_FALSE(log_needs_rotation(dir / "missing.log"));
}

TEST_F(LogWriter, RotationKeepsGapsAndDropsTheOldest) {
  struct Case {
    std::string max_files;
    std::vector<int> before;  // copies present before
    std::vector<int> after;   // copies present after
  };
  const std::vector<Case> cases = {
      {"5", {1, 3}, {1, 2, 4}},
      {"5", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {"1", {1}, {1}},
      {"0", {1}, {1}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    env.set("TANDRELL_LOG_MAX_FILES", c.max_files);
    write_file(log, "current\n");
    for (int n : c.before) write_file(copy(n), "copy " + std::to_string(n) + "\n");
    ASSERT_TRUE(rotate_log_file(log));
    std::vector<int> present;
    for (int n = 1; n <= 6; ++n)
      if (fs::exists(copy(n))) present.push_back(n);
    EXPECT_EQ(present, c.after) << c.max_files;
    if (c.max_files == "0") {
      EXPECT_TRUE(fs::exists(log));
      continue;
    }
    EXPECT_FALSE(fs::exists(log));  // not recreated during rotation
    EXPECT_EQ(read_file(copy(1)), "current\n");
    if (c.before == std::vector<int>{1, 3}) {
      EXPECT_EQ(read_file(copy(2)), "copy 1\n");
      EXPECT_EQ(read_file(copy(4)), "copy 3\n");
    }
    if (c.before.size() == 5) {
      EXPECT_EQ(read_file(copy(5)), "copy 4\n");  // old .5 deleted first
    }
  }
  // Without the file itself, rotation still succeeds.
  fs::remove_all(dir);
  EXPECT_TRUE(rotate_log_file(log));
}

TEST_F(LogWriter, HugeCopyCountStillRotatesPromptly) {
  env.set("TANDRELL_LOG_MAX_FILES", "18446744073709551615");
  write_file(log, "current\n");
  write_file(copy(1), "one\n");
  write_file(copy(7), "seven\n");
  ASSERT_TRUE(rotate_log_file(log));
  EXPECT_EQ(read_file(copy(1)), "current\n");
  EXPECT_EQ(read_file(copy(2)), "one\n");
  EXPECT_EQ(read_file(copy(8)), "seven\n");
  EXPECT_FALSE(fs::exists(copy(7)));
}

TEST_F(LogWriter, FailuresAreReportedAndTheLineSurvivesWhereItCan) {
  // The oldest copy cannot be removed: nothing moves, the line is still appended.
  env.set("TANDRELL_LOG_MAX_BYTES", "1");
  env.set("TANDRELL_LOG_MAX_FILES", "2");
  write_file(log, "old\n");
  write_file(copy(1), "one\n");
  write_file(copy(2) / "inside", "x");
  auto r = rotate_log_file(log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to remove old log file \"" + copy(2).string() + "\": Is a directory (os error 21)");
  EXPECT_EQ(read_file(copy(1)), "one\n");
  testing::internal::CaptureStderr();
  append_log_line(log, "t", "kept");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to rotate log file " + log.string() + ": " + r.error() + "\n");
  EXPECT_EQ(lines_of(log).size(), 2u);

  // A parent that is a file: the line is dropped and the inner text is passed on.
  const fs::path blocked = home.root() / "plain" / "x.log";
  write_file(home.root() / "plain", "file");
  auto open = open_log_for_append(blocked);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "Failed to create log directory: File exists (os error 17)");
  testing::internal::CaptureStderr();
  append_log_line(blocked, "t", "lost");
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Failed to open log file " + blocked.string() + ": Failed to create log directory: File exists (os error 17)\n");
  // The path itself is a folder.
  EXPECT_EQ(open_log_for_append(dir).error(), "Failed to open log file: Is a directory (os error 21)");
}

// Two threads appending to one file while it rotates constantly: every copy number is used once
// (no copy overwritten) and every line is somewhere, exactly once.
TEST_F(LogWriter, ConcurrentAppendsLoseNoLineAndNoCopy) {
  env.set("TANDRELL_LOG_MAX_BYTES", "3000");
  env.set("TANDRELL_LOG_MAX_FILES", "60");
  constexpr int PER_THREAD = 1500;
  auto writer = [&](int who) {
    for (int i = 0; i < PER_THREAD; ++i) append_log_line(log, "w", fmt::format("{}-{}", who, i));
  };
  { std::jthread a(writer, 0), b(writer, 1); }
  std::multiset<std::string> seen;
  std::size_t copies = 0;
  auto collect = [&](const fs::path& p) {
    for (const auto& l : lines_of(p)) seen.insert(l.substr(l.rfind(' ') + 1));
  };
  collect(log);
  while (fs::exists(copy(static_cast<int>(copies) + 1))) collect(copy(static_cast<int>(++copies)));
  std::size_t files_in_dir = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files_in_dir;
  EXPECT_EQ(files_in_dir, copies + 1) << "a gap in the copy numbers";
  EXPECT_GT(copies, 10u);
  EXPECT_EQ(seen.size(), 2u * PER_THREAD);
  for (int who = 0; who < 2; ++who)
    for (int i = 0; i < PER_THREAD; ++i) EXPECT_EQ(seen.count(fmt::format("{}-{}", who, i)), 1u);
}

// A held file written a batch at a time leaves exactly the files written a line at a time: the same
// lines in the same copies, the rotation before the same line (timestamps aside).
TEST_F(LogWriter, HeldFileBatchesWriteWhatLineByLineWrites) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string max_bytes, max_files;
    std::string before;           // the file's content before the run
    std::vector<Lines> batches;   // what each write gets
    bool rotate_between = false;  // another writer rotates the file after the first batch
  };
  const auto numbered = [](int from, int to, std::size_t width) {
    Lines out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("{:0>{}}", i, width));
    return out;
  };
  const std::vector<Case> cases = {
      {"no rotation", "100000", "5", "", {numbered(1, 40, 6), numbered(41, 50, 6)}},
      // 23 + 4 + 10 + 1 = 38-byte lines, 100-byte limit: the cut falls inside each batch.
      {"several rotations inside one batch", "100", "20", "", {numbered(1, 30, 10), numbered(31, 33, 10)}},
      // three 38-byte lines (114 bytes) reach 114 exactly: the fourth goes to a new file.
      {"limit reached exactly", "114", "9", "", {numbered(1, 9, 10)}},
      {"file over the limit before the run", "100", "5", std::string(150, 'x') + "\n", {numbered(1, 3, 10)}},
      {"no copies kept: the file only grows", "50", "0", "", {numbered(1, 12, 10)}},
      {"one copy kept", "80", "1", "", {numbered(1, 12, 10)}},
      {"every line its own file", "1", "50", "", {numbered(1, 8, 3), numbered(9, 12, 3)}},
      {"a line longer than the limit", "60", "9", "", {{"a", std::string(200, 'L'), "b", "c", "d"}}},
      {"empty and tiny batches", "90", "9", "", {{}, {"x"}, {}, numbered(1, 7, 2), {"y"}}},
      {"rotated by another writer between batches", "1000", "5", "", {numbered(1, 5, 4), numbered(6, 9, 4)}, true},
  };
  const auto files_of = [&](const fs::path& folder) {
    std::map<std::string, Lines> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      Lines lines;
      for (auto& l : lines_of(e.path())) lines.push_back(l.size() >= 23 && l[4] == '-' ? l.substr(23) : l);
      out[e.path().filename().string()] = lines;
    }
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    env.set("TANDRELL_LOG_MAX_BYTES", c.max_bytes);
    env.set("TANDRELL_LOG_MAX_FILES", c.max_files);
    const fs::path one = home.root() / fmt::format("one-{}", n), batched = home.root() / fmt::format("batched-{}", n);
    ++n;
    for (const auto& folder : {one, batched}) {
      fs::create_directories(folder);
      if (!c.before.empty()) write_file(folder / "run.log", c.before);
    }
    HeldLogFile a(one / "run.log"), b(batched / "run.log");
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      for (const auto& line : c.batches[i]) a.write_lines("robot", std::span(&line, 1));
      b.write_lines("robot", c.batches[i]);
      if (i == 0 && c.rotate_between) {
        ASSERT_TRUE(rotate_log_file(one / "run.log"));
        ASSERT_TRUE(rotate_log_file(batched / "run.log"));
      }
    }
    const auto want = files_of(one);
    EXPECT_EQ(files_of(batched), want) << c.name;
    EXPECT_GE(want.size(), 1u) << c.name;
  }
}

// Run output goes to its log in batches, other lines one call each: a line reads the same in the
// file either way, its control characters escaped as the one-call writer escapes them (none raw, so
// no output can start a line of its own or drive the terminal that shows the file), and the size
// limit falls where those escaped lines take the file.
TEST_F(LogWriter, BatchesEscapeEveryLineAsTheOneLineWriterDoes) {
  struct Case {
    std::string name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"plain", "step 3/10 done"},
      {"empty", ""},
      {"carriage returns inside, as a progress bar writes them", "\r 10%|#  |\r 20%|## |"},
      {"terminal colours", "\x1b[31mred\x1b[0m"},
      {"NUL inside", std::string("nul\0inside", 10)},
      {"a lone DEL", "\x7f"},
      {"tab and line feed", "a\tb\nc"},
      {"C1 controls",
       "next\xC2\x85line \xC2\x9b"
       "2J"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"},
      {"bytes that only begin like a control",
       "20\xC2\xB0"
       "C \xE2\x80\x94 \xE2\x96\x88\xE2\x96\x88"},
      {"a sequence cut at the end", "cut \xE2\x80"},
      {"a lead byte at the end", "cut \xC2"},
      {"a long line of controls between plain ones", std::string(3000, '\x01')},
      {"plain after it", "after"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.line);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<std::optional<std::string>> tags = {std::nullopt, "robot", "ro\x1b[2J\nbot"};
  // Each file of a folder, its lines without their timestamps.
  const auto files_of = [&](const fs::path& folder) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      auto& lines = out[e.path().filename().string()];
      for (auto& l : lines_of(e.path())) lines.push_back(l.size() >= 23 && l[4] == '-' ? l.substr(23) : l);
    }
    return out;
  };
  int n = 0;
  for (const char* max_bytes : {"100000", "300"}) {
    env.set("TANDRELL_LOG_MAX_BYTES", max_bytes);
    env.set("TANDRELL_LOG_MAX_FILES", "100");
    for (const auto& tag : tags) {
      SCOPED_TRACE(fmt::format("limit {}, tag {}", max_bytes, tag ? escape_controls(*tag) : "none"));
      const auto folder = [&](const char* name) { return home.root() / fmt::format("{}-{}", name, n); };
      ++n;
      for (const auto& t : texts) append_log_line(folder("one-call") / "run.log", tag, t);
      HeldLogFile strings(folder("strings") / "run.log"), string_views(folder("views") / "run.log"),
          line_by_line(folder("lines") / "run.log");
      strings.write_lines(tag, texts);
      string_views.write_lines(tag, views);
      for (const auto& t : texts) line_by_line.write_lines(tag, std::span(&t, 1));

      const auto want = files_of(folder("one-call"));
      ASSERT_TRUE(want.contains("run.log"));
      EXPECT_EQ(want.size() > 1, std::string_view(max_bytes) == "300") << "rotated only under the small limit";
      const auto& lines = want.at(want.size() > 1 ? "run.log.1" : "run.log");
      ASSERT_FALSE(lines.empty());
      if (want.size() == 1) {
        // The one-call writer's form, as the run log has it.
        ASSERT_EQ(lines.size(), cases.size());
        const std::string lead = tag ? "[" + escape_controls(*tag) + "] " : "";
        for (std::size_t i = 0; i < cases.size(); ++i)
          EXPECT_EQ(lines[i], " " + lead + escape_controls(cases[i].line)) << cases[i].name;
      }
      EXPECT_EQ(files_of(folder("strings")), want);
      EXPECT_EQ(files_of(folder("views")), want);
      EXPECT_EQ(files_of(folder("lines")), want);
    }
  }
}

// Every writer stores every spelling of a secret masked, and a text that only talks about one as it
// is: the one-call writers, and a run's held file line by line and in batches (a batch that mixes
// masked lines, escaped lines and plain ones, under a limit that rotates inside it).
TEST_F(LogWriter, EveryWriterMasksEverySpellingOfASecret) {
  env.set("TANDRELL_LOG_MAX_FILES", "100");
  env.set("TANDRELL_LOG_MAX_BYTES", "4000");
  std::vector<std::string> texts, want;
  for (const auto& spelling : secret_spellings()) {
    texts.push_back(spelling.text);
    want.push_back(" [run] " + escape_controls(spelling.stored()));
  }
  const auto lines_in = [&](const fs::path& file) {
    std::vector<std::string> out;
    for (std::uint64_t n = 100; n >= 1; --n)
      for (auto& l : lines_of(rotated_log_path(file, n))) out.push_back(l.substr(23));
    for (auto& l : lines_of(file)) out.push_back(l.substr(23));
    return out;
  };
  for (const auto& t : texts) append_log_line(dir / "append.log", "run", t);
  for (const auto& t : texts) ASSERT_TRUE(write_log_line(dir / "write.log", "run", t));
  HeldLogFile batches(dir / "batches.log"), lines(dir / "lines.log");
  batches.write_lines("run", texts);
  for (const auto& t : texts) lines.write_lines("run", std::span(&t, 1));
  for (const char* name : {"append.log", "write.log", "batches.log", "lines.log"}) {
    SCOPED_TRACE(name);
    const auto got = lines_in(dir / name);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << texts[i];
  }
}

TEST_F(LogWriter, SameFileSameLock) {
  EXPECT_EQ(&log_path_lock(dir / "x.log"), &log_path_lock(dir / "." / "x.log"));
  EXPECT_NE(&log_path_lock(dir / "x.log"), &log_path_lock(dir / "y.log"));
}

// Logs may quote what a user typed: every log file is the owner's alone, in a folder that is too,
// new or left by an older version with wider modes.
TEST_F(LogWriter, LogFilesAndTheirFolderAreTheOwnersAlone) {
  const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  const fs::path fresh = home.root() / "fresh" / "logs" / "frontend.log";
  append_log_line(fresh, "frontend/info", "hello");
  EXPECT_EQ(mode(fresh), 0600u);
  EXPECT_EQ(mode(fresh.parent_path()), 0700u);

  const fs::path old = home.root() / "old" / "logs" / "frontend.log";
  fs::create_directories(old.parent_path());
  write_file(old, "earlier line\n");
  fs::permissions(old.parent_path(), static_cast<fs::perms>(0755));
  fs::permissions(old, static_cast<fs::perms>(0644));
  append_log_line(old, "frontend/info", "hello");
  EXPECT_EQ(mode(old), 0600u);
  EXPECT_EQ(mode(old.parent_path()), 0700u);
  EXPECT_EQ(lines_of(old).front(), "earlier line");

  AppContext app(false, nullptr, 1);
  auto dir = resolve_log_dir(app);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(mode(*dir), 0700u);
}

TEST(LogDir, CreatedOnEveryCallAndLeftAlone) {
  TempHome home;
  AppContext app(false, nullptr, 1);
  auto first = resolve_log_dir(app);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, home.app_data() / "logs");
  write_file(*first / "keep.log", "x\n");
  EXPECT_EQ(resolve_log_dir(app).value(), *first);
  EXPECT_EQ(read_file(*first / "keep.log"), "x\n");

  fs::remove_all(*first);
  write_file(*first, "a file");
  EXPECT_EQ(resolve_log_dir(app).error(), "Failed to create log dir: File exists (os error 17)");
  EXPECT_EQ(read_file(*first), "a file");
}

}  // namespace
}  // namespace pelmor::test
