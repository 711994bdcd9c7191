/*
 * Kills a writing process at random moments and checks that each robot file still holds one
 * complete text. The parent first writes two variants and keeps their exact texts, then in each
 * round forks a child that rewrites all three files without end, alternating the variants. After a
 * random delay it sends SIGKILL, reaps the child and compares every file with both texts. The
 * files carry over between rounds, so each child starts on what the last one left.
 */
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "modules/configuration/services/calibration_files.hpp"
#include "modules/configuration/services/config_files.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::configuration {
namespace {

namespace fs = std::filesystem;
using test::read_file;

struct Variant {
  records::Config config;
  records::RemoteConfig remote;
  records::Calibration calibration;
};

// With n as 0 or 1, variant 0 adds 4 cameras and 6 motors and variant 1 adds 10 and 16, so their
// texts differ in length.
Variant variant(int n) {
  Variant v;
  v.config = records::default_config();
  for (int i = 0; i < 4 + n * 6; ++i)
    v.config.cameras["camera" + std::to_string(i)] = {"opencv", 0, 30, 640, 480, "rgb"};
  v.remote = records::default_remote_config();
  v.remote.remote_ip = n ? "192.168.10.20" : "10.0.0.1";
  for (int i = 0; i < 6 + n * 10; ++i) v.calibration.motors["motor" + std::to_string(i)] = {1, 0, -2048 + i, 0, 4095};
  return v;
}

bool write_all(const Variant& v) {
  return write_config_file("bot", v.config) && write_remote_config_file("bot", v.remote) &&
         write_calibration_file("tandrell", "bot", v.calibration);
}

// A writer killed at any moment leaves each file whole: the old content or the new one.
TEST(RobotFilesCrash, KilledWriterNeverLeavesAPartialFile) {
  test::TempHome home;
  const fs::path cache = home.home() / ".cache" / "huggingface" / "lerobot";
  const fs::path files[3] = {cache / "bot" / "config.json", cache / "bot" / "remote_config.json",
                             cache / "calibration" / "robots" / "tandrell" / "bot.json"};
  const Variant variants[2] = {variant(0), variant(1)};
  ASSERT_TRUE(write_all(variants[1]));
  std::string texts[3][2];
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(write_all(variants[n]));
    for (int f = 0; f < 3; ++f) texts[f][n] = read_file(files[f]);
  }
  for (int f = 0; f < 3; ++f) ASSERT_NE(texts[f][0].size(), texts[f][1].size());

  // Kills spread over a few rounds of the writer's loop, however fast this build writes.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_all(variants[1]));
  const auto one_round_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::mt19937 rng(20261215);
  // The upper bound is three rounds but at least 4000: a round of 2000 microseconds gives delays
  // from 0 to 6000.
  std::uniform_int_distribution<long> delay_us(0, std::max<long>(4000, 3 * one_round_us));
  int seen[2] = {0, 0};
  for (int round = 0; round < 1000; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      const char go = 'g';
      (void)!::write(ready[1], &go, 1);
      // The child never leaves this loop, so it runs none of the test's later code; n ^= 1 flips
      // between 0 and 1.
      for (int n = round % 2;; n ^= 1) write_all(variants[n]);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "writer did not start";
    ::close(ready[0]);
    // The kill lands at a random point of the writer's loop.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped it can no longer change the files, so the reads below see a settled
    // state.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (int f = 0; f < 3; ++f) {
      const std::string now = read_file(files[f]);
      const bool old_or_new = now == texts[f][0] || now == texts[f][1];
      ASSERT_TRUE(old_or_new) << "round " << round << ": " << files[f] << " holds " << now.size() << " bytes";
      ++seen[now == texts[f][1]];
    }
  }
  // The files start as variant 1, so a count for variant 0 shows that children really wrote.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  // The readers accept whatever was left.
  EXPECT_TRUE(read_config_file("bot"));
  EXPECT_TRUE(read_remote_config_file("bot"));
  EXPECT_TRUE(read_calibration_file("tandrell", "bot"));
}

}  // namespace
}  // namespace pelmor::configuration
