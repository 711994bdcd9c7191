/*
 * Checks the manual drive bridge from start to stop, along with the untorque and battery commands
 * that share its sandbox. Most tests send commands through a dispatch session and compare its
 * answers, its events and the log files; one calls the stop function directly with a hand-filled
 * registry, so that it can receive the final packet itself. Bridges and hosts are separate
 * processes, so their effects are awaited by polling or by event before they are checked.
 * Nicknames such as "crash" or "silent" select how the launched program behaves.
 */
#include <gtest/gtest.h>

#include "kiosk/kiosk_fixture.hpp"
#include "modules/kiosk/services/manual_drive_service.hpp"
#include "services/runs/child_io.hpp"

namespace pelmor::test {
namespace {

class KioskDrive : public ::testing::Test, public KioskSandbox {};

TEST_F(KioskDrive, KeysReachTheBridgeOverLoopbackUntilItIsStopped) {
  DispatchSession s(env());
  // The nickname is cleaned before use: the spaces and the @ are removed, and the answer shows the
  // result, "bot".
  auto started = s.call(1, "start_kiosk_manual_drive", {{"nickname", " @bot "}});
  ASSERT_EQ(started["ok"], "Manual drive bridge started for nickname: bot") << started.dump();
  // The bridge binds its port once its interpreter runs; the keys sent from then on all arrive.
  ASSERT_TRUE(s.wait_event("kiosk-host-log", "[bot] MANUAL bridge listening"));
  // Keys are trimmed, lowered, deduplicated and sorted, and those that are not drive keys are
  // dropped: " W" and "w" become one "w", "A" becomes "a", and "shift", "", "1" and "ww" vanish.
  // The packet therefore holds ["a","w"].
  EXPECT_EQ(s.call(2, "set_kiosk_manual_drive_keys",
                   {{"nickname", "bot"}, {"keys", {" W", "w", "A", "shift", "", "1", "ww"}}})["ok"],
            nullptr);
  // Each call replaces the whole set of pressed keys: the next packet holds d, x and z, with no
  // trace of a and w.
  EXPECT_EQ(s.call(3, "set_kiosk_manual_drive_keys", {{"nickname", "@bot"}, {"keys", {"z", "x", "d"}}})["ok"], nullptr);
  // Reads the bridge's log afresh on each call, because another process is still adding to it.
  auto keys_sent = [&] {
    std::vector<json> out;
    for (const auto& p : bridge_packets(bridge_log())) out.push_back(p["pressed_keys"]);
    return out;
  };
  // The size is checked first, so back() is not called on an empty list and the second-to-last
  // packet exists for the check below.
  ASSERT_TRUE(eventually([&] { return keys_sent().size() >= 2 && keys_sent().back() == json({"d", "x", "z"}); }));
  auto sent = keys_sent();
  EXPECT_EQ(sent[sent.size() - 2], json({"a", "w"}));
  for (const auto& p : bridge_packets(bridge_log())) {
    EXPECT_EQ(p["nickname"], "bot");
    EXPECT_TRUE(p["sent_at_ms"].is_number_unsigned());
  }
  for (const auto& l : read_json_lines(bridge_log())) EXPECT_EQ(l["src"], "127.0.0.1");
  // Key order of the packet as sent.
  EXPECT_TRUE(read_json_lines(bridge_log())
                  .back()["data"]
                  .get<std::string>()
                  .starts_with(R"({"nickname":"bot","pressed_keys":["d","x","z"],"sent_at_ms":)"));

  EXPECT_EQ(s.call(4, "start_kiosk_manual_drive", {{"nickname", "bot"}})["err"],
            "Manual drive bridge already running for nickname: bot");
  EXPECT_EQ(s.call(5, "stop_kiosk_manual_drive", {{"nickname", "bot"}})["ok"],
            "Manual drive bridge stopped for nickname: bot");
  // Stopping a bridge that is not running is a success with a different text, whereas sending keys
  // to it is an error.
  EXPECT_EQ(s.call(6, "stop_kiosk_manual_drive", {{"nickname", "bot"}})["ok"],
            "Manual drive bridge not running for nickname: bot");
  EXPECT_EQ(s.call(7, "set_kiosk_manual_drive_keys", {{"nickname", "bot"}, {"keys", {"w"}}})["err"],
            "Manual drive bridge is not running for nickname: bot");
  // A stopped bridge is not reported as a shutdown: once the program has ended it has said all it
  // ever will, the bridge's exit watch included.
  s.finish();
  EXPECT_TRUE(s.events("kiosk-manual-drive-shutdown").empty());
  EXPECT_FALSE(has_line(s, "kiosk-host-log", "[bot] MANUAL bridge process stopped"));
}

// The stop tells the bridge that nothing is pressed, then ends its whole process group.
TEST(KioskDriveStop, SendsTheEmptyPacketThenEndsTheGroup) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The bind left the port at 0, so the real one is known only once getsockname has written it
  // back into a.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Five seconds at most, so a packet that is not sent fails the test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  ThreadGroup threads;
  // The shell leaves a sleep running in the background and waits for it, so the group has two
  // processes. Ending the shell alone would leave the sleep alive and the group check below would
  // fail.
  auto bridge = runs::spawn_run_child(threads, "/bin/sh", {"-c", "sleep 300 & wait"}, "/", current_environment());
  ASSERT_TRUE(bridge) << bridge.error();
  bridge->events->close_receiver();
  kiosk::KioskManualDriveProcess registry;
  auto flag = runs::make_stop_flag();
  // Both maps are keyed by the cleaned nickname, which is why the stop finds this entry when asked
  // for "@bob". The port is the test's own socket, so the packet meant for the bridge arrives
  // here.
  registry.entries["bob"] =
      std::make_shared<runs::RemoteProcessEntry>(runs::RemoteProcessEntry{bridge->child, flag, {}});
  registry.ports["bob"] = ntohs(a.sin_port);

  EXPECT_EQ(kiosk::stop_manual_drive_bridge(registry, "@bob").value(), "Manual drive bridge stopped for nickname: bob");
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  const json packet = json::parse(std::string(buf, static_cast<std::size_t>(n)));
  EXPECT_EQ(packet["nickname"], "bob");
  EXPECT_EQ(packet["pressed_keys"], json::array());
  // The stop also raises the entry's stop flag and removes the nickname from both maps, which is
  // why a second stop reports that nothing is running.
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(registry.entries.empty() && registry.ports.empty());
  // Polled, since the processes may take a moment to disappear after the stop has returned.
  EXPECT_TRUE(eventually([&] { return !runs::run_group_alive(*bridge->child); }));
  EXPECT_EQ(kiosk::stop_manual_drive_bridge(registry, "bob").value(),
            "Manual drive bridge not running for nickname: bob");
}

TEST_F(KioskDrive, BridgesThatEndByThemselves) {
  DispatchSession s(env());
  auto dead = s.call(1, "start_kiosk_manual_drive", {{"nickname", "dead"}});
  // The bridge's own cause line joins the start's error; the log's path stays in the log.
  EXPECT_EQ(dead["err"], "Manual drive bridge exited immediately after start: ImportError: no robot");
  EXPECT_TRUE(has_line(s, "kiosk-host-log", "[dead] MANUAL-ERR ImportError: no robot"));
  const std::string log = [&] {
    std::ifstream in(project() / "logs" / "manual-drive.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(log.find("[manual-drive] [dead] MANUAL-ERR ImportError: no robot"), std::string::npos) << log;
  EXPECT_NE(log.find("[dead] MANUAL-ERR Manual drive bridge exited immediately after start; its output is in " +
                     (project() / "logs" / "manual-drive.log").string()),
            std::string::npos)
      << log;
  // The failed start is also kept as a run end, which can be asked for later. An absent member
  // reads as null and fails the comparison with the dump shown.
  const json kept = s.call(10, "get_run_end", {{"kind", "kiosk-manual-drive"}, {"nickname", "dead"}})["ok"];
  EXPECT_EQ(kept.value("how", json()), "failedStart") << kept.dump();
  EXPECT_EQ(kept.value("cause", json()), "Manual drive bridge exited immediately after start: ImportError: no robot");

  ASSERT_EQ(s.call(2, "start_kiosk_manual_drive", {{"nickname", "crash"}})["ok"],
            "Manual drive bridge started for nickname: crash");
  // This start succeeds and the bridge ends afterwards, so the failure arrives as an event and not
  // as the call's error. An ordinary exit carries a code and a null signal.
  EXPECT_TRUE(
      s.wait_event("kiosk-manual-drive-shutdown", {{"exit_code", 4},
                                                   {"message", "Manual drive bridge process exited unexpectedly"},
                                                   {"nickname", "crash"},
                                                   {"reason", "exited with code 4"},
                                                   {"signal", nullptr}}));
  EXPECT_TRUE(s.wait_event("kiosk-host-log", "[crash] MANUAL bridge process stopped"));
  // A crashed bridge does not block its nickname. The wait for the stopped line comes first,
  // because a start made while the old entry is still held would be refused as already running.
  EXPECT_EQ(s.call(3, "start_kiosk_manual_drive", {{"nickname", "crash"}})["ok"],
            "Manual drive bridge started for nickname: crash");
  EXPECT_EQ(s.call(4, "start_kiosk_manual_drive", {{"nickname", "a/b"}})["err"],
            "Nickname contains invalid characters");
  // Nothing is left of " @@ " after cleaning, so it counts as empty.
  EXPECT_EQ(s.call(5, "stop_kiosk_manual_drive", {{"nickname", " @@ "}})["err"], "Nickname cannot be empty");
}

TEST_F(KioskDrive, UntorqueStopsTheBridgeAndHostThenRunsTheUtility) {
  install_host();
  DispatchSession s(env());
  ASSERT_EQ(s.call(1, "start_kiosk_host", {{"nickname", "ok"}})["ok"], "Robot starting for nickname: ok");
  ASSERT_EQ(s.call(2, "start_kiosk_manual_drive", {{"nickname", "ok"}})["ok"],
            "Manual drive bridge started for nickname: ok");
  // Taken before the untorque, while the start event is at hand, to check the host's group
  // afterwards.
  const auto host_pid = s.events("kiosk-host-start-success").at(0)["pid"].get<pid_t>();
  auto r = s.call(3, "untorque_kiosk_robot_arms", {{"nickname", " @ok "}}, 30s);
  EXPECT_EQ(r["ok"], "Released both arms") << r.dump();
  // Signal 0 delivers nothing and only tests for existence; the negative pid addresses the whole
  // group, so a non-zero result means that no process of the host is left.
  EXPECT_TRUE(eventually([&] { return ::kill(-host_pid, 0) != 0; }));
  EXPECT_EQ(s.call(4, "is_kiosk_host_active", {{"nickname", "ok"}})["ok"], false);
  EXPECT_EQ(s.call(5, "stop_kiosk_manual_drive", {{"nickname", "ok"}})["ok"],
            "Manual drive bridge not running for nickname: ok");
  // The stop asked by untorque sends no stop event.
  EXPECT_TRUE(s.events("kiosk-host-stop-success").empty());
  // Keeps the host and untorque lines of this nickname and leaves out the bridge's, whose timing
  // would disturb an exact comparison.
  std::vector<std::string> lines;
  for (const auto& p : s.events("kiosk-host-log"))
    if (p.get<std::string>().starts_with("[ok] ") && !p.get<std::string>().starts_with("[ok] MANUAL"))
      lines.push_back(p);
  // Order and count both matter: the host is stopped before the utility runs, and the released
  // line is expected twice.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[ok] Stopping kiosk host before untorque so the arm serial ports can be reopened.",
                       "[ok] Running untorque utility: uv run --no-sync -m "
                       "lerobot_robot_tandrell.robots.tandrell.modules.torque.untorque --id=ok",
                       "[ok] Released both arms", "[ok] Released both arms"}));
  std::ifstream in(project() / "logs" / "kiosk-torque.log");
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("[kiosk-torque] [ok] Released both arms"), std::string::npos) << log;

  struct Case {
    std::string nickname;
    std::string answer_key;
    std::string text;
  };
  int id = 10;
  // The utility's own message is used when there is one. Without it, a failure names the exit
  // status and a success gets a fixed text; a blank nickname is refused.
  for (const Case& c : {Case{"fail", "err", "Untorque utility failed: bus error"},
                        Case{"quiet2", "err", "Untorque utility exited with status exit code: 2."},
                        Case{"silent", "ok", "Untorqued both arms."}, Case{"   ", "err", "Nickname cannot be empty"}}) {
    // The id is raised before use, so these calls run from 11 to 14, clear of the ids used above.
    auto a = s.call(++id, "untorque_kiosk_robot_arms", {{"nickname", c.nickname}}, 30s);
    EXPECT_EQ(a.value(c.answer_key, json()), c.text) << c.nickname << " " << a.dump();
  }
}

TEST_F(KioskDrive, BatteryReadingAndItsFailure) {
  DispatchSession s(env());
  auto r = s.call(1, "get_battery_data", json::object());
  EXPECT_EQ(r["ok"], json::parse(R"({"voltage":12.4,"current_a":-0.5,"remaining_capacity_ah":0.0,
    "max_capacity_ah":0.0,"state_of_charge":81,"max_error":0,"error":null})"))
      << r.dump();
  s.finish();
  // While this marker file exists the battery utility fails; it is removed below so that the
  // second call gets as far as parsing.
  std::ofstream(battery_out().string() + ".fail") << "x";
  DispatchSession f(env());
  // The newline at the end belongs to the utility's message, which is passed on untrimmed.
  EXPECT_EQ(f.call(1, "get_battery_data", json::object())["err"], "tandrell-battery failed: gauge not found\n");
  set_battery("{\"voltage\": 12.0}");
  fs::remove(battery_out().string() + ".fail");
  // A successful call would give an empty string here and fail the prefix check. The error names
  // state_of_charge, although the reading lacks current_a and the capacities too.
  const std::string parse_error = f.call(2, "get_battery_data", json::object()).value("err", "");
  EXPECT_TRUE(parse_error.starts_with("Failed to parse battery data: missing field `state_of_charge` at line 1"))
      << parse_error;
}

}  // namespace
}  // namespace pelmor::test
