/*
 * Runs extract_zip_archive on archives built in memory and compares the result on disk with what
 * the archive asked for, then checks safe_entry_path on bare names. The fixture gives each of its
 * tests a temporary root holding the destination "modules" and a sibling "outside" with a known
 * file. Its run helper writes the members to a.zip under that root and unpacks it into the
 * destination. Tests then look at three things: the returned result or its error text, the files
 * read back, and the list of paths beside the destination. Loops that try several archives in one
 * test recreate the destination first, because run never clears it.
 */
#include "modules/setup/services/zip_extract.hpp"

#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "setup/zip_builder.hpp"

namespace pelmor::setup {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::write_file_or_throw;
using test::ZipMember;

// GoogleTest constructs a new fixture object for each TEST_F, so tests share nothing on disk.
// Within one test, a.zip and the contents of dest carry over from call to call.
class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/pelmor-zip-XXXXXX";
    root = mkdtemp(tmpl);
    dest = root / "modules";
    fs::create_directories(dest);
    fs::create_directories(root / "outside");
    // Nothing rewrites this file after setup, so any other content found later means an extraction
    // reached outside dest.
    write_file_or_throw(root / "outside" / "keep.txt", "keep");
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links the tests
  // leave in dest do not lead it elsewhere.
  void TearDown() override { fs::remove_all(root); }

  // Each call overwrites a.zip, so its file size afterwards is that of the latest archive.
  // Existing content of dest stays, which the duplicate and planted-link tests depend on.
  Result<void> run(const std::vector<ZipMember>& members, const ExtractLimits& limits = {}) {
    write_file_or_throw(root / "a.zip", build_zip(members));
    return extract_zip_archive(root / "a.zip", dest, limits);
  }
  std::string read(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so a missing file is only noticed
    // because callers compare with non-empty text.
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Every path under the test root that is not under the destination.
  std::set<std::string> outside_paths() {
    std::set<std::string> out;
    // The iterator does not descend into directory symlinks by default, so a link is seen as one
    // path and its target is not walked through it.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const auto rel = fs::relative(it->path(), root).string();
      // The slash in the prefix matters: a stray sibling such as "modules-x" is still reported as
      // outside.
      if (rel == "modules" || rel.starts_with("modules/")) {
        if (it->is_directory() && !it->is_symlink() && rel != "modules") continue;
        continue;
      }
      out.insert(rel);
    }
    return out;
  }

  fs::path root, dest;
};

TEST_F(Extract, ReadsEveryAllowedMethodWithFoldersAndModes) {
  // The distinct first lines tell the three compressed files apart, and the 200,000 repeated bytes
  // make each decoder deliver a long output from a small input.
  const std::string big(200000, 'x');
  auto r = run({{"lerobot-pelmor/", "", 0},
                {"lerobot-pelmor/pyproject.toml", "[project]\n", 0},
                {"lerobot-pelmor/src/a.py", "print('deflate')\n" + big, 8},
                {"lerobot-pelmor/src/b.py", "print('bzip2')\n" + big, 12},
                {"lerobot-pelmor/src/c.py", "print('zstd')\n" + big, 93},
                {"lerobot-pelmor\\win\\", "", 0},
                {"lerobot-pelmor\\win\\d.txt", "backslashes", 8},
                {"lerobot-pelmor/run.sh", "#!/bin/sh\n", 0, 0x0800, 0100755}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(dest / "lerobot-pelmor/pyproject.toml"), "[project]\n");
  EXPECT_EQ(read(dest / "lerobot-pelmor/src/a.py"), "print('deflate')\n" + big);
  EXPECT_EQ(read(dest / "lerobot-pelmor/src/b.py"), "print('bzip2')\n" + big);
  EXPECT_EQ(read(dest / "lerobot-pelmor/src/c.py"), "print('zstd')\n" + big);
  // The archive names this file with backslashes; they count as separators, so it lands two
  // folders deep and not in one file with backslashes in its name.
  EXPECT_EQ(read(dest / "lerobot-pelmor/win/d.txt"), "backslashes");
  EXPECT_TRUE(fs::is_directory(dest / "lerobot-pelmor/win"));
  // Only run.sh carries mode 0100755, a regular file with execute bits. The second check holds for
  // root too, since Linux denies X_OK on a regular file that has no execute bit at all.
  EXPECT_EQ(::access((dest / "lerobot-pelmor/run.sh").c_str(), X_OK), 0);
  EXPECT_NE(::access((dest / "lerobot-pelmor/pyproject.toml").c_str(), X_OK), 0);
}

TEST_F(Extract, FailuresNameTheEntryAndTheCause) {
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::string error_start;
  };
  // The "../a" row shows the order of checks: an unsupported method fails the whole extraction
  // even for an entry whose name would otherwise be skipped. Flags 0x0801 are 0x0800 plus the
  // lowest bit, which marks a ZIP entry as encrypted. The bad crc row pins only the start of its
  // message; the full text is compared after the loop.
  const std::vector<Case> cases = {
      {"lzma",
       {{"lerobot-pelmor/a", "x", 14}},
       "Zip entry error: unsupported Zip archive: Compression method not supported"},
      {"ppmd",
       {{"lerobot-pelmor/a", "x", 98}},
       "Zip entry error: unsupported Zip archive: Compression method not supported"},
      {"encrypted",
       {{"lerobot-pelmor/a", "x", 0, 0x0801}},
       "Zip entry error: unsupported Zip archive: Password required to decrypt file"},
      {"unsafe name with a refused method still fails",
       {{"../a", "x", 14}},
       "Zip entry error: unsupported Zip archive: Compression method not supported"},
      {"bad crc",
       {{"lerobot-pelmor/a", "hello", 8, 0x0800, 0, true}},
       "Failed to write " + (fs::path("/") / "x").string().substr(0, 0)},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    auto r = run(c.members);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
  }
  auto crc = run({{"lerobot-pelmor/a", "hello", 8, 0x0800, 0, true}});
  ASSERT_FALSE(crc);
  // The destination is printed as it is and only the entry name is quoted, so a reader can tell
  // which part came from the archive.
  EXPECT_EQ(crc.error(), "Failed to write " + dest.string() + "/\"lerobot-pelmor/a\": Invalid checksum");

  write_file_or_throw(root / "not.zip", "this is not a zip archive at all");
  auto bad = extract_zip_archive(root / "not.zip", dest);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read zip: invalid Zip archive: ")) << bad.error();
  // A file that cannot be opened says "Failed to open" with its path, while one that opens but is
  // no archive says "Failed to read zip".
  auto missing = extract_zip_archive(root / "none.zip", dest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open " + (root / "none.zip").string() + ": ")) << missing.error();
}

TEST_F(Extract, EmptyArchiveAndDuplicatesAndExistingFiles) {
  EXPECT_TRUE(run({}));
  write_file_or_throw(dest / "lerobot-pelmor/a.txt", "old");
  // The last entry of a name wins: "old" on disk gives way to "first", then to "second", and
  // neither the existing file nor the duplicate is an error.
  ASSERT_TRUE(run({{"lerobot-pelmor/a.txt", "first", 8}, {"lerobot-pelmor/a.txt", "second", 0}}));
  EXPECT_EQ(read(dest / "lerobot-pelmor/a.txt"), "second");
}

// Hostile archives: none may write outside the destination, whether the extraction skips the entry
// (and succeeds) or fails.
TEST_F(Extract, NoMaliciousArchiveWritesOutsideItsTarget) {
  // Each name climbs out, is absolute or contains a colon. For example "a/../../evil.txt" goes one
  // level down and two up, ending beside dest, and the backslash forms do the same once their
  // separators are normalised.
  const std::vector<std::string> hostile_names = {
      "../evil.txt",
      "../../evil.txt",
      "a/../../evil.txt",
      "a/b/../../../evil.txt",
      "./../evil.txt",
      "lerobot-pelmor/../../evil.txt",
      "lerobot-pelmor/../../outside/keep.txt",
      "..\\evil.txt",
      "a\\..\\..\\evil.txt",
      "lerobot-pelmor\\..\\..\\outside\\evil.txt",
      "..",
      "../",
      "..\\",
      "a/./../../evil.txt",
      "x/../../../../../../tmp/pelmor-zip-evil.txt",
      "/evil.txt",
      "/tmp/pelmor-zip-evil.txt",
      "\\evil.txt",
      "\\\\server\\share\\evil.txt",
      "//server/share/evil.txt",
      "/../evil.txt",
      "C:evil.txt",
      "C:/evil.txt",
      "c:\\evil.txt",
      "Z:../evil.txt",
      "lerobot-pelmor/C:evil.txt",
      "lerobot-pelmor/a:b",
      "lerobot-pelmor/../../../outside/../outside/evil.txt",
      "./../../evil.txt",
      "a/../b/../../evil.txt",
  };
  int cases = 0;
  for (const auto& name : hostile_names) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    for (int method : {0, 8}) {
      // The harmless second entry shows that a hostile name is passed over and does not end the
      // extraction: the call must succeed and ok.txt must still arrive.
      auto r = run({{name, "evil", static_cast<std::uint16_t>(method)}, {"lerobot-pelmor/ok.txt", "ok", 0}});
      EXPECT_TRUE(r) << name << ": " << r.error();
      EXPECT_EQ(read(dest / "lerobot-pelmor/ok.txt"), "ok") << name;
      // This compares names, not contents. An overwritten keep.txt would pass here and be caught
      // by the reads of that file further down.
      EXPECT_EQ(outside_paths(), (std::set<std::string>{"a.zip", "outside", "outside/keep.txt"})) << name;
      ++cases;
    }
    // Two of the names aim at this path, which lies above the test root where outside_paths does
    // not look.
    EXPECT_FALSE(fs::exists("/tmp/pelmor-zip-evil.txt")) << name;
  }

  // Links: a link entry is a plain file holding its text; a later entry through it cannot escape.
  const std::vector<std::vector<ZipMember>> link_archives = {
      {{"lerobot-pelmor/link", "/etc", 0, 0x0800, 0120777}},
      {{"lerobot-pelmor/link", "../../outside", 0, 0x0800, 0120777}, {"lerobot-pelmor/link/evil.txt", "evil", 0}},
      {{"lerobot-pelmor/link", root.string() + "/outside", 8, 0x0800, 0120777},
       {"lerobot-pelmor/link/keep.txt", "overwritten", 0}},
      {{"lerobot-pelmor/d/", "", 0}, {"lerobot-pelmor/d", "../..", 0, 0x0800, 0120777}, {"lerobot-pelmor/d/x", "x", 0}},
  };
  // Mode 0120777 is the Unix symbolic link type. In the second archive "../../outside", taken from
  // dest/lerobot-pelmor, resolves to root/outside, so following it would put evil.txt beside
  // keep.txt. The result of run is ignored because refusing the later entry is as acceptable as
  // skipping it.
  for (const auto& members : link_archives) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    (void)run(members);
    EXPECT_FALSE(fs::is_symlink(dest / "lerobot-pelmor/link"));
    EXPECT_EQ(read(root / "outside/keep.txt"), "keep");
    EXPECT_EQ(outside_paths(), (std::set<std::string>{"a.zip", "outside", "outside/keep.txt"}));
    ++cases;
  }
  fs::remove_all(dest);
  fs::create_directories(dest);
  ASSERT_TRUE(run({{"lerobot-pelmor/link", "/etc/passwd", 0, 0x0800, 0120777}}));
  EXPECT_EQ(read(dest / "lerobot-pelmor/link"), "/etc/passwd");

  // A link already standing in the destination is never written through.
  fs::remove_all(dest);
  fs::create_directories(dest);
  // Here the link stands in for a parent folder of the entries, and only the effect on the outside
  // folder is checked. The case after it puts the link at the file's own path, where extraction
  // must succeed by replacing the link with a regular file.
  fs::create_directory_symlink(root / "outside", dest / "lerobot-pelmor");
  (void)run({{"lerobot-pelmor/evil.txt", "evil", 0}, {"lerobot-pelmor/keep.txt", "overwritten", 0}});
  EXPECT_EQ(read(root / "outside/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(root / "outside/evil.txt"));
  // remove takes away the link and leaves its target. It throws on a non-empty folder, so it
  // relies on the extraction above not having swapped the link for a filled one.
  fs::remove(dest / "lerobot-pelmor");
  fs::create_directories(dest / "lerobot-pelmor");
  fs::create_symlink(root / "outside/keep.txt", dest / "lerobot-pelmor/file");
  ASSERT_TRUE(run({{"lerobot-pelmor/file", "replaced", 0}}));
  EXPECT_EQ(read(root / "outside/keep.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(dest / "lerobot-pelmor/file"));
  cases += 2;

  // Size caps: an oversized member and a bomb.
  ExtractLimits small;
  // The caps are 1 MiB per entry and 2 MiB in total. The 3 MiB member breaks the first, and so
  // does the lying one, which also declares only 10 bytes.
  small.max_entry_bytes = 1 << 20;
  small.max_total_bytes = 2 << 20;
  auto oversized = run({{"lerobot-pelmor/big", std::string(3 << 20, 'a'), 8}}, small);
  ASSERT_FALSE(oversized);
  EXPECT_TRUE(oversized.error().starts_with("Failed to write ")) << oversized.error();
  auto lying = run({{"lerobot-pelmor/lie", std::string(3 << 20, 'a'), 8, 0x0800, 0, false, 10}}, small);
  EXPECT_FALSE(lying);
  std::vector<ZipMember> bomb;
  for (int i = 0; i < 4; ++i)
    bomb.push_back({"lerobot-pelmor/b" + std::to_string(i), std::string(900 << 10, '\0'), 93});
  // Each of the four members is 900 KiB, below the entry cap, so the total has to trip: two make
  // 1800 KiB and the third passes 2048 KiB.
  auto bombed = run(bomb, small);
  ASSERT_FALSE(bombed);
  EXPECT_NE(bombed.error().find("archive expands beyond"), std::string::npos) << bombed.error();
  ExtractLimits few;
  few.max_entries = 3;
  EXPECT_FALSE(run({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, few));
  cases += 4;
  // The tally is 30 names by 2 methods, 4 link archives, 2 planted links and 4 limit cases, 70 in
  // all. The lower bound catches a table that was emptied or a loop that stopped running.
  EXPECT_GE(cases, 40);
  EXPECT_EQ(outside_paths(), (std::set<std::string>{"a.zip", "outside", "outside/keep.txt"}));
}

// A bomb is stopped once it has expanded past a ratio of the archive's size a runtime never reaches,
// honestly declared sizes or not, and says so; an archive that expands as a runtime does is unpacked.
TEST_F(Extract, ABombStopsAtItsRatio) {
  // The allowance is the larger of the floor and max_ratio times the archive's size, so a tiny
  // archive may still expand to 1 MiB.
  ExtractLimits limits;
  limits.ratio_floor = 1 << 20;
  limits.max_ratio = 100;
  std::string varied;
  // The multiplier scatters the numbers so that neighbouring lines differ and the text compresses
  // far less than 100 to 1, while 4 MiB is well above the floor. The product is an int and
  // overflows past i = 271181, so a noticeably longer text needs a wider type.
  for (int i = 0; varied.size() < (4u << 20); ++i) varied += "def step_" + std::to_string(i * 7919 % 100003) + "():\n";
  ASSERT_TRUE(run({{"lerobot-pelmor/code.py", varied, 8}}, limits));
  for (const std::uint16_t method : {std::uint16_t{8}, std::uint16_t{93}}) {
    SCOPED_TRACE(method);
    fs::remove_all(dest);
    fs::create_directories(dest);
    std::vector<ZipMember> bomb;
    for (int i = 0; i < 4; ++i)
      bomb.push_back({"lerobot-pelmor/b" + std::to_string(i), std::string(8 << 20, '\0'), method});
    // Four members of 8 MiB of zeros make 32 MiB, which both methods shrink by much more than 100
    // to 1.
    auto r = run(bomb, limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("archive expands to more than 100 times its size of " +
                             std::to_string(fs::file_size(root / "a.zip")) + " bytes, more than a runtime needs"),
              std::string::npos)
        << r.error();
    // Files written before the stop may remain, so their sum is measured. It must stay within the
    // allowance, which means the check has to come before the bytes are written.
    std::uintmax_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest))
      if (e.is_regular_file()) written += e.file_size();
    EXPECT_LE(written, std::max<std::uintmax_t>(limits.ratio_floor, 100 * fs::file_size(root / "a.zip")));
  }
}

// A member that inflates past the size its header declares is cut there and refused, whatever its method.
TEST_F(Extract, AMemberIsNeverWrittenPastItsDeclaredSize) {
  for (const std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}, std::uint16_t{12}, std::uint16_t{93}}) {
    SCOPED_TRACE(method);
    fs::remove_all(dest);
    fs::create_directories(dest);
    // The content is 204,800 bytes while the header declares 10. Stored data is included because a
    // size mismatch is possible without compression too.
    auto r = run({{"lerobot-pelmor/lie", std::string(200 << 10, 'a'), method, 0x0800, 0, false, 10}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to write ")) << r.error();
    std::error_code ec;
    const auto size = fs::file_size(dest / "lerobot-pelmor/lie", ec);
    // The refused file may be gone or left behind; both are accepted, but a remaining one may hold
    // at most the 10 declared bytes.
    if (!ec) {
      EXPECT_LE(size, 10u);
    }
  }
}

// Entry names are the archive's: in an error text they are quoted, escaped and cut.
TEST_F(Extract, EntryNamesInTextsAreQuotedEscapedAndCut) {
  struct Case {
    std::string what, name, shown, failure;
  };
  // The last name is 15 + 61440 = 61455 bytes. The prefix "lerobot-pelmor/" takes 15 of the
  // ENTRY_NAME_SHOWN bytes, the rest are n, and the full length follows the closing quote. Such a
  // name exceeds the file system's limit, so it fails at creation, while the others fail later at
  // the checksum.
  const std::vector<Case> cases = {
      {"a newline that would forge a log line", "lerobot-pelmor/a\n2026-01-01 [setup] ok",
       "\"lerobot-pelmor/a\\n2026-01-01 [setup] ok\"", "Failed to write "},
      {"terminal escape codes", "lerobot-pelmor/\x1b[2J\x1b]0;x\x07", "\"lerobot-pelmor/\\u{1b}[2J\\u{1b}]0;x\\u{7}\"",
       "Failed to write "},
      {"quotes and backslashes", "lerobot-pelmor/\"q\"", "\"lerobot-pelmor/\\\"q\\\"\"", "Failed to write "},
      {"a 60 KiB name", "lerobot-pelmor/" + std::string(60 << 10, 'n'),
       "\"lerobot-pelmor/" + std::string(ENTRY_NAME_SHOWN - 15, 'n') + "\"… (" + std::to_string(15 + (60 << 10)) +
           " bytes)",
       "Failed to create "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directories(dest);
    // The deliberately wrong checksum makes extraction fail, so that an error text naming the
    // entry exists to be examined.
    auto r = run({{c.name, "hello", 8, 0x0800, 0, true}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.failure + dest.string() + "/" + c.shown + ": ")) << r.error();
    EXPECT_EQ(r.error().find_first_of("\n\r\x1b\x07"), std::string::npos);
    EXPECT_LT(r.error().size(), 400u);
  }
}

TEST(SafeEntryPath, NormalisesOrRefuses) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  // ".." removes the part before it, so "a/../b" gives "b", but "a/../../x" has nothing left to
  // remove and is refused. Absolute, drive and server names are refused outright, not made
  // relative. Repeated and trailing separators vanish.
  const Case cases[] = {
      {"a/../b", "b"},        {"a/./b//c", "a/b/c"},       {"a\\b\\", "a/b"},
      {"../x", std::nullopt}, {"a/../../x", std::nullopt}, {"/etc/x", std::nullopt},
      {"C:x", std::nullopt},  {"\\\\s\\x", std::nullopt},  {"lerobot-pelmor/", "lerobot-pelmor"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_entry_path(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace pelmor::setup
