// pelmor-dispatch ending its input while background work is busy: a run printing as fast as it can
// (its reader mid-stream, its exit watcher polling), a LAN discovery waiting for replies that never
// come. The program must end on its own, exit 0 and leave no thread touching freed state (the
// sanitizer build turns any such touch into a failed exit).
#include <signal.h>

#include <cstring>

#include <gtest/gtest.h>

#include "integration/process_dispatch_util.hpp"
#include "integration/remote_harness.hpp"
#include "robot/discovery_responder.hpp"
#include "support/files.hpp"
#include "support/silent_service.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;

class ShutdownWhileBusy : public ::testing::Test {
 protected:
  void SetUp() override { write_fake_runtime(home.root(), home.app_data()); }

  void TearDown() override {
    // The runs outlive the program by design; end them here.
    for (const auto& c : read_json_lines(fake_log())) {
      if (c.contains("pid")) ::kill(-c["pid"].get<pid_t>(), SIGKILL);
    }
  }

  fs::path runtime() const { return home.root() / "project" / "modules" / "lerobot-pelmor"; }
  fs::path fake_log() const { return home.root() / "fake-uv.log"; }

  HarnessOptions options(std::uint16_t mute_port) const {
    HarnessOptions o = home_options(home);
    o.env["XDG_RUNTIME_DIR"] = (home.root() / "run").string();
    o.env["TANDRELL_PROJECT_ROOT"] = (home.root() / "project").string();
    o.env["FAKE_UV_LOG"] = fake_log().string();
    o.env["PELMOR_EXIT_WATCH_DELAY_S"] = "0";
    o.env["PELMOR_EXIT_WATCH_POLL_MS"] = "50";
    o.env["PELMOR_DISCOVERY_LOCAL_IPV4"] = "192.168.1.7";
    o.env["PELMOR_DISCOVERY_TARGETS"] = "127.0.0.9:" + std::to_string(mute_port);
    // Shut down at once: nothing still due is waited for.
    o.env["PELMOR_DISPATCH_DRAIN_SECONDS"] = "0";
    o.unset_env.erase(std::remove(o.unset_env.begin(), o.unset_env.end(), "TANDRELL_PROJECT_ROOT"), o.unset_env.end());
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  TempHome home;
};

std::string teleop(int id, const std::string& nickname, const std::string& flags, bool async) {
  const json config = {{"nickname", nickname},          {"remote_ip", flags},     {"left_arm_port", "/dev/ttyA"},
                       {"right_arm_port", "/dev/ttyB"}, {"keyboard", "keyboard"}, {"fps", 30}};
  json line = {{"id", id}, {"cmd", "start_remote_teleop"}, {"args", {{"config", config}}}};
  if (async) line["async"] = true;
  return line.dump();
}

TEST_F(ShutdownWhileBusy, EndOfInputWhileRunsPrintAndDiscoveryWaits) {
  DiscoveryResponder mute("127.0.0.9", {});
  const std::vector<std::string> input = {
      // Awaited: its reader and exit watcher are running when the input ends.
      teleop(1, "loud", "lines=100000000", false),
      teleop(2, "second", "lines=100000000", false),
      // Not awaited: the discovery is still waiting for replies, and a third start may be anywhere.
      R"({"id":3,"cmd":"discover_lan_robots","args":{},"async":true})",
      teleop(4, "third", "lines=100000000", true),
  };
  const HarnessResult r = run_dispatch(input, options(mute.port()));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.answer(1)["ok"], "Remote teleop command started successfully for nickname: loud") << r.stderr_text;
  EXPECT_EQ(r.answer(2)["ok"], "Remote teleop command started successfully for nickname: second");
  EXPECT_EQ(r.stderr_text.find("AddressSanitizer"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("runtime error"), std::string::npos) << r.stderr_text;
}

// A close (SIGTERM, SIGHUP) while update checks wait on a service that accepts and never answers
// ends the program at once: the requests are cancelled, not waited out to their time limits. The
// wait is bounded below those limits (30 s and 60 s), so an exit inside it came before them.
TEST_F(ShutdownWhileBusy, ACloseWithAHungServiceEndsBeforeTheRequestsTimeOut) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    SilentService silent;
    // The desktop's update check and the runtime's release check, through the settings a user would change.
    write_file(home.home() / ".cache/huggingface/lerobot/settings/desktop_environment.json",
               json{{"environment", "local"}, {"custom_updater_manifest_url", silent.url("/latest.json")}}.dump());
    std::map<std::string, std::string> env = options(9).env;
    env["TANDRELL_UPDATER_URL"] = silent.url("/latest.json");
    env["TANDRELL_LEROBOT_TAGS_URL"] = silent.url("/tags");
    env["NO_PROXY"] = "127.0.0.1,localhost";
    DispatchSession s(env);
    s.send(1, "desktop_update_check", json::object());
    s.send(2, "check_lerobot_update", json::object());
    ASSERT_TRUE(eventually([&] { return silent.accepted() >= 2; })) << "the checks never reached the service";
    EXPECT_EQ(s.stop_with(sig, std::chrono::seconds(20)), std::optional<int>(0));
  }
}

// A close (SIGTERM, or the end of input) while a rollout finishes waits for it (its stop window), and
// a second SIGTERM or a SIGINT ends its whole tree at once instead.
TEST_F(ShutdownWhileBusy, ASecondCloseEndsTheRunsStillFinishing) {
  const std::pair<const char*, int> closes[] = {
      {"SIGTERM, then SIGTERM", SIGTERM}, {"SIGTERM, then SIGINT", SIGINT}, {"end of input, then SIGTERM", 0}};
  for (const auto& [name, way] : closes) {
    SCOPED_TRACE(name);
    const int second = way == SIGINT ? SIGINT : SIGTERM;
    std::map<std::string, std::string> env = options(9).env;
    env["PELMOR_ROLLOUT_STOP_WINDOW_MS"] = "120000";
    DispatchSession s(env);
    const json rollout = {{"nickname", "arm"},
                          {"remote_ip", "ignore,grandchild"},
                          {"model_path", "owner/policy"},
                          {"task", "pick"},
                          {"duration", 3600}};
    ASSERT_TRUE(s.call(1, "start_remote_rollout", {{"config", rollout}}).contains("ok"));
    ASSERT_TRUE(s.wait_event("rollout-log", "[arm] after ready"));
    json call;
    ASSERT_TRUE(eventually([&] {
      for (const auto& c : read_json_lines(fake_log())) call = c;
      return call.contains("pid");
    }));
    if (way == 0) {
      s.close_input();
    } else {
      s.send_signal(SIGTERM);
    }
    // The stop asked the rollout to finish; it ignores that and would hold the close for its window.
    ASSERT_TRUE(s.wait_event("rollout-log", "[arm] Stopping rollout and finalizing recorded data...",
                             std::chrono::seconds(15)));
    EXPECT_TRUE(pid_alive(call["pid"].get<long>()));
    EXPECT_EQ(s.stop_with(second, std::chrono::seconds(10)), std::optional<int>(0));
    EXPECT_TRUE(
        eventually([&] { return !pid_alive(call["pid"].get<long>()) && !pid_alive(call["grandchild"].get<long>()); }));
    EXPECT_TRUE(s.wait_event("rollout-process-finalized", {{"forced", true}, {"nickname", "arm"}}));
    ::unlink(fake_log().c_str());
  }
}

}  // namespace
}  // namespace pelmor::test
