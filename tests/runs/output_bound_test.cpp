// The run-output bound: a receiver that stops taking events holds neither the child nor the run's
// end, its lines stay in the run log and within a bound beside it, and it is told how many it missed
// and exactly where they are.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "command/app_context.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/output_monitor.hpp"
#include "support/env_guard.hpp"
#include "support/own_network.hpp"
#include "support/temp_home.hpp"

namespace pelmor::runs {
namespace {

namespace fs = std::filesystem;

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A receiver that has no room on some of its asks (as one whose page stalls past the wait), each
// answered at once.
class StallingSink final : public EventSink {
 public:
  explicit StallingSink(std::set<int> full) : m_full(std::move(full)) {}
  bool wait_for_room(const std::stop_token&, std::chrono::milliseconds) override {
    std::lock_guard lock(m_mutex);
    return !m_full.contains(++m_asked);
  }
  void emit(std::string_view, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    sent.push_back(payload.get<std::string>());
  }
  std::vector<std::string> sent;

 private:
  std::mutex m_mutex;
  std::set<int> m_full;
  int m_asked = 0;
};

// The lines of `file`, each without its time and tag ("<time> [tag] text" gives "text").
std::vector<std::string> logged_texts(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto tag_end = line.find("] ");
    out.push_back(tag_end == std::string::npos ? line : line.substr(tag_end + 2));
  }
  return out;
}

// A folder on a small tmpfs of its own (inside a mount namespace the test made), filled before each
// use so that nothing written there gets a byte: the disk full.
class FullDisk {
 public:
  explicit FullDisk(fs::path dir) : m_dir(std::move(dir)) {
    fs::create_directories(m_dir);
    m_mounted = ::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
  }
  ~FullDisk() {
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool mounted() const { return m_mounted; }

  // Empties the folder, then fills it until the file system has no room left.
  bool fill() {
    for (const auto& e : fs::directory_iterator(m_dir)) fs::remove_all(e.path());
    const int fd = ::open((m_dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    int err = 0;
    while (err == 0) {
      if (::write(fd, block.data(), block.size()) < 0) err = errno;
    }
    ::close(fd);
    return err == ENOSPC;
  }

 private:
  fs::path m_dir;
  bool m_mounted = false;
};

// While the receiver has no room its lines go to the run log, and beside it to a file of the run's
// hidden lines within its bound; once it has room again it is told, in their place, how many it
// missed, how many of them that file holds from which of its lines, and how many were dropped past
// the bound (with rotation off the run log keeps them all, and the notice names it); with the disk
// full, that the file could not be written, and why. The ready line and the run's end reach it
// whatever its room. Every line reached it in order, or is in the file the notice names, or was
// counted as dropped. The full-disk row runs in a copy of this test with a mount namespace of its
// own (ADiskFullIsToldAsTheCause), the other rows here.
TEST(OutputBound, LinesPastAFullReceiverAreKeptWithinTheBoundAndItIsToldWhere) {
  test::TempHome home;
  const fs::path log = home.root() / "logs" / "teleop.log";
  const fs::path hidden = home.root() / "logs" / "teleop-hidden-n%2Fa%20b.log";
  const struct {
    const char* name;
    const char* max_bytes;
    const char* max_files;
    bool dropping;   // some hidden lines go past the bound, or are lost
    bool full_disk;  // nothing written to the logs' folder gets a byte
  } sizes[] = {{"rotation off", "1000", "0", false, false},
               {"the default size", nullptr, nullptr, false, false},
               {"a small log size", "20000", "2", true, false},
               {"the disk full", nullptr, nullptr, true, true}};
  const struct {
    const char* name;
    std::set<int> full;  // the asks answered "no room"
  } stalls[] = {{"full for a while", {2, 3, 4, 5}},
                {"full twice", {2, 3, 9, 10, 11}},
                {"full from the first ask to the end", {}}};
  const std::regex notice(
      "^\\[n/a b\\] (\\d+) lines? of output (?:was|were) not shown here because the page fell "
      "behind; (?:the full output is in the log file (.+)|(\\d+) of them are in the log file (.+?)"
      "(?: from its line (\\d+))?; (\\d+) were (?:dropped past its bound of (\\d+) bytes|lost to a failed write: "
      "(.+)))$");
  // The run's lines as the log holds them.
  std::vector<std::string> lines;
  for (int i = 1; i <= 30000; ++i) lines.push_back(std::to_string(i));
  lines.push_back("GO");
  for (int i = 30001; i <= 60000; ++i) lines.push_back(std::to_string(i));
  for (const auto& size : sizes) {
    if (size.full_disk != test::inside_own_mounts()) continue;
    test::EnvGuard env;
    if (size.max_bytes) env.set("TANDRELL_LOG_MAX_BYTES", size.max_bytes);
    if (size.max_files) env.set("TANDRELL_LOG_MAX_FILES", size.max_files);
    std::optional<FullDisk> disk;
    if (size.full_disk) {
      disk.emplace(log.parent_path());
      ASSERT_TRUE(disk->mounted()) << "no tmpfs could be mounted: " << std::strerror(errno);
    }
    for (const auto& c : stalls) {
      SCOPED_TRACE(std::string(size.name) + ", " + c.name);
      if (disk) {
        ASSERT_TRUE(disk->fill()) << "the disk did not fill";
      } else {
        fs::remove_all(log.parent_path());
      }
      std::set<int> full = c.full;
      if (full.empty())
        for (int i = 1; i < 1000; ++i) full.insert(i);
      auto stalling = std::make_shared<StallingSink>(full);
      AppContext stalled(false, stalling, 2);
      const RunRules rules{.kind = RunKind::Teleop,
                           .log_event = events::TELEOP_LOG,
                           .output = {.ready_test = ReadyTest::UntilReady,
                                      .marker = "GO",
                                      .ready_message = "is ready",
                                      .terminated = "end (code={}, signal={})"}};
      auto spawned =
          spawn_run_child(stalled.threads(), "/bin/sh", {"-c", "seq 1 30000; echo GO; seq 30001 60000; exit 2"}, "/",
                          current_environment());
      ASSERT_TRUE(spawned) << spawned.error();
      MonitorInputs in;
      in.nickname = "n/a b";
      in.log_path = log;
      in.events = spawned->events;
      run_output_monitor(stalled, rules, std::move(in));

      // Each event is the next line, or a notice that accounts for as many as it says.
      const std::vector<std::string> kept = logged_texts(hidden);
      std::size_t at = 0, notices = 0, out_of_order = 0, in_file = 0, dropped = 0, misplaced = 0;
      bool ready = false;
      for (const auto& e : stalling->sent) {
        std::smatch m;
        if (std::regex_match(e, m, notice)) {
          ++notices;
          const std::size_t missed = std::stoul(m[1].str());
          if (m[2].matched) {
            EXPECT_EQ(m[2].str(), log.string());
            EXPECT_STREQ(size.max_files, "0") << "only the unrotated run log is named for all of them";
          } else {
            EXPECT_EQ(m[4].str(), hidden.string());
            const std::size_t k = std::stoul(m[3].str()), d = std::stoul(m[6].str());
            EXPECT_EQ(k + d, missed) << e;
            if (m[7].matched) {
              EXPECT_FALSE(size.full_disk) << "a full disk is told as the bound: " << e;
              EXPECT_EQ(std::stoull(m[7].str()), size.max_bytes ? 40000u : 5242880u * 5) << e;
              EXPECT_LE(fs::file_size(hidden), std::stoull(m[7].str())) << "bytes in the file";
            } else {
              EXPECT_TRUE(size.full_disk) << "a write failed with room on the disk: " << e;
              EXPECT_NE(m[8].str().find("No space left on device"), std::string::npos) << e;
              EXPECT_EQ(k, 0u) << "the full disk took none of them: " << e;
            }
            EXPECT_TRUE(dropped == 0 || k == 0) << "the file keeps the first hidden lines: " << e;
            // The file's lines from the one named are the lines the page missed.
            const std::size_t from = m[5].matched ? std::stoul(m[5].str()) - 1 : in_file;
            EXPECT_EQ(from, in_file) << e;
            for (std::size_t i = 0; i < k; ++i)
              misplaced += from + i < kept.size() && at + i < lines.size() && kept[from + i] == lines[at + i] ? 0 : 1;
            in_file += k;
            dropped += d;
          }
          at += missed;
        } else if (e == "[n/a b] is ready") {
          ready = true;
        } else if (!e.starts_with("[n/a b] end ")) {
          out_of_order += at < lines.size() && e == "[n/a b] " + lines[at] ? 0 : 1;
          ++at;
        }
      }
      EXPECT_TRUE(ready);
      EXPECT_GT(notices, 0u);
      EXPECT_EQ(out_of_order, 0u);
      EXPECT_EQ(misplaced, 0u) << "lines the file holds that are not the ones the page missed";
      EXPECT_EQ(at, lines.size()) << "lines shown and told of";
      EXPECT_EQ(kept.size(), in_file) << "the file holds what the notices say, no more";
      EXPECT_EQ(dropped > 0, size.dropping) << dropped << " lines dropped";
      ASSERT_FALSE(stalling->sent.empty());
      EXPECT_EQ(stalling->sent.back(), "[n/a b] end (code=Some(2), signal=None)");
      if (!size.dropping) {
        EXPECT_EQ(line_count(log), 60002u) << "every line and the end in the run log";
      }
    }
  }
}

// The sizes table's full-disk row, in a copy of it with a mount namespace of its own (for the tmpfs).
TEST(OutputBound, ADiskFullIsToldAsTheCause) {
  if (test::inside_own_mounts()) GTEST_SKIP() << "the copy runs the table's row itself";
  test::rerun_in_own_network({.filter = "OutputBound.LinesPastAFullReceiverAreKeptWithinTheBoundAndItIsToldWhere",
                              .limit = std::chrono::seconds(120),
                              .own_mounts = true});
}

}  // namespace
}  // namespace pelmor::runs
