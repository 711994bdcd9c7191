// The start's database step over files and disks that fight back: a damaged file is set aside under
// a dated name and a new database starts; a lock held by another connection is waited out; a full or
// read-only disk is named as such. Real SQLite files; the disks are small tmpfs mounts made here.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "base/fs_util.hpp"
#include "database/database_manager.hpp"
#include "database/sql.hpp"
#include "db_fixture.hpp"
#include "support/files.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A migrated database with enough rows to span many pages.
void make_database(const fs::path& dir) {
  auto m = db::database_manager_new(std::optional<fs::path>(dir));
  ASSERT_TRUE(m) << m.error();
  m->reset();
  auto raw = open_raw(dir / db::DATABASE_FILE_NAME);
  raw->exec("CREATE TABLE filler (x BLOB)");
  raw->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO filler SELECT randomblob(900) FROM n");
}

// Overwrites `length` bytes at `offset` of the file.
void scribble(const fs::path& file, std::streamoff offset, std::size_t length) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset);
  const std::string junk(length, '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

struct DamageCase {
  std::string name;
  void (*damage)(const fs::path& dir);
};

TEST(DatabaseStart, ADamagedFileIsSetAsideAndANewDatabaseStarts) {
  const std::vector<DamageCase> cases = {
      {"not a database at all",
       [](const fs::path& dir) { write_file(dir / db::DATABASE_FILE_NAME, std::string(8192, 'x')); }},
      {"random bytes",
       [](const fs::path& dir) {
         std::ofstream out(dir / db::DATABASE_FILE_NAME, std::ios::binary);
         for (int i = 0; i < 4096; ++i) out.put(static_cast<char>((i * 7919 + 13) & 0xFF));
       }},
      {"pages overwritten in the middle",
       [](const fs::path& dir) {
         make_database(dir);
         scribble(dir / db::DATABASE_FILE_NAME, 4096 * 3, 4096 * 40);
       }},
      {"a header that lies about the page size",
       [](const fs::path& dir) {
         make_database(dir);
         scribble(dir / db::DATABASE_FILE_NAME, 16, 2);
       }},
      {"a journal left beside a damaged file",
       [](const fs::path& dir) {
         write_file(dir / db::DATABASE_FILE_NAME, std::string(4096, '\0') + "junk");
         write_file(dir / (std::string(db::DATABASE_FILE_NAME) + "-journal"), "old journal");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path dir = home.root() / "data";
    fs::create_directories(dir);
    c.damage(dir);
    const fs::path file = dir / db::DATABASE_FILE_NAME;
    const std::string damaged = bytes_of(file);

    auto m = db::database_manager_new(std::optional<fs::path>(dir));
    ASSERT_TRUE(m) << m.error();
    const auto& kept = (*m)->set_aside();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->original, file);
    EXPECT_EQ(kept->kept_at.parent_path(), dir);
    EXPECT_TRUE(kept->kept_at.filename().string().starts_with("pelmor-studio.db.corrupt-")) << kept->kept_at;
    EXPECT_EQ(bytes_of(kept->kept_at), damaged) << "the damaged file is kept as it was";
    EXPECT_FALSE(fs::exists(file.string() + "-journal")) << "a new database must not replay the old journal";

    // The new database is complete and in use.
    auto count = (*m)->connection()->run([](SQLite::Database& sql) -> Result<std::string> {
      SQLite::Statement st(sql, "SELECT COUNT(*) FROM installation_identity");
      st.executeStep();
      return st.getColumn(0).getString();
    });
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, "1");
    m->reset();

    // The next start finds a sound file and sets nothing aside.
    auto again = db::database_manager_new(std::optional<fs::path>(dir));
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE((*again)->set_aside().has_value());
  }
}

TEST(DatabaseStart, ASoundFileIsNeverSetAside) {
  TempHome home;
  const fs::path dir = home.root() / "data";
  make_database(dir);
  auto m = db::database_manager_new(std::optional<fs::path>(dir));
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE((*m)->set_aside().has_value());
  auto raw = open_raw(dir / db::DATABASE_FILE_NAME);
  EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM filler"), "400");
}

// Bytes this process has read through system calls so far (/proc/self/io "rchar").
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// The full integrity check reads the whole file; a start skips it only when the file's last
// connection closed normally and nothing changed the file since.
TEST(DatabaseStart, TheFileIsCheckedInFullOnlyWhenItMayBeDamaged) {
  struct Case {
    std::string name;
    void (*after_close)(const fs::path& dir);
    bool checked;
  };
  const std::vector<Case> cases = {
      {"closed normally, untouched since", [](const fs::path&) {}, false},
      {"closed normally, then written by another program",
       [](const fs::path& dir) { open_raw(dir / db::DATABASE_FILE_NAME)->exec("INSERT INTO filler VALUES (x'00')"); },
       true},
      {"the run before ended without closing it (no mark left)",
       [](const fs::path& dir) { fs::remove(dir / db::CLEAN_CLOSE_FILE_NAME); }, true},
      {"a journal left beside it",
       [](const fs::path& dir) { write_file(dir / (std::string(db::DATABASE_FILE_NAME) + "-journal"), ""); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path dir = home.root() / "data";
    make_database(dir);
    auto closed = db::database_manager_new(std::optional<fs::path>(dir));
    ASSERT_TRUE(closed) << closed.error();
    closed->reset();
    ASSERT_TRUE(fs::exists(dir / db::CLEAN_CLOSE_FILE_NAME));
    c.after_close(dir);
    const auto size = fs::file_size(dir / db::DATABASE_FILE_NAME);

    const auto before = bytes_read_so_far();
    auto m = db::database_manager_new(std::optional<fs::path>(dir));
    const auto read = bytes_read_so_far() - before;
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE((*m)->set_aside().has_value());
    EXPECT_EQ(read >= size, c.checked) << read << " bytes read of " << size;
    EXPECT_FALSE(fs::exists(dir / db::CLEAN_CLOSE_FILE_NAME)) << "the mark is used up while the file is open";
    m->reset();
    EXPECT_TRUE(fs::exists(dir / db::CLEAN_CLOSE_FILE_NAME));
  }
}

// A child opens the folder as a start does, commits `commits` robots ("w0", "w1", ...) one
// transaction each and ends without closing the database, as a killed run does: its write-ahead log
// stays beside the file, not yet copied into it.
void leave_log_of_commits(const fs::path& dir, int commits) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto m = db::database_manager_new(std::optional<fs::path>(dir));
    if (!m) _exit(3);
    for (int i = 0; i < commits; ++i) {
      if (!db::execute(*(*m)->connection(), "INSERT INTO robot (id, name) VALUES (?, 'Arm')",
                       {"w" + std::to_string(i)}))
        _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string robots_in(db::Connection& conn) {
  auto n = conn.run([](SQLite::Database& sql) -> Result<std::string> {
    return sql.execAndGet("SELECT COUNT(*) FROM robot").getString();
  });
  return n ? *n : n.error();
}

constexpr std::streamoff LOG_HEADER = 32;
constexpr std::streamoff LOG_FRAME = 24 + 4096;

// The log of a run that ended without closing is replayed; one whose committed frames SQLite would
// pass over is set aside with the file, as a damaged file is, never dropped in silence.
TEST(DatabaseStart, ALogLeftByARunThatDidNotCloseIsReplayedOrSetAsideWithTheFile) {
  constexpr int COMMITS = 6;
  struct Case {
    std::string name;
    void (*damage)(const fs::path& log);
    bool set_aside;
    std::string robots;  // found by the start when nothing was set aside
  };
  const std::vector<Case> cases = {
      {"left as it was", [](const fs::path&) {}, false, "6"},
      {"its header overwritten", [](const fs::path& log) { scribble(log, 0, 32); }, true, ""},
      {"a frame of the first commit overwritten", [](const fs::path& log) { scribble(log, LOG_HEADER + 24 + 100, 64); },
       true, ""},
      {"the last frame torn, as a power cut during the last commit leaves it",
       [](const fs::path& log) {
         const auto frames = (static_cast<std::streamoff>(fs::file_size(log)) - LOG_HEADER) / LOG_FRAME;
         scribble(log, LOG_HEADER + (frames - 1) * LOG_FRAME + 24 + 100, 64);
       },
       false, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path dir = home.root() / "data";
    make_database(dir);
    leave_log_of_commits(dir, COMMITS);
    const fs::path file = dir / db::DATABASE_FILE_NAME;
    const fs::path log = file.string() + "-wal";
    ASSERT_GE(static_cast<std::streamoff>(fs::file_size(log)), LOG_HEADER + COMMITS * LOG_FRAME);
    c.damage(log);
    const std::string damaged_log = bytes_of(log);

    auto m = db::database_manager_new(std::optional<fs::path>(dir));
    ASSERT_TRUE(m) << m.error();
    const auto& kept = (*m)->set_aside();
    ASSERT_EQ(kept.has_value(), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(bytes_of(kept->kept_at.string() + "-wal"), damaged_log) << "the log is kept with its file";
      EXPECT_TRUE((*m)->recovery_notice().has_value());
      EXPECT_EQ(robots_in(*(*m)->connection()), "0") << "a new database started";
    } else {
      EXPECT_EQ(robots_in(*(*m)->connection()), c.robots);
    }
  }
}

// Whether some file set aside in `dir` holds exactly these bytes.
bool kept_in(const fs::path& dir, const std::string& bytes) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("pelmor-studio.db.corrupt-") && bytes_of(e.path()) == bytes)
      return true;
  return false;
}

// A set-aside cut short, as a run that dies between its renames leaves it: the next start still
// opens, keeps every piece of the damaged database, and never lets the log of it reach the database
// it runs on (SQLite deletes a log it meets beside a new, empty file, and replays one beside any other
// file, however foreign).
TEST(DatabaseStart, ASetAsideCutShortBetweenItsRenamesLosesNothingAndIsNotReplayed) {
  struct Case {
    std::string name;
    void (*damage)(const fs::path& dir);
    bool file_damaged;  // else only the log is, and the file may go on as the database
  };
  const std::vector<Case> cases = {
      {"a damaged file with the sound log of a run that did not close",
       [](const fs::path& dir) {
         make_database(dir);
         leave_log_of_commits(dir, 3);
         scribble(dir / db::DATABASE_FILE_NAME, 4096 * 3, 4096 * 40);
       },
       true},
      {"a sound file with a damaged log",
       [](const fs::path& dir) {
         make_database(dir);
         leave_log_of_commits(dir, 6);
         scribble(fs::path(dir / db::DATABASE_FILE_NAME).string() + "-wal", 0, 32);
       },
       false},
  };
  // The renames made before the run died: each cut of the set-aside's own order, and the file moved
  // first alone, as an older order left it (a damaged log left so must not stop every later start; a
  // sound one SQLite deletes beside the new file, as it always did with a log whose file is gone).
  struct Cut {
    std::string name;
    std::size_t renames;
    bool file_first = false;
  };
  const std::vector<Cut> cuts = {
      {"after the first rename", 1}, {"after the second", 2}, {"the file moved first", 1, true}};
  for (const auto& c : cases) {
    for (const auto& cut : cuts) {
      if (cut.file_first && c.file_damaged) continue;
      SCOPED_TRACE(c.name + ", " + cut.name);
      TempHome home;
      const fs::path dir = home.root() / "data";
      c.damage(dir);
      const fs::path file = dir / db::DATABASE_FILE_NAME;
      const std::string damaged_file = bytes_of(file), damaged_log = bytes_of(file.string() + "-wal");
      // The set-aside's own plan, the one it makes (base/fs_util), cut after each rename.
      auto moves = set_aside_plan(file, dir / "pelmor-studio.db.corrupt-20260101T000000Z", db::JOURNAL_FILES);
      ASSERT_EQ(moves.size(), 3u) << "the log, its index and the file";
      if (cut.file_first) std::rotate(moves.begin(), moves.end() - 1, moves.end());
      for (std::size_t i = 0; i < cut.renames; ++i) fs::rename(moves[i].from, moves[i].to);

      auto m = db::database_manager_new(std::optional<fs::path>(dir));
      ASSERT_TRUE(m) << m.error();
      EXPECT_TRUE(kept_in(dir, damaged_log)) << "the log is kept as it was";
      if (c.file_damaged) {
        EXPECT_TRUE(kept_in(dir, damaged_file)) << "the file is kept as it was";
      }
      EXPECT_EQ(robots_in(*(*m)->connection()), "0") << "none of the log's commits reached the database in use";
      if ((*m)->set_aside()) continue;
      // Only a sound file whose log was moved goes on, without the log.
      EXPECT_FALSE(c.file_damaged) << "nothing was set aside";
      auto raw = open_raw(file);
      EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'filler'"), "1")
          << "the database in use is the file, not a new one";
    }
  }
}

// Whatever the run before left, the run writes a log of its own from its start: a log replayed at
// start is copied into the file and removed first, so nothing of a torn one lies after the run's
// commits for a later start to take for damage.
TEST(DatabaseStart, TheRunStartsALogOfItsOwn) {
  struct Case {
    std::string name;
    int commits_left;  // by a run that ended without closing; 0: the run before closed normally
  };
  const std::vector<Case> cases = {{"closed normally", 0}, {"ended without closing", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path dir = home.root() / "data";
    make_database(dir);
    ASSERT_TRUE(db::database_manager_new(std::optional<fs::path>(dir)));  // a run that closes normally
    if (c.commits_left > 0) leave_log_of_commits(dir, c.commits_left);
    const fs::path log = (dir / db::DATABASE_FILE_NAME).string() + "-wal";
    ASSERT_EQ(fs::exists(log), c.commits_left > 0);

    auto m = db::database_manager_new(std::optional<fs::path>(dir));
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE((*m)->set_aside().has_value());
    std::error_code ec;
    EXPECT_LT(fs::file_size(log, ec), static_cast<std::uintmax_t>(LOG_HEADER)) << "no frame before the run's first";
    EXPECT_EQ(robots_in(*(*m)->connection()), std::to_string(c.commits_left));
  }
}

// Another connection holds the file's write lock while the start looks at it.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file) : m_db(open_raw(file)) { m_db->exec("BEGIN EXCLUSIVE"); }
  void release() {
    if (m_db) m_db->exec("ROLLBACK");
    m_db.reset();
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  std::unique_ptr<SQLite::Database> m_db;
};

TEST(DatabaseStart, ALockReleasedWhileTheStartWaitsLetsTheDatabaseOpen) {
  TempHome home;
  const fs::path dir = home.root() / "data";
  make_database(dir);
  HeldLock lock(dir / db::DATABASE_FILE_NAME);
  auto opening = std::async(
      std::launch::async, [&] { return db::database_manager_new(std::optional<fs::path>(dir), db::OpenOptions{60s}); });
  // Still waiting on the lock (it would have answered at once with a failure otherwise).
  ASSERT_EQ(opening.wait_for(500ms), std::future_status::timeout);
  lock.release();
  ASSERT_EQ(opening.wait_for(30s), std::future_status::ready);
  auto m = opening.get();
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE((*m)->set_aside().has_value()) << "a locked file is not a damaged one";
}

TEST(DatabaseStart, ALockHeldPastTheWaitIsNamed) {
  TempHome home;
  const fs::path dir = home.root() / "data";
  make_database(dir);
  HeldLock lock(dir / db::DATABASE_FILE_NAME);
  auto m = db::database_manager_new(std::optional<fs::path>(dir), db::OpenOptions{300ms});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("The database file '" + (dir / db::DATABASE_FILE_NAME).string() +
                                    "' is locked by another program (waited "))
      << m.error();
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("pelmor-studio.db.corrupt-")) << e.path();
}

// A small tmpfs of our own, unmounted when the test ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* options) : m_at(at) {
    fs::create_directories(at);
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
    if (!m_mounted) m_error = std::strerror(errno);
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return m_mounted; }
  const std::string& error() const { return m_error; }
  bool make_read_only() { return ::mount(nullptr, m_at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  fs::path m_at;
  bool m_mounted = false;
  std::string m_error;
};

TEST(DatabaseStart, AFullDiskIsNamedAsSuch) {
  TempHome home;
  SmallDisk disk(home.root() / "disk", "size=64k");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  }
  const fs::path dir = home.root() / "disk" / "data";
  fs::create_directories(dir);
  {
    // Fill the disk to the last block.
    std::ofstream fill(home.root() / "disk" / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
  }
  auto m = db::database_manager_new(std::optional<fs::path>(dir));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("The disk holding '" + dir.string() + "' is full: ")) << m.error();
}

TEST(DatabaseStart, AReadOnlyDiskIsNamedAsSuch) {
  struct Case {
    std::string name;
    bool database_before;  // a migrated database exists before the disk turns read-only
    std::string expected_start;
  };
  TempHome home;
  const std::vector<Case> cases = {
      {"a database of an older schema", true, "The folder '{dir}' is read-only: "},
      {"an empty disk", false, "Failed to create app data directory: Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mount_point = home.root() / ("ro-" + std::to_string(&c - cases.data()));
    SmallDisk disk(mount_point, "size=4m");
    if (!disk.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    }
    const fs::path dir = mount_point / "data";
    if (c.database_before) {
      make_database(dir);
      // Nothing can be migrated on a read-only disk.
      open_raw(dir / db::DATABASE_FILE_NAME)
          ->exec(
              "DELETE FROM pelmor_migration_history WHERE version = 'm20261217_000001_add_command_log_paging_state'");
    }
    ASSERT_TRUE(disk.make_read_only());
    auto m = db::database_manager_new(std::optional<fs::path>(dir));
    ASSERT_FALSE(m);
    std::string expected = c.expected_start;
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.string());
    EXPECT_TRUE(m.error().starts_with(expected)) << m.error();
    if (c.database_before) {
      EXPECT_TRUE(fs::exists(dir / db::DATABASE_FILE_NAME)) << "nothing is moved";
    }
  }
}

// A current database on a disk that turned read-only opens as it is: reads answer, every write is
// refused with a text naming the folder, and nothing beside the file is created. That holds for a
// file closed normally (no log beside it, nor any room to make its index) and for one whose run
// ended without closing it, whose log holds commits the file does not.
TEST(DatabaseStart, ACurrentDatabaseOnAReadOnlyDiskOpensForReading) {
  struct Case {
    std::string name;
    int unclosed_commits;
    std::string robots;
  };
  const std::vector<Case> cases = {
      {"closed normally", 0, "1"},
      {"its last run ended without closing it", 3, "4"},
  };
  TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mount_point = home.root() / ("ro-" + std::to_string(&c - cases.data()));
    SmallDisk disk(mount_point, "size=4m");
    if (!disk.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    }
    const fs::path dir = mount_point / "data?mode=rw#x%20";  // a name that must not be read as a URI
    make_database(dir);
    open_raw(dir / db::DATABASE_FILE_NAME)
        ->exec("INSERT INTO robot (id, name) VALUES ('r1', 'Arm'); INSERT INTO filler VALUES (x'01')");
    if (c.unclosed_commits > 0) leave_log_of_commits(dir, c.unclosed_commits);
    ASSERT_TRUE(disk.make_read_only());
    std::set<std::string> names_before;
    for (const auto& e : fs::directory_iterator(dir)) names_before.insert(e.path().filename().string());

    auto m = db::database_manager_new(std::optional<fs::path>(dir));
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE((*m)->read_only());
    auto conn = (*m)->connection();
    auto name = conn->run([](SQLite::Database& sql) -> Result<std::string> {
      SQLite::Statement st(sql, "SELECT name FROM robot WHERE id = 'r1'");
      if (!st.executeStep()) return std::string("none");
      return st.getColumn(0).getString();
    });
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "Arm");
    EXPECT_EQ(robots_in(*conn), c.robots);
    const std::string refused = "The database is open read-only because the folder '" + dir.string() +
                                "' is read-only: changes cannot be saved";
    for (const char* write : {"INSERT INTO robot (id) VALUES ('r2')", "DELETE FROM robot", "CREATE TABLE t (x)"}) {
      SCOPED_TRACE(write);
      auto r = db::execute(*conn, write);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), refused);
    }
    m->reset();
    std::set<std::string> names_after;
    for (const auto& e : fs::directory_iterator(dir)) names_after.insert(e.path().filename().string());
    EXPECT_EQ(names_after, names_before);
  }
}

}  // namespace
}  // namespace pelmor::test
