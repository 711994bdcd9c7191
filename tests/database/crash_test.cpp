// A writer killed with SIGKILL at random moments never corrupts the file or loses a row whose insert
// it had been told was done.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "database/command_log.hpp"
#include "database/database_manager.hpp"
#include "db_fixture.hpp"

namespace pelmor::test {
namespace {

// Child: open (and migrate) the database, then insert rows, reporting each id once its insert returned.
[[noreturn]] void writer(const std::filesystem::path& folder, int out_fd) {
  auto m = db::database_manager_new(folder);
  if (!m) _exit(3);
  auto conn = (*m)->connection();
  for (int i = 0; i < 100000; ++i) {
    auto cs = db::new_command_log();
    cs.set(&db::CommandLogRow::command, "uv run tandrell-record");
    auto row = db::command_log_insert(*conn, std::move(cs));
    if (!row) _exit(4);
    const std::string line = row->id + "\n";
    if (write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
  }
  _exit(0);
}

// Reads complete lines until `want` arrived, the stream ended, or the deadline passed.
bool read_lines(int fd, std::string& buffer, std::vector<std::string>& lines, std::size_t want,
                std::chrono::steady_clock::time_point deadline) {
  while (lines.size() < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return true;  // end of stream
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      lines.push_back(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
    }
  }
  return true;
}

// A process kill loses no page-cache writes, so a memory-backed folder tests the same thing without
// paying for every fsync.
std::filesystem::path crash_folder(const TempHome& home) {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) {
    std::string tmpl = "/dev/shm/pelmor-crash-XXXXXX";
    if (mkdtemp(tmpl.data())) return tmpl;
  }
  return home.app_data();
}

TEST(CrashSafety, KilledWriterLeavesAnIntactFileWithEveryAcknowledgedRow) {
  TempHome home;
  const std::filesystem::path folder = crash_folder(home);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() {
      std::error_code ec;
      if (p.string().starts_with("/dev/shm/")) std::filesystem::remove_all(p, ec);
    }
  } cleanup{folder};
  std::mt19937 rng(20251215);
  std::uniform_int_distribution<int> acks_before_kill(0, 25);
  std::set<std::string> acknowledged;
  // Bounded, with room for a sanitizer build on a loaded machine: each round's writer opens (and
  // checks) the database before it writes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  for (int round = 0; round < 200; ++round) {
    const auto [pid, reports] = start_reporting_child([&](int fd) { writer(folder, fd); });
    ASSERT_GE(pid, 0);
    std::string buffer;
    std::vector<std::string> lines;
    const auto want = static_cast<std::size_t>(acks_before_kill(rng));
    ASSERT_TRUE(read_lines(reports, buffer, lines, want, deadline)) << "round " << round;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status << " in round " << round;
    // Whatever the writer had reported before it died still counts; a partial line does not.
    read_lines(reports, buffer, lines, SIZE_MAX, deadline);
    close(reports);
    acknowledged.insert(lines.begin(), lines.end());
  }
  ASSERT_FALSE(acknowledged.empty());
  auto again = db::database_manager_new(folder);  // a hot journal is rolled back here
  ASSERT_TRUE(again) << again.error();
  auto db = open_raw(folder / "pelmor-studio.db");
  EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_key_check"), "<none>");
  std::set<std::string> stored;
  for (auto& r : rows(*db, "SELECT id FROM command_log")) stored.insert(r[0]);
  std::vector<std::string> lost;
  for (const auto& id : acknowledged)
    if (!stored.contains(id)) lost.push_back(id);
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged rows missing, first " << lost.front();
  EXPECT_GE(stored.size(), acknowledged.size());
}

}  // namespace
}  // namespace pelmor::test
