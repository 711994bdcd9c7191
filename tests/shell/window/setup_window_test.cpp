// The page against a set-up that is still running: the automation build holds its set-up at a FIFO
// (PELMOR_SETUP_GATE) until the test lets it go, so the test sees the page load, its calls wait, and
// then the answers they would have had from a set-up that was done, sound or failed. A close while
// the set-up is held waits for it and ends with a whole database.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/json.hpp"
#include "support/eventually.hpp"
#include "support/window_program.hpp"
#include "support/window_start.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto GATE_DEADLINE = WindowProgram::DEADLINE;

bool x_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// The FIFO the program's set-up waits at, in the test's home.
class SetupGate {
 public:
  explicit SetupGate(WindowStart& start) : m_path(start.root() / "setup-gate") {
    if (::mkfifo(m_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    start.set("PELMOR_SETUP_GATE", m_path.string());
  }
  // Lets the set-up go: opening the writing end meets the program waiting at the reading end, and
  // closing it is the end of what it reads. False when the program never got there.
  bool open() const {
    int fd = -1;
    const bool met = eventually(
        [&] {
          fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0;
        },
        GATE_DEADLINE);
    if (met) ::close(fd);
    return met;
  }

 private:
  fs::path m_path;
};

// The page has asked the shell for every one of `cmds` (each passed the permission check and waits).
bool all_held(WindowProgram& program, const std::vector<std::string>& cmds) {
  std::vector<std::string> held;
  return program.wait_line(
      [&](const WindowProgram::Line& line) {
        if (line.value("event", "") == "call-held") held.push_back(line.value("cmd", ""));
        return std::all_of(cmds.begin(), cmds.end(),
                           [&](const std::string& c) { return std::find(held.begin(), held.end(), c) != held.end(); });
      },
      GATE_DEADLINE);
}

// One SQLite answer of the file, as text; empty when it cannot be read.
std::string sqlite_scalar(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      if (const unsigned char* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

fs::path database_file(const WindowStart& start) { return start.home().app_data() / "pelmor-studio.db"; }

// Calls made while the set-up is held: none is answered until it has ended, then each gets what a
// finished set-up gives (a database with its migrations, or the failure's own error), the
// synchronous ones in the order they were made.
TEST(SetupHeldBack, CallsMadeDuringTheSetUpAreAnsweredAfterItAsIfItWereDone) {
  if (!x_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  struct Case {
    const char* name;
    std::function<void(const WindowStart&)> prepare;
    std::function<void(const Json& answers, const WindowProgram& program)> check;
  };
  const Case cases[] = {
      {"a sound start", [](const WindowStart&) {},
       [](const Json& a, const WindowProgram&) {
         EXPECT_EQ(a[0], Json::parse(R"({"ok":false})"));
         EXPECT_EQ(a[1], Json::parse(R"({"ok":[]})")) << "answered before the database was there";
         EXPECT_EQ(a[2], Json::parse(R"({"ok":null})"));
       }},
      {"a database that cannot open",
       // A folder where the file belongs.
       [](const WindowStart& start) { fs::create_directories(database_file(start)); },
       [](const Json& a, const WindowProgram& program) {
         EXPECT_EQ(a[0], Json::parse(R"({"ok":false})"));
         const std::string error = a[1].value("err", "");
         EXPECT_TRUE(error.starts_with("Database not initialized: Connection Error: ")) << a[1].dump();
         const Json notice = a[2].value("ok", Json());
         EXPECT_EQ(notice.value("kind", ""), "unavailable") << a[2].dump();
         EXPECT_EQ(notice.value("message", ""), error);
         const auto lines = program.stderr_lines();
         EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
           return l.starts_with("Failed to initialize database: Connection Error: ");
         }));
       }},
  };
  const std::vector<std::string> cmds{"get_app_mode", "get_owned_robots", "get_database_notice"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowStart start;
    const SetupGate gate(start);
    c.prepare(start);
    WindowProgram program(start.start(PELMOR_AUTOMATION_PROGRAM));
    // The page loads while the set-up still waits.
    ASSERT_TRUE(program.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
    const Json asked = program.eval_reply(
        "const ipc = window.__PELMOR_IPC__; window.__settled = [];"
        " const call = (cmd) => ipc.invoke(cmd).then("
        "   (ok) => { window.__settled.push(cmd); return {ok}; },"
        "   (err) => { window.__settled.push(cmd); return {err: String(err)}; });"
        " window.__answers = Promise.all(" +
        Json(cmds).dump() + ".map(call)); return true;");
    ASSERT_EQ(asked.value("ok", Json()), true) << asked.dump();
    ASSERT_TRUE(all_held(program, cmds)) << "the shell never held the page's calls";
    EXPECT_EQ(program.eval_reply("return window.__settled;").value("ok", Json()), Json::array())
        << "a call was answered before the set-up ended";

    ASSERT_TRUE(gate.open()) << "the set-up never reached its gate";
    const Json r = program.eval_reply("return {answers: await window.__answers, settled: window.__settled};");
    const Json answers = r.value("ok", Json()).value("answers", Json());
    ASSERT_EQ(answers.size(), cmds.size()) << r.dump();
    c.check(answers, program);
    Json sync_order = Json::array();
    for (const auto& cmd : r["ok"]["settled"])
      if (cmd != "get_owned_robots") sync_order.push_back(cmd);
    EXPECT_EQ(sync_order, Json::parse(R"(["get_app_mode","get_database_notice"])"));
    // And later calls go at once.
    EXPECT_EQ(program.eval_reply("return await window.__PELMOR_IPC__.invoke('get_app_mode');").value("ok", Json()),
              false);
  }
}

// A close while the set-up is held: the program waits for the set-up to end (it is never cut off
// half way), then ends by itself, and the database it leaves is whole and closed cleanly.
TEST(SetupHeldBack, ACloseDuringTheSetUpWaitsForItAndLeavesAWholeDatabase) {
  if (!x_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  WindowStart start;
  const SetupGate gate(start);
  WindowProgram program(start.start(PELMOR_AUTOMATION_PROGRAM));
  ASSERT_TRUE(program.wait_load("main", [](const std::string& u) { return u == "pelmor://localhost/index.html"; }));
  program.send({{"op", "close"}});
  ASSERT_TRUE(program.wait_line([](const WindowProgram::Line& l) { return l.value("event", "") == "loop-ended"; },
                                GATE_DEADLINE));
  EXPECT_EQ(program.wait_exit(0s), std::nullopt) << "the program ended before its set-up";
  ASSERT_TRUE(gate.open()) << "the set-up never reached its gate";
  EXPECT_EQ(program.wait_exit(GATE_DEADLINE), std::optional<int>(0));
  const fs::path db = database_file(start);
  EXPECT_EQ(sqlite_scalar(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite_scalar(db, "SELECT COUNT(*) FROM installation_identity"), "1");
  EXPECT_TRUE(fs::exists(db.parent_path() / "pelmor-studio.db.closed")) << "the database was not closed cleanly";
}

}  // namespace
}  // namespace pelmor::test
