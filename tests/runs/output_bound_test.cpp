// The run-output bound: a receiver that stops taking events holds neither the child nor the run's
// end, its lines stay in the run log, and it is told how many it missed and where they are.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/app_context.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/output_monitor.hpp"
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

// While the receiver has no room its lines go to the run log only; once it has room again it is
// told how many it missed and where they are, in their place; the ready line and the run's end
// reach it whatever its room. Every line is in the log, and none comes out of order.
TEST(OutputBound, LinesPastAFullReceiverStayInTheLogAndItIsToldOfThem) {
  test::TempHome home;
  const fs::path log = home.root() / "logs" / "teleop.log";
  const struct {
    const char* name;
    std::set<int> full;  // the asks answered "no room"
  } cases[] = {{"full for a while", {2, 3, 4, 5}},
               {"full twice", {2, 3, 9, 10, 11}},
               {"full from the first ask to the end", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    std::set<int> full = c.full;
    if (full.empty())
      for (int i = 1; i < 1000; ++i) full.insert(i);
    auto stalling = std::make_shared<StallingSink>(full);
    AppContext stalled(false, stalling, 2);
    const RunRules rules{
        .kind = RunKind::Teleop,
        .log_event = events::TELEOP_LOG,
        .output = {
            .ready_test = ReadyTest::UntilReady, .marker = "GO", .ready_message = "is ready", .terminated = "end {}"}};
    auto spawned = spawn_run_child(stalled.threads(), "/bin/sh",
                                   {"-c", "seq 1 30000; echo GO; seq 30001 60000; exit 2"}, "/", current_environment());
    ASSERT_TRUE(spawned) << spawned.error();
    MonitorInputs in;
    in.nickname = "n";
    in.log_path = log;
    in.events = spawned->events;
    run_output_monitor(stalled, rules, std::move(in));

    const std::regex notice(
        "^\\[n\\] (\\d+) lines? of output (?:was|were) not shown here because the page fell "
        "behind; the full output is in the log file (.+)$");
    // The run's lines as the log holds them; each event is the next of them, or a notice that skips
    // as many as it says.
    std::vector<std::string> lines;
    for (int i = 1; i <= 30000; ++i) lines.push_back(std::to_string(i));
    lines.push_back("GO");
    for (int i = 30001; i <= 60000; ++i) lines.push_back(std::to_string(i));
    std::size_t at = 0, notices = 0, out_of_order = 0;
    bool ready = false;
    for (const auto& e : stalling->sent) {
      std::smatch m;
      if (std::regex_match(e, m, notice)) {
        ++notices;
        at += std::stoul(m[1].str());
        EXPECT_EQ(m[2].str(), log.string());
      } else if (e == "[n] is ready") {
        ready = true;
      } else if (!e.starts_with("[n] end ")) {
        out_of_order += at < lines.size() && e == "[n] " + lines[at] ? 0 : 1;
        ++at;
      }
    }
    EXPECT_TRUE(ready);
    EXPECT_GT(notices, 0u);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(at, lines.size()) << "lines shown and told of";
    ASSERT_FALSE(stalling->sent.empty());
    EXPECT_EQ(stalling->sent.back(), "[n] end exited with code 2");
    EXPECT_EQ(line_count(log), 60002u) << "every line and the end in the run log";
  }
}

}  // namespace
}  // namespace pelmor::runs
