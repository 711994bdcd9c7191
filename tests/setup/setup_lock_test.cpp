// Two pelmor-dispatch processes of one user on the same data folder: while one runs a setup
// operation, the other's setup and update commands answer that one is already running, and a
// crashed holder never leaves the lock behind.
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "integration/remote_harness.hpp"
#include "setup/release_fakes.hpp"
#include "support/loopback_server.hpp"
#include "support/network_guard.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* BUSY = "A desktop runtime operation is already running.";

bool file_mentions(const fs::path& p, const std::string& word) {
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);)
    if (line.find(word) != std::string::npos) return true;
  return false;
}

class SetupLock : public ::testing::Test {
 protected:
  void SetUp() override {
    server.publish("0.1.20", runtime_archive());
    // The fake uv, behind a wrapper whose "pip" waits for the gate file (bounded), so an
    // operation can be held in its longest step.
    const fs::path bin = home.app_data() / "bin";
    write_fake_uv(bin / "uv-inner");
    write_file_or_throw(bin / "uv",
                        "#!/bin/sh\n"
                        "if [ \"$1\" = pip ]; then\n"
                        "  echo pip-waiting >> \"$FAKE_UV_LOG\"\n"
                        "  i=0; while [ ! -f \"$PIP_GATE\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                        "fi\n"
                        "exec \"$(dirname \"$0\")/uv-inner\" \"$@\"\n");
    ::chmod((bin / "uv").c_str(), 0755);
    env = {{"HOME", home.home().string()},
           {"XDG_DATA_HOME", home.data_home().string()},
           {"FAKE_UV_LOG", uv_log.string()},
           {"PIP_GATE", gate.string()},
           {"TANDRELL_LEROBOT_ZIP_URL", server.url("/rel/lerobot-pelmor_pelmor-0.1.20.zip")},
           {"TANDRELL_LEROBOT_TAGS_URL", server.url("/tags")},
           {"TANDRELL_UPDATER_URL", server.url("/latest.json")},
           {"TANDRELL_ENFORCE_LEROBOT_CHECKSUM", "0"},
           {"NO_PROXY", "127.0.0.1,localhost"},
           {DISCOVERY_TARGETS_VAR, SILENT_DISCOVERY_TARGETS}};
  }
  void TearDown() override { write_file_or_throw(gate, "open"); }

  // Starts an operation in `s` and waits until it sits in the package step, holding the lock.
  void hold(DispatchSession& s) {
    ASSERT_EQ(s.call(1, "desktop_setup_start", {{"action", "repair"}, {"force", false}}),
              (json{{"id", 1}, {"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return file_mentions(uv_log, "pip-waiting"); }, 30s));
  }

  TempHome home;
  ReleaseServer server;
  fs::path uv_log = home.root() / "uv.log";
  fs::path gate = home.root() / "gate";
  std::map<std::string, std::string> env;
};

TEST_F(SetupLock, ASecondProcessAnswersBusyUntilTheFirstOperationEnds) {
  DispatchSession first(env);
  hold(first);
  DispatchSession second(env);
  // Every command that changes the runtime folders, in the second process.
  const std::vector<std::pair<std::string, json>> changing = {
      {"desktop_setup_start", {{"action", "repair"}, {"force", true}}},
      {"desktop_setup_start", {{"action", "update"}}},
      {"setup_run", {{"force", false}}},
      {"setup_reset", json::object()},
      {"setup_desktop_extras_run", json::object()},
  };
  int id = 10;
  for (const auto& [cmd, args] : changing) {
    ++id;
    EXPECT_EQ(second.call(id, cmd, args), (json{{"id", id}, {"err", BUSY}})) << cmd;
  }
  // Its own record never started.
  EXPECT_EQ(second.call(20, "desktop_setup_progress", json::object())["ok"]["running"], false);

  write_file_or_throw(gate, "open");
  json p;
  ASSERT_TRUE(eventually(
      [&] {
        p = first.call(++id, "desktop_setup_progress", json::object())["ok"];
        return p.is_object() && p["running"] == false;
      },
      60s));
  EXPECT_TRUE(p["error"].is_null()) << p.dump();
  // Free again: the second process may now repair.
  EXPECT_EQ(second.call(30, "setup_run", {{"force", true}}), (json{{"id", 30}, {"ok", nullptr}}));
}

TEST_F(SetupLock, ACrashedHolderLeavesNoLockBehind) {
  {
    DispatchSession first(env);
    hold(first);
    first.crash();
  }
  write_file_or_throw(gate, "open");
  DispatchSession second(env);
  EXPECT_EQ(second.call(1, "setup_run", {{"force", true}}, 60s), (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(second.call(2, "setup_check", json::object())["ok"]["installed"], true);
}

}  // namespace
}  // namespace pelmor::test
