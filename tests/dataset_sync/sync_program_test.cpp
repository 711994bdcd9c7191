// The sync through the real back end (pelmor-dispatch): the five commands with their argument
// errors, the start-up task, a program killed in the middle of a delivery and started again, and a
// finished recording (fake uv) whose dataset metadata reaches the object store.
#include <csignal>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dataset_sync/sync_fakes.hpp"
#include "integration/remote_harness.hpp"

namespace pelmor::dataset_sync::test {
namespace {

using pelmor::test::DispatchSession;
using json = nlohmann::json;

// Ends the program as a crash would (SIGKILL): the children of this test named pelmor-dispatch.
void crash_children() {
  // Walks through all of /proc; entries without a readable stat file give no line and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself contain spaces or a ")", so the end is
    // searched from the right. In "123 (pelmor-dispatch) S 100 ..." the text from close + 2 on is
    // "S 100 ...", the state and the parent's pid.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    // The parent check spares copies of the program started by anyone else. Linux keeps only the
    // first 15 characters of a name here, which is exactly the length of "pelmor-dispatch"; a
    // longer program name would never match in full.
    if (ppid == ::getpid() && line.substr(open + 1, close - open - 1) == "pelmor-dispatch")
      ::kill(static_cast<pid_t>(std::stol(entry.path().filename().string())), SIGKILL);
  }
}

class SyncProgram : public ::testing::Test {
 protected:
  // The runtime folder is made private to its user, as XDG_RUNTIME_DIR requires. Only the
  // lerobot-pelmor module is created; the dataset-sync module stays absent, and the first test
  // depends on that.
  void SetUp() override {
    fs::create_directories(home.root() / "run");
    ::chmod((home.root() / "run").c_str(), 0700);
    fs::create_directories(project() / "modules" / "lerobot-pelmor" / ".venv" / "bin");
  }
  fs::path project() const { return home.root() / "project"; }
  // The program is a separate process, so it learns of the fakes through these variables and not
  // through SyncSettings. The slash added to the base address must be dropped by the program, or
  // the fake's routes would not match.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", home.data_home().string()},
            {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
            {"TANDRELL_PROJECT_ROOT", project().string()},
            {"PELMOR_DATASET_SYNC_API_BASE_URL", sync.base_url() + "/"},
            {"PELMOR_DATASET_SYNC_TRUSTED_DOMAIN", "localhost"},
            {"PELMOR_DATASET_SYNC_CA_FILE", store.ca_file().string()},
            {"NO_PROXY", "127.0.0.1,localhost,.localhost"},
            {"FAKE_UV_LOG", (home.root() / "fake-uv.log").string()},
            {"PELMOR_EXIT_WATCH_DELAY_S", "0"},
            {"PELMOR_EXIT_WATCH_POLL_MS", "200"},
            {"PELMOR_RECORD_STOP_WINDOW_MS", "1500"},
            {"PELMOR_DISPATCH_DRAIN_SECONDS", "10"},
            {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"}};
  }
  // "state=count,..." of the queue, read beside the running program.
  std::string states() {
    try {
      // Opened anew and read-only for each look, so it does not write beside the program. While
      // the file or table does not exist yet, the exception turns into an empty string and a
      // polling test simply tries again.
      SQLite::Database d((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READONLY);
      SQLite::Statement q(d, "SELECT state, COUNT(*) FROM dataset_metadata_upload GROUP BY state ORDER BY state");
      std::string out;
      while (q.executeStep())
        out += (out.empty() ? "" : ",") + q.getColumn(0).getString() + "=" + q.getColumn(1).getString();
      return out;
    } catch (const std::exception&) {
      return {};
    }
  }
  // The number goes into the metadata, so the same dataset with another n is another document, and
  // with the same n a duplicate.
  json request(const std::string& dataset, int n) {
    return {{"request", {{"robotId", "robot-1"}, {"datasetId", dataset}, {"metadata", {{"n", n}}}}}};
  }

  pelmor::test::TempHome home;
  FakeObjectStore store;
  // Takes the address of store, which is declared above it and therefore outlives it.
  FakeSyncService sync{&store};
};

TEST_F(SyncProgram, CommandsAnswerAsSpecified) {
  DispatchSession s(env());
  // The start-up task registered the installation by itself.
  ASSERT_TRUE(eventually([&] { return sync.registers() >= 1; }));
  const auto identity = s.call(1, "get_dataset_sync_identity", json::object());
  ASSERT_TRUE(identity.contains("ok")) << identity.dump();
  EXPECT_EQ(identity["ok"]["installationId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(identity["ok"]["customerId"].is_null());

  const auto queued = s.call(2, "queue_dataset_metadata", request("owner/set", 1));
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  EXPECT_EQ(queued["ok"]["state"], "queued");
  EXPECT_EQ(queued["ok"]["duplicate"], false);
  // The background pass delivers it without being asked.
  ASSERT_TRUE(eventually([&] { return store.accepted().size() == 1; }));
  // The store already has this document, yet queueing it again still finds the old row: a
  // delivered document is not sent a second time.
  const auto again = s.call(3, "queue_dataset_metadata", request("owner/set", 1));
  EXPECT_EQ(again["ok"]["duplicate"], true);
  EXPECT_EQ(again["ok"]["id"], queued["ok"]["id"]);

  EXPECT_EQ(s.call(4, "queue_dataset_metadata", request(".", 1))["err"], "datasetId cannot be a relative path segment");
  const auto missing = s.call(5, "queue_dataset_metadata", {{"request", {{"robotId", "r"}, {"datasetId", "d"}}}});
  EXPECT_NE(missing["err"].get<std::string>().find("missing field `metadata`"), std::string::npos) << missing.dump();
  // A limit must be a whole number that is not negative, and a number in quotes does not count.
  // These are refused as argument errors, before the command itself runs.
  for (const json& bad : {json(-1), json(2.5), json("5")}) {
    const auto r = s.call(6, "transmit_queued_metadata", {{"limit", bad}});
    ASSERT_TRUE(r.contains("err")) << r.dump();
    EXPECT_TRUE(
        r["err"].get<std::string>().starts_with("invalid args `limit` for command `transmit_queued_metadata`: "))
        << r.dump();
  }
  // A limit that is left out and one that is null are both accepted. Nothing is attempted because
  // the only valid document has been delivered already.
  EXPECT_EQ(s.call(7, "transmit_queued_metadata", json::object())["ok"],
            (json{{"attempted", 0}, {"completed", 0}, {"failed", 0}}));
  EXPECT_EQ(s.call(8, "transmit_queued_metadata", {{"limit", nullptr}})["ok"]["attempted"], 0);
  // No module installed: the bridge names what is missing.
  EXPECT_EQ(s.call(9, "discover_upload_datasets", json::object())["err"],
            "LeRobot Dataset Sync module is unavailable at " + (project() / "modules/lerobot-dataset-sync").string());
  EXPECT_EQ(s.call(10, "get_upload_jobs", json::object())["err"],
            "LeRobot Dataset Sync module is unavailable at " + (project() / "modules/lerobot-dataset-sync").string());
  s.finish();
  // Read after the program has finished, so a late upload would be seen as well. The size counts
  // keys: the refused requests must not have produced a second one.
  EXPECT_EQ(store.accepted().size(), 1u);
}

// The ids keep their own length rule and text, past the bound every request text has.
TEST_F(SyncProgram, IdsAreBoundByTheirOwnRule) {
  DispatchSession s(env());
  const std::string at_limit(256, 'r');
  struct Case {
    std::string robot_id;
    std::string dataset_id;
    std::string err;  // empty: queued
  };
  // Blanks around an id do not count: 256 letters with two spaces and a line feed are 259
  // characters and still pass. In the last row both ids are too long, and the error names the
  // robot id.
  const std::vector<Case> cases = {
      {at_limit, "owner/a", ""},
      {at_limit + "r", "owner/a", "robotId is too long"},
      {"  " + at_limit + "\n", "owner/b", ""},  // the length is taken after trimming
      {"robot-1", std::string(256, 'd'), ""},
      {"robot-1", std::string(257, 'd'), "datasetId is too long"},
      {at_limit + "r", std::string(257, 'd'), "robotId is too long"},  // the robot id first
  };
  // Serves as request number and as metadata, so no two cases queue the same document.
  int id = 0;
  for (const auto& c : cases) {
    const auto r =
        s.call(++id, "queue_dataset_metadata",
               {{"request", {{"robotId", c.robot_id}, {"datasetId", c.dataset_id}, {"metadata", {{"n", id}}}}}});
    if (c.err.empty()) {
      // If "ok" is missing, value() yields null and the comparison fails with the reply in the
      // message instead of an exception. The reply is cut because it may repeat the long ids.
      EXPECT_EQ(r.value("ok", json())["state"], "queued") << id << ": " << r.dump().substr(0, 300);
    } else {
      EXPECT_EQ(r.value("err", ""), c.err) << id;
    }
  }
  s.finish();
}

TEST_F(SyncProgram, KilledMidDeliveryThenRestartedDeliversEachDocumentOnce) {
  Gate held;
  // Written on the store's server thread and read by the test's polling, hence atomic.
  std::atomic<bool> holding{false};
  store.script([&](int n) -> std::optional<Reply> {
    // The number goes on counting across the restart. The first run makes ten PUTs with the fourth
    // held, so the retry after the restart is the eleventh and gets the normal answer.
    if (n != 4) return std::nullopt;
    // This PUT never completes for the client: the program is killed while it waits.
    return Reply{500, "", [&] {
                   // Set before the wait, so the test knows the PUT has arrived. After the release
                   // the handler goes on to the status 500, so the body is not stored and cannot
                   // appear as a second copy.
                   holding = true;
                   held.wait();
                 }};
  });
  {
    DispatchSession s(env());
    for (int i = 0; i < 10; ++i) {
      const auto q = s.call(10 + i, "queue_dataset_metadata", request("set-" + std::to_string(i), i));
      ASSERT_TRUE(q.contains("ok")) << q.dump();
    }
    // Killed once the other nine are recorded as completed and the held one is "uploading".
    ASSERT_TRUE(eventually([&] { return holding.load() && states() == "completed=9,uploading=1"; }));
    // Both conditions above are needed: the flag shows that the store has the PUT, the row states
    // show that the other nine results are already in the database. Killing earlier could leave
    // more than one document to retry.
    crash_children();
  }
  // Only after the kill, so that no answer can reach the first program; the handler thread must
  // also be freed before the store can shut down.
  held.release();
  // The same environment means the same home and database, so the second program finds the row
  // still marked "uploading".
  DispatchSession restarted(env());
  ASSERT_TRUE(eventually([&] { return store.accepted().size() == 10; }));
  // One attempt proves both halves: the interrupted row is taken up again, and the nine completed
  // rows are left alone.
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : restarted.stdout_lines())
      if (l == "Dataset metadata startup retry: attempted=1, completed=1, failed=0") return true;
    return false;
  })) << ::testing::PrintToString(restarted.stdout_lines());
  restarted.finish();
  // One body per key: no document was stored twice, neither the interrupted one nor those
  // completed before the kill.
  for (const auto& [key, bodies] : store.accepted()) EXPECT_EQ(bodies.size(), 1u) << key;
}

TEST_F(SyncProgram, FinishedRecordingReachesTheObjectStore) {
  // The fake uv records; the fake upload module reports the dataset under a root in HOME.
  const fs::path uv = home.app_data() / "bin" / "uv";
  fs::create_directories(uv.parent_path());
  {
    // The inner block closes the file, so the script is complete on disk before it is made
    // executable and started.
    std::ofstream f(uv);
    f << "#!/usr/bin/python3\n" << pelmor::test::RECORDING_FAKE_UV;
  }
  fs::permissions(uv, fs::perms::owner_all);
  const fs::path root = home.home() / ".cache/huggingface/lerobot";
  const fs::path info = root / "me/cubes/meta/info.json";
  fs::create_directories(info.parent_path());
  std::ofstream(info) << R"({"codebase_version":"v2.1","fps":30,"total_episodes":5})";
  // With this folder in place the dataset-sync module counts as present; the first test shows the
  // error without it.
  fs::create_directories(project() / "modules/lerobot-dataset-sync/src/pelmor_hf_upload");
  const fs::path python = project() / "modules/lerobot-pelmor/.venv/bin/python";
  // The totals come from this report, the info block from the file that infoPath names. The checks
  // at the end look at one value of each: 1500 frames from here, 30 fps from the file.
  const json report = {{"protocolVersion", 1},
                       {"root", root.string()},
                       {"datasets",
                        {{{"name", "cubes"},
                          {"path", (root / "me/cubes").string()},
                          {"infoPath", info.string()},
                          {"codebaseVersion", "v2.1"},
                          {"totalEpisodes", 5},
                          {"totalFrames", 1500}}}},
                       {"skipped", json::array()}};
  std::ofstream(home.root() / "report.json") << report.dump();
  {
    std::ofstream f(python);
    // Stands in for the module's Python: if the third argument is "discover" it prints the report,
    // and any other call fails with exit code 3, so an unexpected use does not pass as an empty
    // result.
    f << "#!/bin/sh\n[ \"$3\" = discover ] && exec cat '" << (home.root() / "report.json").string()
      << "'\necho unexpected >&2; exit 3\n";
  }
  fs::permissions(python, fs::perms::owner_all);

  DispatchSession s(env());
  // The repository id has blanks around it on purpose; the delivered document must carry
  // "me/cubes" without them.
  const json config = {{"robot_id", "rid-1"},       {"nickname", "bot"},          {"remote_ip", "plain"},
                       {"left_arm_port", "/dev/A"}, {"right_arm_port", "/dev/B"}, {"keyboard", "keyboard"},
                       {"repo_id", " me/cubes "},   {"single_task", "pick"},      {"num_episodes", 1},
                       {"episode_time_s", 60},      {"reset_time_s", 1}};
  ASSERT_EQ(s.call(1, "start_remote_record", {{"config", config}})["ok"],
            "Recording command started successfully for nickname: bot");
  // The stop is sent only once the recording has reported itself ready, so it ends a running
  // recording and not one that is still starting.
  ASSERT_TRUE(s.wait_event("record-log", "[bot] after ready"));
  s.call(2, "stop_remote_record", {{"nickname", "bot"}});
  // "forced" must be false: this is the path of a recording that ended after the stop request
  // without being forced.
  ASSERT_TRUE(s.wait_event("record-process-finalized", {{"forced", false}, {"nickname", "bot"}}, 30s));
  ASSERT_TRUE(eventually([&] { return store.accepted().size() == 1; }, 30s));
  // The only key and its first body, that is, the exact bytes the store received.
  const auto stored = store.accepted().begin()->second.front();
  const auto doc = json::parse(stored);
  EXPECT_EQ(doc["robotId"], "rid-1");
  EXPECT_EQ(doc["datasetId"], "me/cubes");
  EXPECT_EQ(doc["metadata"]["source"], "lerobot-record");
  EXPECT_EQ(doc["metadata"]["repoId"], "me/cubes");
  EXPECT_EQ(doc["metadata"]["totalFrames"], 1500);
  EXPECT_EQ(doc["metadata"]["info"]["fps"], 30);
  bool queued_line = false;
  // Events can carry objects as well as text, so the type is tested before the text is read.
  for (const auto& e : s.events("record-log"))
    if (e.is_string() && e.get<std::string>().starts_with("[bot] Completed dataset metadata queued for sync: "))
      queued_line = true;
  EXPECT_TRUE(queued_line);
  s.finish();
}

}  // namespace
}  // namespace pelmor::dataset_sync::test
