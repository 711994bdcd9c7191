// The download's status and control, and the runner against a fake runtime Python: the real
// embedded script over a fake hub client for downloads, failures, cancel and resume; a canned python
// for the line rules.
#include "modules/models/services/model_download.hpp"

#include <signal.h>

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "models/model_fixtures.hpp"
#include "modules/models/services/download_marker.hpp"
#include "modules/models/services/model_cache.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/proc_alive.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

using models::ModelDownloads;

// Checks the download's name rules, target folders, status record and cancel control, and the
// runner that launches python and reads its lines. Each fixture test works on one ModelDownloads,
// which holds the record and its locks, and one RecordingSink, which collects the events. Control
// goes start, run, finish: start writes the record, run blocks until the child ends, and finish
// turns the outcome into the final record. A start is refused while the record says running, so
// finish has to come before the next start. What the child does is chosen beforehand by rewriting
// the fake python with set_mode or set_canned.
TEST(ModelDownloadChecks, RepoIdAndModelNameRules) {
  // "org/" passes here although it has no model part; model_download_target is what refuses it,
  // because no folder name can be derived from it.
  for (const char* ok : {"org/model", "org/model-2.5_x", "gpt2", "org/", "a/b/c"})
    EXPECT_TRUE(models::validate_repo_id(ok)) << ok;
  // Two dots are refused even inside a segment, as in "a..b", and the check does not trim: "
  // org/model" fails on its leading space.
  for (const char* bad : {"", "   ", "/org/model", "org\\model", "org/../model", "org/a..b", "org/my model",
                          "org/mödel", " org/model", "org/model;rm"}) {
    EXPECT_FALSE(models::validate_repo_id(bad)) << bad;
  }
  // Names may hold inner spaces, unlike repository ids. "." passes this check too and is refused
  // later, when the target folder is built.
  for (const char* ok : {"v2", "my model 2.5", ".", "a_b-c"}) EXPECT_TRUE(models::validate_model_name(ok)) << ok;
  for (const char* bad : {"", "  ", "a/b", "a\\b", "x..y", "naïve", "a:b"})
    EXPECT_FALSE(models::validate_model_name(bad)) << bad;
}

// Waits for `pred` with a deadline.
class Download : public ::testing::Test {
 protected:
  // The variable leads the runner to the project root that holds the fake python. `cache` is the
  // folder downloads are expected under, so org/act lands in cache/act.
  void SetUp() override {
    env.set("TANDRELL_PROJECT_ROOT", runtime.project().string());
    cache = home.home() / ".cache/huggingface/lerobot/ai_models";
  }

  // Start, run to the end and finish, as the background task does (without the cache sync).
  Result<void> download(const std::string& repo, std::optional<std::string> name = {}) {
    // A refused start returns before run and finish, so the record of the download that is already
    // running stays as it was.
    auto started = models::start_model_download(d, repo, name);
    if (!started) return started;
    auto outcome = models::run_model_download(d, sink, repo, name);
    models::finish_model_download(d, sink, outcome);
    return outcome;
  }
  models::ModelDownloadStatus status() { return models::model_download_status_snapshot(d); }

  // The order of these members matters: `runtime` builds its tree below home.root(), so `home` has
  // to be constructed first and destroyed after it.
  TempHome home;
  EnvGuard env;
  FakeRuntime runtime{home.root() / "project"};
  fs::path cache;
  // Shared by the downloads of one test, so a second one starts from the record the first one left
  // behind.
  ModelDownloads d;
  RecordingSink sink;
};

TEST_F(Download, StartWritesTheStartingRecordAndRefusesASecond) {
  // An idle record still encodes its 16 fields, with null for the 11 that have no value. The fixed
  // size is what later tests use to tell a whole record from a shorter progress event.
  auto idle = models::encode(status());
  EXPECT_EQ(idle["status"], "idle");
  int nulls = 0;
  for (auto& [k, v] : idle.items()) nulls += v.is_null();
  EXPECT_EQ(nulls, 11);
  EXPECT_EQ(idle.size(), 16u);

  // The name is stored trimmed: "  my model  " becomes "my model" in the record.
  ASSERT_TRUE(models::start_model_download(d, "org/model", std::string("  my model  ")));
  auto s = status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.status, "starting");
  EXPECT_EQ(s.progress, 0);
  EXPECT_EQ(s.message, "Preparing Hugging Face download");
  EXPECT_EQ(s.model_name, "my model");
  EXPECT_EQ(s.downloaded_bytes, std::nullopt);
  EXPECT_FALSE(s.cancel_requested);

  // The refusal names the repository that is running, not the one asked for. Comparing the whole
  // record with the earlier copy shows that the refused start changed nothing.
  auto second = models::start_model_download(d, "other/model", std::nullopt);
  EXPECT_EQ(second.error(), "A model download is already running for org/model.");
  EXPECT_EQ(status(), s);

  // A download is still running here, yet the answer is about the names, so validation comes
  // before the check for a running download.
  EXPECT_EQ(models::start_model_download(d, "org/../x", std::nullopt).error(), "Invalid repo_id");
  EXPECT_EQ(models::start_model_download(d, "org/x", std::string("a/b")).error(), "Invalid model_name");
  EXPECT_TRUE(sink.payloads().empty());  // start sends nothing
}

// A lock is broken the way it breaks in the program: an exception leaves while it is held.
void abandon(models::BreakableMutex& lock) {
  try {
    // The Hold must live inside the try block: unwinding destroys it while the exception is in
    // flight, and that is what marks the lock as broken. The catch then keeps the exception from
    // reaching the test.
    const models::BreakableMutex::Hold hold(lock);
    throw std::runtime_error("abandoned");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(Download, CancelRefusedWithoutADownloadAndBrokenLocksAnswerUnavailable) {
  EXPECT_EQ(models::cancel_model_download(d).error(), "There is no active model download to cancel.");
  // With the status lock broken, start and cancel answer with an error, while the snapshot has no
  // error to return and falls back to an idle record.
  ModelDownloads broken;
  abandon(broken.status_lock);
  EXPECT_EQ(models::start_model_download(broken, "org/m", std::nullopt).error(),
            "Model download status is unavailable");
  EXPECT_EQ(models::cancel_model_download(broken).error(), "Model download status is unavailable");
  EXPECT_EQ(models::model_download_status_snapshot(broken).status, "idle");
  // The starting record is written before the control lock is taken, so a start that fails on the
  // control has already changed the status.
  ModelDownloads broken_control;
  abandon(broken_control.control_lock);
  EXPECT_EQ(models::start_model_download(broken_control, "org/m", std::nullopt).error(),
            "Model download control is unavailable");
  EXPECT_EQ(models::model_download_status_snapshot(broken_control).status, "starting");
}

TEST_F(Download, TargetFolderRules) {
  // The last segment of the repository id names the folder and a model name adds a subfolder:
  // org/model gives model, and with v2 it gives model/v2. A blank name counts as no name.
  EXPECT_EQ(models::model_download_target("org/model", std::nullopt).value(), cache / "model");
  EXPECT_EQ(models::model_download_target("org/model", std::string("   ")).value(), cache / "model");
  EXPECT_EQ(models::model_download_target("org/model", std::string("v2")).value(), cache / "model/v2");
  EXPECT_EQ(models::model_download_target("org/", std::nullopt).error(), "Unable to derive model name from repo_id");
  // "." would point back at the repository's own folder instead of a subfolder of it.
  EXPECT_EQ(models::model_download_target("org/model", std::string(".")).error(),
            "Invalid model_name: relative path segment is not allowed");
}

TEST_F(Download, DownloadsTheRepositoryWithProgressAndRecordsItComplete) {
  // The two sizes add up to 100 + 300,000 = 300,100 bytes, the total that the record and the
  // progress events must show.
  runtime.add_file("org/act", "config.json", 100);
  runtime.add_file("org/act", "weights/model.safetensors", 300'000);
  ASSERT_TRUE(download("org/act"));
  EXPECT_EQ(read_file(cache / "act/weights/model.safetensors").size(), 300'000u);
  auto s = status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.message, "Model download complete");
  // The final record sets the speed to 0 instead of keeping the last measured value.
  EXPECT_EQ(s.speed_bps, 0u);
  EXPECT_EQ(s.total_bytes, 300'100u);

  auto events = sink.payloads();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["status"], "starting");  // the whole record before the child
  EXPECT_EQ(events.front().size(), 16u);
  EXPECT_EQ(events.back(), models::encode(s));  // the final record, once
  // The payload size tells the events apart: 16 fields is a whole record, 11 is a progress line
  // from the script. Counting just the 16-field completed ones catches a final record that is sent
  // twice.
  int finals = 0;
  bool starting_line = false, full_sample = false;
  for (const auto& e : events) {
    finals += e.size() == 16u && e["status"] == "completed";
    // The first progress line already carries the total from the listing, while its status is
    // still "starting".
    if (e.size() == 11u && e["status"] == "starting" && e["totalBytes"] == 300'100) starting_line = true;
    if (e.size() == 11u && e["downloadedBytes"] == 300'100 && e["progress"] == 100) full_sample = true;
  }
  EXPECT_EQ(finals, 1);
  EXPECT_TRUE(starting_line);
  EXPECT_TRUE(full_sample);
  // The marker in the folder ties it to its repository and says whether the download finished, so
  // a folder with a config.json can still be told from a whole model.
  auto marker = models::read_download_marker(cache / "act");
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->complete);
  EXPECT_EQ(marker->repo_id, "org/act");
  EXPECT_EQ(models::find_pretrained_models(cache).size(), 1u);
}

TEST_F(Download, FailuresEndAsErrorsWithTheirText) {
  runtime.add_file("org/act", "config.json", 10);
  runtime.set_mode("fail");
  // snapshot_download raises in the child, and the traceback python prints to stderr comes back as
  // the error text. The same text goes into the result and into the record's error and message.
  auto r = download("org/act");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Traceback"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("RuntimeError: fake hub refused org/act"), std::string::npos);
  EXPECT_EQ(status().status, "error");
  EXPECT_EQ(status().error, r.error());
  EXPECT_EQ(status().message, r.error());
  EXPECT_TRUE(models::find_pretrained_models(cache).empty());  // never recorded as a model

  // A failed listing reports itself and the download still runs with a total of 0.
  runtime.set_mode("list_fail");
  sink.clear();
  // The folder and the record left by the failed run do not block a second try of the same
  // repository.
  ASSERT_TRUE(download("org/act"));
  bool metadata = false;
  for (const auto& e : sink.payloads()) {
    // Three fields mark the event for a failed listing: status, repoId and message.
    if (e.size() == 3u) {
      metadata = true;
      EXPECT_EQ(e["status"], "downloading");
      EXPECT_EQ(e["repoId"], "org/act");
      EXPECT_NE(e["message"].get<std::string>().find("401 Client Error"), std::string::npos);
    }
    // With a total of 0 there is no share to work out, so progress stays at 0 however many bytes
    // arrive.
    if (e.size() == 11u) {
      EXPECT_EQ(e["progress"], 0);
    }
  }
  EXPECT_TRUE(metadata);

  // No interpreter at all.
  fs::remove(runtime.python());
  // Without the shim the launch itself fails, so the error has a prefix of its own in place of a
  // traceback.
  r = download("org/act");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to launch model download process: ", 0), 0u) << r.error();
}

TEST_F(Download, CancelKillsTheChildAndAResumeContinuesFromThePartialFiles) {
  runtime.add_file("org/big", "config.json", 50);
  runtime.add_file("org/big", "model.safetensors", 1'000'000);
  // The fake client checks its limit before each 16,384-byte chunk and counts across files. After
  // the 50 bytes of config.json, 12 chunks make 196,658, still below 200,000, so a 13th is
  // written. The partial file then holds 212,992 bytes.
  runtime.set_mode("hang", 200'000);
  ASSERT_TRUE(models::start_model_download(d, "org/big", std::nullopt));
  Result<void> outcome;
  // The run blocks until the child has ended, so it needs a thread of its own while the test
  // watches the events and cancels.
  std::thread runner([&] { outcome = models::run_model_download(d, sink, "org/big", std::nullopt); });
  // Wait until the partial file shows in the progress.
  ASSERT_TRUE(sink.wait_for([](const Json& e) {
    // The type is tested before the value is read, because downloadedBytes can be null, and the
    // default covers events without the field.
    return e.value("downloadedBytes", Json()).is_number() && e["downloadedBytes"].get<std::int64_t>() >= 200'000;
  }));
  EXPECT_EQ(status().current_file, "model.safetensors");
  ASSERT_TRUE(models::cancel_model_download(d));
  // Cancelling has two steps: the cancel itself sets "cancelling", and "cancelled" appears once
  // finish has handled the outcome.
  EXPECT_EQ(status().status, "cancelling");
  runner.join();
  EXPECT_EQ(outcome.error(), "Model download cancelled");
  models::finish_model_download(d, sink, outcome);
  EXPECT_EQ(status().status, "cancelled");
  EXPECT_EQ(status().message, "Model download cancelled. Partial files were kept so it can resume later.");
  // The runner reports a cancel as an error result, but finish keeps the record's error empty,
  // since a cancel is not a failure.
  EXPECT_EQ(status().error, std::nullopt);
  const fs::path partial = cache / "big/.cache/huggingface/download/model.safetensors.incomplete";
  ASSERT_TRUE(fs::exists(partial));
  const auto kept = fs::file_size(partial);
  EXPECT_GE(kept, 150'000u);
  EXPECT_TRUE(models::find_pretrained_models(cache).empty());  // config.json is there, the download is not

  // Resume: the first sample already counts what is on disk (slowed, so the sample comes before
  // the file is whole and renamed).
  runtime.set_mode("ok", 0, 0.01);
  sink.clear();
  ASSERT_TRUE(download("org/big"));
  // A new start clears the cancel flag of the earlier run; otherwise the resume would end as
  // cancelled at once.
  EXPECT_FALSE(status().cancel_requested);
  bool first_sample_seen = false;
  for (const auto& e : sink.payloads()) {
    // The first sample after the starting line decides. A download that began again from zero
    // would report fewer bytes than `kept` here.
    if (e.size() == 11u && e["status"] != "starting") {
      EXPECT_GE(e["downloadedBytes"].get<std::uint64_t>(), kept);
      first_sample_seen = true;
      break;
    }
  }
  EXPECT_TRUE(first_sample_seen);
  EXPECT_EQ(read_file(cache / "big/model.safetensors").size(), 1'000'000u);
  EXPECT_EQ(models::find_pretrained_models(cache).size(), 1u);
}

// A download program with children of its own is ended whole, by a cancel or by the program's
// shutdown: the runner returns at once and nothing of the tree is left.
TEST_F(Download, ACancelOrAShutdownEndsTheDownloadsWholeTree) {
  runtime.add_file("org/tree", "config.json", 10);
  runtime.set_mode("hang_tree");
  const fs::path child_file = runtime.source().string() + ".child";
  for (const bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "shutdown");
    // The pid file of the previous round has to go first, or the wait below would read the pid of
    // a helper that has already ended.
    fs::remove(child_file);
    ASSERT_TRUE(models::start_model_download(d, "org/tree", std::nullopt));
    std::stop_source stop;
    // A future lets the test wait with a deadline, which joining a thread does not. Its destructor
    // still blocks until the runner returns.
    auto runner = std::async(std::launch::async, [&] {
      return models::run_model_download(d, sink, "org/tree", std::nullopt, stop.get_token());
    });
    long child = 0;
    // Reading fails until the file exists and holds a number, so this waits for the helper to be
    // running before the download is ended.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(child_file) >> child); }));
    ASSERT_TRUE(pid_alive(child));
    if (by_cancel) {
      ASSERT_TRUE(models::cancel_model_download(d));
    } else {
      stop.request_stop();
    }
    const bool returned = runner.wait_for(10s) == std::future_status::ready;
    // A runner still reading is freed so the test can end, and fails.
    if (!returned) ::kill(static_cast<pid_t>(child), SIGKILL);
    ASSERT_TRUE(returned) << "the download did not end";
    const auto outcome = runner.get();
    ASSERT_FALSE(outcome);
    // Both ways kill the tree, but a cancel is reported under its own text, while a stop request
    // shows the signal that ended the process and so finishes as an error.
    EXPECT_EQ(outcome.error(),
              by_cancel ? "Model download cancelled" : "Model download process ended by signal 9 (SIGKILL)");
    models::finish_model_download(d, sink, outcome);
    EXPECT_EQ(status().status, by_cancel ? "cancelled" : "error");
    EXPECT_FALSE(status().running);
    // The helper is a child of the download's python and not of the test, so its end is waited for
    // instead of checked once.
    EXPECT_TRUE(eventually([&] { return !pid_alive(child); })) << "the download's child outlived it";
  }
}

TEST_F(Download, CancelBeforeTheLaunchStartsNoChild) {
  ASSERT_TRUE(models::start_model_download(d, "org/act", std::nullopt));
  // start has already set up the control that cancel flags, so a cancel that comes before the run
  // is remembered and the run returns on seeing it.
  ASSERT_TRUE(models::cancel_model_download(d));
  auto outcome = models::run_model_download(d, sink, "org/act", std::nullopt);
  EXPECT_EQ(outcome.error(), "Model download cancelled");
  models::finish_model_download(d, sink, outcome);
  EXPECT_EQ(status().status, "cancelled");
  // The flag stays set in the final record; the next start resets it.
  EXPECT_TRUE(status().cancel_requested);
}

TEST_F(Download, TwoRepositoriesNeverShareAFolder) {
  // Both ids end in "policy" and so map to cache/policy. The sizes, 10 and 20 bytes, show whose
  // file is in the folder.
  runtime.add_file("orgA/policy", "config.json", 10);
  runtime.add_file("orgB/policy", "config.json", 20);
  ASSERT_TRUE(download("orgA/policy"));
  auto r = download("orgB/policy");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("already holds a download of orgA/policy"), std::string::npos) << r.error();
  EXPECT_EQ(read_file(cache / "policy/config.json").size(), 10u);
  // With a model name it gets a folder of its own.
  ASSERT_TRUE(download("orgB/policy", std::string("b")));
  EXPECT_EQ(read_file(cache / "policy/b/config.json").size(), 20u);
  // A folder the user made is not taken over either.
  write_file(cache / "mine/notes.txt", "mine");
  runtime.add_file("org/mine", "config.json", 5);
  r = download("org/mine");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("already holds files that were not downloaded from org/mine"), std::string::npos);
}

// The line rules, with a python that prints canned lines.
TEST_F(Download, ProgressLinesUpdateTheRecordClampedAndTheEventRaw) {
  // One line given straight to handle_download_line without a child, and what it must leave in the
  // record and send as an event.
  struct Case {
    std::string line;
    Json record;  // expected record fields (subset)
    Json event;   // expected event fields (subset); null: no event
  };
  // The record is cleaned and the event is not: progress 150 is stored as 100 but sent as 150, and
  // downloaded_bytes -1 is stored as null but sent as -1. A fraction such as 50.5 is null in both.
  // Lines that are not a single JSON object with a known event are dropped.
  const std::vector<Case> cases = {
      {R"({"event":"progress","status":"downloading","progress":150,"downloaded_bytes":-1,"total_bytes":10,"speed_bps":5,"stall_seconds":-2,"active_file":"a.bin","active_file_bytes":3,"active_file_total_bytes":9})",
       {{"progress", 100},
        {"downloadedBytes", nullptr},
        {"totalBytes", 10},
        {"stallSeconds", 0},
        {"currentFile", "a.bin"}},
       {{"progress", 150}, {"downloadedBytes", -1}, {"stallSeconds", -2}, {"repoId", "org/m"}}},
      {R"({"event":"progress","progress":-5})",
       {{"progress", 0}, {"status", "downloading"}, {"totalBytes", nullptr}, {"currentFile", nullptr}},
       {{"progress", -5}, {"status", "downloading"}, {"speedBps", nullptr}}},
      {R"({"event":"progress","status":"stalled","progress":50.5,"stall_seconds":31,"downloaded_bytes":"7"})",
       {{"progress", nullptr}, {"status", "stalled"}, {"stallSeconds", 31}, {"downloadedBytes", nullptr}},
       {{"progress", nullptr}, {"stallSeconds", 31}}},
      {R"({"event":"metadata_error","message":"listing failed"})",
       {{"message", "listing failed"}},
       {{"message", "listing failed"}, {"status", "downloading"}, {"repoId", "org/m"}}},
      {R"({"event":"metadata_error","message":5})",
       {{"message", "Failed to read repository metadata for byte progress"}},
       {{"message", "Failed to read repository metadata for byte progress"}}},
      {"not json", {}, nullptr},
      {R"({"event":"other","progress":9})", {}, nullptr},
      {R"({"progress":9})", {}, nullptr},
      {R"([1,2])", {}, nullptr},
      {R"({"event":"progress"} {"event":"progress"})", {}, nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh record, so values from the line before cannot satisfy its checks.
    ASSERT_TRUE(models::start_model_download(d, "org/m", std::nullopt));
    // Finishing the previous case sent its final record, which would otherwise be counted among
    // this case's events.
    sink.clear();
    models::handle_download_line(d, sink, "org/m", c.line);
    const Json rec = models::encode(status());
    for (auto& [k, v] : c.record.items()) EXPECT_EQ(rec[k], v) << c.line << " record " << k;
    auto events = sink.payloads();
    if (c.event.is_null()) {
      EXPECT_TRUE(events.empty()) << c.line;
      // An ignored line leaves the record as start wrote it.
      EXPECT_EQ(rec["status"], "starting") << c.line;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.line;
      for (auto& [k, v] : c.event.items()) EXPECT_EQ(events[0][k], v) << c.line << " event " << k;
      // Free-form payloads: keys in alphabetical order.
      std::vector<std::string> keys;
      for (auto& [k, v] : events[0].items()) keys.push_back(k);
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << events[0].dump();
    }
    // The failure text does not matter; finishing is what lets the next start be accepted.
    models::finish_model_download(d, sink, std::unexpected(std::string("x")));
  }
}

TEST_F(Download, CancellingKeepsItsStatusWhileLinesStillMoveTheBytes) {
  ASSERT_TRUE(models::start_model_download(d, "org/m", std::nullopt));
  {
    // A control without a child: the cancel only flags.
    ASSERT_TRUE(models::cancel_model_download(d));
  }
  models::handle_download_line(d, sink, "org/m",
                               R"({"event":"progress","status":"downloading","downloaded_bytes":42})");
  // A late progress line may update the bytes but not turn "cancelling" back into "downloading".
  // The event still passes on the status from the line.
  EXPECT_EQ(status().status, "cancelling");
  EXPECT_EQ(status().downloaded_bytes, 42u);
  EXPECT_EQ(sink.payloads().back()["status"], "downloading");
}

TEST_F(Download, ExitStatusDecidesWithStderrAsTheCause) {
  struct Case {
    std::string err;
    int code;
    std::optional<std::string> failure;
  };
  // The exit code decides: stderr text with code 0 is a success. On failure the text is trimmed,
  // an empty one gets a default message, and the invalid byte 0xFF becomes U+FFFD, the three bytes
  // EF BF BD.
  const std::vector<Case> cases = {
      {"a warning\n", 0, std::nullopt},
      {"\n  Traceback (most recent call last):\nError: boom\n  ", 1, "Traceback (most recent call last):\nError: boom"},
      {"", 3, "Unknown model download error"},
      {"bad byte \xff here", 1, "bad byte \xEF\xBF\xBD here"},
  };
  for (const auto& c : cases) {
    runtime.set_canned(R"({"event":"progress","status":"downloading","progress":10})"
                       "\n",
                       c.err, c.code);
    // The exit code is part of the repository name, so different codes use different folders. The
    // two cases with code 1 share org/m1, which works because the repository is the same.
    auto r = download("org/m" + std::to_string(c.code));
    if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.failure);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

}  // namespace
}  // namespace pelmor::test
