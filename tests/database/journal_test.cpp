// How the database keeps its commits: the write-ahead log where the folder's file system is local,
// every commit flushed before it is reported done, and two programs writing one file at once.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/wait.h>

#include "database/database_manager.hpp"
#include "database/sql.hpp"
#include "database/wal_file.hpp"
#include "db_fixture.hpp"
#include "support/line_reader.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

TEST(Journal, TheLogIsKeptOffFileSystemsSharedBetweenMachines) {
  struct Case {
    const char* name;
    std::int64_t type;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"ext4", EXT4_SUPER_MAGIC, false}, {"btrfs", BTRFS_SUPER_MAGIC, false}, {"xfs", XFS_SUPER_MAGIC, false},
      {"tmpfs", TMPFS_MAGIC, false},     {"NFS", NFS_SUPER_MAGIC, true},      {"SMB", SMB_SUPER_MAGIC, true},
      {"CIFS", CIFS_SUPER_MAGIC, true},  {"SMB2", SMB2_SUPER_MAGIC, true},    {"9P", V9FS_MAGIC, true},
      {"FUSE", FUSE_SUPER_MAGIC, true},  {"AFS", AFS_SUPER_MAGIC, true},      {"Coda", CODA_SUPER_MAGIC, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::is_shared_filesystem(c.type), c.shared);
  }
}

// A local folder: the log, and a commit that returns only once it is on disk.
TEST(Journal, ADatabaseInALocalFolderCommitsDurablyThroughTheLog) {
  TempHome home;
  auto m = db::database_manager_new(std::optional<fs::path>(home.root() / "data"));
  ASSERT_TRUE(m) << m.error();
  auto mode = (*m)->connection()->run([](SQLite::Database& sql) -> Result<std::string> {
    return sql.execAndGet("PRAGMA journal_mode").getString() + " " + sql.execAndGet("PRAGMA synchronous").getString();
  });
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(*mode, "wal 2");  // 2: FULL
}

// Child: opens the folder as a start does, inserts `rows` robots named after the writer, one
// transaction each, reporting each id once its insert returned, then closes the database as a run's
// end does. (The ids are the writer's own: forked children share the parent's id generator state.)
[[noreturn]] void writer(const fs::path& folder, int writer_no, int rows, int out_fd) {
  auto m = db::database_manager_new(folder);
  if (!m) _exit(3);
  for (int i = 0; i < rows; ++i) {
    const std::string id = "w" + std::to_string(writer_no) + "-" + std::to_string(i);
    if (!db::execute(*(*m)->connection(), "INSERT INTO robot (id, name) VALUES (?, 'Arm')", {id})) _exit(4);
    const std::string line = id + "\n";
    if (write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  }
  m->reset();
  _exit(0);
}

// Two programs (an instance and the dispatch tool, say) start on one folder and write at once: both
// open it, neither takes the other's live log for damage, and every row either reported is there.
TEST(Journal, TwoProgramsWritingOneFileAtOnceKeepEveryRow) {
  TempHome home;
  const fs::path folder = home.root() / "data";
  ASSERT_TRUE(db::database_manager_new(std::optional<fs::path>(folder)));  // migrated, closed normally
  constexpr int ROWS = 150;
  std::vector<pid_t> pids;
  std::vector<int> outs;
  for (int w = 0; w < 2; ++w) {
    const auto child = start_reporting_child([&](int fd) { writer(folder, w, ROWS, fd); });
    ASSERT_GE(child.pid, 0);
    pids.push_back(child.pid);
    outs.push_back(child.reports);
  }
  std::vector<int> statuses;
  const bool ended = wait_for_children(pids, statuses, std::chrono::seconds(120));
  ASSERT_TRUE(ended) << "the writers did not finish";
  std::set<std::string> reported;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) << "writer " << i << ": " << statuses[i];
    read_lines_until_end(outs[i], [&](std::string line) { reported.insert(std::move(line)); });
    close(outs[i]);
  }
  EXPECT_EQ(reported.size(), 2u * ROWS);

  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with("pelmor-studio.db.corrupt-")) << e.path();
  EXPECT_FALSE(fs::exists(folder / db::RECOVERY_NOTICE_FILE_NAME));
  auto raw = open_raw(folder / db::DATABASE_FILE_NAME);
  EXPECT_EQ(scalar(*raw, "PRAGMA integrity_check"), "ok");
  std::set<std::string> stored;
  for (auto& r : rows(*raw, "SELECT id FROM robot")) stored.insert(r[0]);
  for (const auto& id : reported) EXPECT_TRUE(stored.contains(id)) << id;
}

}  // namespace
}  // namespace pelmor::test
