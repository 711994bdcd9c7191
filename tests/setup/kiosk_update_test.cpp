// The kiosk's own update pieces in process: the progress record and its percent table, the
// release-tags listings and their cache against a loopback listing, the command runner against small
// programs the tests write, and the update check against local git repositories.
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/event_sink.hpp"
#include "modules/setup/services/kiosk_update_progress.hpp"
#include "modules/setup/services/kiosk_update_service.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/tag_listing.hpp"
#include "services/http/http_client.hpp"
#include "setup/kiosk_repos.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/silent_service.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace pelmor::setup;
using std::chrono::seconds;

// Keeps the emitted events in arrival order. Log lines and step changes share one event name and
// differ only in their status, so lines() and steps() are two views of the same list. The mutex
// lets a step emit from another thread while a test reads.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    // Both parts are copied, since neither the view nor the reference need outlive the call.
    m_events.emplace_back(std::string(event), payload);
  }
  // Returns the texts of the log events alone. The event name is tested before p["status"] is
  // read, so other events need not carry a status.
  std::vector<std::string> lines() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [name, p] : m_events)
      if (name == "kiosk:setup-progress" && p["status"] == "log") out.push_back(p["message"].get<std::string>());
    return out;
  }
  // Returns step, status and message as Json values, so that a null message stays different from
  // an empty one.
  std::vector<std::vector<Json>> steps() {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<Json>> out;
    for (const auto& [name, p] : m_events)
      if (name == "kiosk:setup-progress" && p["status"] != "log") out.push_back({p["step"], p["status"], p["message"]});
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, Json>> m_events;
};

// ---------------------------------------------------------------------------------------------
// Progress record

class KioskProgress : public ::testing::Test {
 protected:
  // Leaving out the message sends an event with none, which is not the same as an empty text: it
  // adds no log line, and on a step it clears the message.
  void step(const std::string& s, const std::string& st, std::optional<std::string> m = std::nullopt) {
    record.record(SetupProgressEvent{s, st, std::move(m)});
  }
  SetupState state;
  // The same object that the update action writes to through SetupState, under a shorter name.
  ProgressRecord& record = state.kiosk;
};

// A step that throws under the record's lock, as a failing allocation would.
std::optional<std::uint8_t> throwing_percent(const KioskUpdateProgress&, const SetupProgressEvent&) {
  throw std::runtime_error("percent table failed");
}

// Comparing the whole dump also fixes the order of the keys, and that unset fields are written as
// null and not left out.
TEST_F(KioskProgress, SnapshotBeforeAnyUpdateIsTheDefaultRecord) {
  EXPECT_EQ(encode(record.snapshot()).dump(),
            R"({"running":false,"action":null,"step":null,"status":null,"percent":0,"message":null,"error":null,)"
            R"("startedAt":null,"stepStartedAt":null,"log":[]})");
}

// The same step has its own number in each action: submodules with success is 20 for app and 25
// for modules. A combination with no number must answer no value and not 0, so that the record can
// keep the percent it has. No number for setup with error fits this: a failed run stays where it
// was.
TEST_F(KioskProgress, PercentTableOfBothActions) {
  struct Case {
    const char *action, *step, *status;
    int want;  // -1: unchanged
  } cases[] = {
      {"app", "fetch", "started", 1},
      {"app", "fetch", "success", 5},
      {"app", "reset", "started", 7},
      {"app", "reset", "success", 10},
      {"app", "submodules", "started", 12},
      {"app", "submodules", "success", 20},
      {"app", "tag", "started", 22},
      {"app", "tag", "success", 30},
      {"app", "setup", "started", 35},
      {"app", "setup", "success", 95},
      {"app", "complete", "success", 100},
      {"app", "complete", "started", -1},
      {"app", "deps", "started", -1},
      {"modules", "submodules", "started", 5},
      {"modules", "submodules", "success", 25},
      {"modules", "tag", "started", 30},
      {"modules", "tag", "success", 45},
      {"modules", "deps", "started", 50},
      {"modules", "deps", "success", 95},
      {"modules", "complete", "success", 100},
      {"modules", "fetch", "started", -1},
      {"modules", "setup", "success", -1},
      {"app", "setup", "error", -1},
  };
  for (const auto& c : cases) {
    auto got = kiosk_step_percent(c.action, c.step, c.status);
    // The wanted number is an int only to leave room for -1, so it is cast to the table's own type
    // before the two are compared.
    if (c.want < 0)
      EXPECT_FALSE(got) << c.action << " " << c.step << " " << c.status;
    else
      EXPECT_EQ(got, std::optional<std::uint8_t>(static_cast<std::uint8_t>(c.want)))
          << c.action << " " << c.step << " " << c.status;
  }
}

// While an update runs, begin is refused and must leave the record untouched. Only finish opens it
// for the next begin, which then clears what the ended run left behind.
TEST_F(KioskProgress, OneUpdateAtATimeAndBeginStartsAfresh) {
  ASSERT_TRUE(record.begin("app"));
  step("fetch", "started", "Fetching latest kiosk code");
  step("log", "log", "line");
  // Taken after a step and a log line, so a begin that cleared the record before refusing would
  // show in the comparison below.
  const auto first = record.snapshot();
  // Both actions are tried, because the refusal depends on an update running and not on which one
  // it is.
  for (const char* action : {"app", "modules"}) {
    auto again = record.begin(action);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "A kiosk update is already running.");
  }
  const auto still = record.snapshot();
  EXPECT_EQ(still.action, first.action);
  EXPECT_EQ(still.startedAt, first.startedAt);
  EXPECT_EQ(still.log, first.log);

  // Ending with an error leaves an error, a message, a step and a log line in the record, so each
  // of the checks on the fresh record has something that begin had to clear.
  record.finish(std::unexpected(std::string("git fetch failed: offline")));
  ASSERT_TRUE(record.begin("modules"));
  const auto fresh = record.snapshot();
  EXPECT_TRUE(fresh.running);
  EXPECT_EQ(fresh.action, "modules");
  EXPECT_EQ(fresh.percent, 0);
  EXPECT_TRUE(fresh.log.empty());
  EXPECT_FALSE(fresh.error || fresh.message || fresh.step);
  // Before the first step event, the step's time is the start of the update itself.
  EXPECT_EQ(fresh.startedAt, fresh.stepStartedAt);
}

TEST_F(KioskProgress, LogLinesAreCappedAndMoveNothingElse) {
  ASSERT_TRUE(record.begin("app"));
  step("setup", "started", "Running kiosk setup (this can take 30-40 minutes)");
  const auto before = record.snapshot();
  for (int i = 1; i <= 2001; ++i) step("log", "log", std::to_string(i));
  step("log", "log");  // without a message: nothing
  const auto p = record.snapshot();
  ASSERT_EQ(p.log.size(), 2000u);
  // Had the event without a message been stored as an empty line, the front would now be "3" and
  // the back would be empty.
  EXPECT_EQ(p.log.front(), "2");
  EXPECT_EQ(p.log.back(), "2001");
  EXPECT_EQ(p.step, before.step);
  EXPECT_EQ(p.status, before.status);
  EXPECT_EQ(p.message, before.message);
  EXPECT_EQ(p.percent, 35);
}

// Goes through a failure in the middle of a step, a failure before any step, and a success, all on
// one record, so each begin also has to clear the ending before it.
TEST_F(KioskProgress, StepTimesMessagesAndBothEndings) {
  ASSERT_TRUE(record.begin("app"));
  step("tag", "started", "Selecting newest lerobot-pelmor runtime release pelmor/0.2.0");
  // A second started for the step already under way must keep this time, or a duration measured
  // from it would start over.
  const auto started = record.snapshot().stepStartedAt;
  step("tag", "started", "again");
  EXPECT_EQ(record.snapshot().stepStartedAt, started);
  // finish with an error keeps the step and its percent, here tag at 22, and changes the status to
  // error. The error text also becomes the message, so a reader of either field sees the cause.
  record.finish(std::unexpected(std::string("git fetch lerobot-pelmor tags failed: no remote")));
  auto p = record.snapshot();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.step, "tag");
  EXPECT_EQ(p.status, "error");
  EXPECT_EQ(p.percent, 22);
  EXPECT_EQ(p.error, "git fetch lerobot-pelmor tags failed: no remote");
  EXPECT_EQ(p.message, p.error);

  // A failure before any step event, then a success.
  ASSERT_TRUE(record.begin("modules"));
  // With no step event yet there is no step to blame: finish sets the error but leaves the step
  // null and the percent at 0.
  record.finish(std::unexpected(std::string("Project root not found.")));
  p = record.snapshot();
  EXPECT_EQ(p.step, std::nullopt);
  EXPECT_EQ(p.percent, 0);
  ASSERT_TRUE(record.begin("modules"));
  step("deps", "started", "Refreshing editable Tandrell robot dependencies");
  step("deps", "success");  // without a message: clears it
  EXPECT_EQ(record.snapshot().message, std::nullopt);
  step("complete", "success", "Repair complete");
  // The end state comes from the complete event, which sets 100 and the message. A finish without
  // an error keeps them.
  record.finish({});
  p = record.snapshot();
  EXPECT_EQ(p.step, "complete");
  EXPECT_EQ(p.status, "success");
  EXPECT_EQ(p.percent, 100);
  EXPECT_EQ(p.message, "Repair complete");
  EXPECT_EQ(p.error, std::nullopt);
}

// The rule throws while the record is being changed, yet the record() call has no guard around it
// here, so the exception must not come out of it. From then on the half-changed record is not
// used: begin answers an error of its own, not "already running", and a snapshot shows the default
// with running false although begin had succeeded.
TEST_F(KioskProgress, AnUnusableRecordRefusesBeginAndSnapshotsTheDefault) {
  // Starts from the real rules and replaces one, so everything but the percent behaves as usual.
  auto rules = kiosk_progress_rules();
  rules.percent = throwing_percent;
  ProgressRecord broken(rules);
  ASSERT_TRUE(broken.begin("app"));
  broken.record(SetupProgressEvent{"fetch", "started", std::nullopt});
  auto r = broken.begin("app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kiosk update progress state is unavailable");
  EXPECT_FALSE(broken.snapshot().running);
}

// ---------------------------------------------------------------------------------------------
// Release-tags listings

class KioskTags : public ::testing::Test {
 protected:
  // The listing is on the loopback address. libcurl takes proxies from the environment, so a proxy
  // set on the machine that runs the tests would otherwise catch these requests and the server
  // would never see them.
  void SetUp() override {
    env.set("TANDRELL_KIOSK_APP_TAGS_URL", server.url("/app"));
    env.set("NO_PROXY", "127.0.0.1,localhost");
    for (const char* k : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(k);
  }
  // Asks the server directly, without the cache, so each call sees the body just put. The settings
  // are read again on every call, so a change a test makes to the environment counts.
  TagAnswer fetch(const std::string& body, int status = 200) {
    server.put("/app", body, status);
    return fetch_release_tags(*http, read_kiosk_sources().app_tags, "kiosk/");
  }
  EnvGuard env;
  TagServer server;
  std::shared_ptr<http::HttpClient> http = http::make_curl_client();
  // GoogleTest builds a new fixture for each test, so every test starts with an empty cache.
  TagCache cache;
};

// Versions compare by number, so 1.10.0 is newer than 1.9.9. Only three plain numbers count, with
// an optional small v; a suffix, a missing or fourth number, a capital V or another prefix rules a
// tag out. Blanks around tags and commits are dropped. Of two equal versions the first listed is
// the answer here. An object must hold its list under "tags". An entry's name goes before its tag,
// and an empty name does not fall through to the tag.
TEST_F(KioskTags, NewestReleaseOfTheListingByTheRules) {
  struct Case {
    std::string body;
    std::optional<ReleaseTag> want;
  } cases[] = {
      {R"(["kiosk/1.2.0","kiosk/1.10.0","kiosk/1.9.9"])", ReleaseTag{"kiosk/1.10.0", std::nullopt}},
      {R"(["kiosk/1.3.0-rc1","kiosk/1.3","kiosk/1.3.0.1","kiosk/V1.3.0","desktop/9.9.9"])", std::nullopt},
      {R"(["  kiosk/v2.0.0  "])", ReleaseTag{"kiosk/v2.0.0", std::nullopt}},
      {R"(["kiosk/1.2.0","kiosk/v1.2.0"])", ReleaseTag{"kiosk/1.2.0", std::nullopt}},
      {R"({"tags":["kiosk/1.0.0"]})", ReleaseTag{"kiosk/1.0.0", std::nullopt}},
      {R"({"items":["kiosk/1.0.0"]})", std::nullopt},
      {R"([{"name":"kiosk/1.0.0","commit":{"sha":" abc123 "}}])", ReleaseTag{"kiosk/1.0.0", "abc123"}},
      {R"([{"name":"","tag":"kiosk/1.0.0"}])", std::nullopt},
      {R"([{"tag":"kiosk/1.0.0"}])", ReleaseTag{"kiosk/1.0.0", std::nullopt}},
      {R"("kiosk/1.0.0")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.body);
    // A listing without a usable release is still a successful fetch: the outer result holds, and
    // the optional inside it is empty.
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  EXPECT_EQ(server.agent("/app"), "PelmorStudio/kiosk-tag-check");
}

TEST_F(KioskTags, FailuresNameTheSetting) {
  // The body is a valid empty listing, so only the status can make this fail. Without a test of
  // the status it would pass for "no release".
  auto forbidden = fetch("[]", 403);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error(),
            "Tag request failed for TANDRELL_KIOSK_APP_TAGS_URL (403 Forbidden): " + server.url("/app"));
  // Here the status is 200, so the failure comes from reading the body. Only the beginning is
  // compared, since the rest is the parser's own text.
  auto bad = fetch("<html>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid tag payload for TANDRELL_KIOSK_APP_TAGS_URL: ")) << bad.error();
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no status
  // to report.
  env.set("TANDRELL_KIOSK_APP_TAGS_URL", "http://127.0.0.1:1/tags");
  auto down = fetch_release_tags(*http, read_kiosk_sources().app_tags, "kiosk/");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: ")) << down.error();
}

// The time is handed to the cache by the caller, so the test moves through minutes without
// sleeping. The server's hit count tells an answer from the cache from a newly fetched one.
TEST_F(KioskTags, CacheIsFreshForExactlyThreeHundredSecondsAndKeepsErrorsBriefly) {
  server.put("/app", R"(["kiosk/1.0.0"])");
  const auto t0 = std::chrono::steady_clock::now();
  auto ask = [&](std::chrono::steady_clock::time_point at) {
    return cached_release_tags(cache, *http, read_kiosk_sources().app_tags, "kiosk/", at);
  };
  ASSERT_EQ(ask(t0).value(), (ReleaseTag{"kiosk/1.0.0", std::nullopt}));
  server.put("/app", R"(["kiosk/2.0.0"])");
  // The server already lists 2.0.0, so 1.0.0 can only come from the cache. An entry of exactly 300
  // s is still fresh; at 301 s the server is asked again.
  EXPECT_EQ(ask(t0 + seconds(300)).value()->name, "kiosk/1.0.0");
  EXPECT_EQ(server.hits("/app"), 1);
  EXPECT_EQ(ask(t0 + seconds(301)).value()->name, "kiosk/2.0.0");
  EXPECT_EQ(server.hits("/app"), 2);

  // A failed fetch answers its error and keeps the stale entry; the error is answered again for
  // TAG_FAILURE_HOLD, then the next call tries again.
  server.put("/app", "[]", 500);
  // The entry was fetched at 301 s and is 399 s old by now, so the server is asked, and its 500 is
  // the third hit.
  const auto failed = ask(t0 + seconds(700));
  ASSERT_FALSE(failed);
  // The hold includes its last moment: the same error comes back and the count stays at 3.
  EXPECT_EQ(ask(t0 + seconds(700) + TAG_FAILURE_HOLD), failed);
  EXPECT_EQ(server.hits("/app"), 3);
  // One second past the hold the server is asked again. It still fails, and this second failure is
  // held from its own time, not from the first one's.
  EXPECT_FALSE(ask(t0 + seconds(701) + TAG_FAILURE_HOLD));
  EXPECT_EQ(server.hits("/app"), 4);
  server.put("/app", "[]");
  // This is one hold and one second after the second failure, so it is the first moment of the
  // three that both asks the server and gets a good answer.
  EXPECT_EQ(ask(t0 + seconds(702) + 2 * TAG_FAILURE_HOLD).value(), std::nullopt);  // no release is an answer too
  // An answer of no release is cached like any other, so the count stays at 5.
  EXPECT_EQ(ask(t0 + seconds(800)).value(), std::nullopt);
  EXPECT_EQ(server.hits("/app"), 5);

  // Puts an entry in without a request, as if fetched at 900 s. At 1000 s it is 100 s old and is
  // answered as stored, commit included.
  store_release_tag(cache, ReleaseTag{"kiosk/3.0.0", "abcd"}, t0 + seconds(900));
  EXPECT_EQ(ask(t0 + seconds(1000)).value(), (ReleaseTag{"kiosk/3.0.0", "abcd"}));
  {
    // The inner block gives the mutex back before ask is called on the same cache.
    std::lock_guard lock(cache.mutex);
    cache.broken = true;  // as a holder that failed part-way leaves it
  }
  // A broken cache answers this error whatever entry it holds.
  auto broken = ask(t0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Failed to lock kiosk tag cache");
}

// Callers that come while a fetch is under way wait for it and share its answer, a failure as much
// as a release: one request for all of them, each waiting no longer than that request.
TEST_F(KioskTags, CallersDuringAFetchShareItsAnswer) {
  SilentService silent;
  env.set("TANDRELL_KIOSK_APP_TAGS_URL", silent.url("/app"));
  // The server accepts but never answers, so this limit is what ends the fetch and keeps the test
  // short.
  env.set(RELEASE_REQUEST_TIMEOUT_VAR, "2");
  // Read once, before any thread starts, and shared by reference. The futures are declared later
  // and so destroyed first, and a future from std::async waits for its thread, so this stays valid
  // for the callers even when an ASSERT leaves the test early.
  const auto sources = read_kiosk_sources();
  std::vector<std::future<TagAnswer>> callers;
  callers.push_back(
      std::async(std::launch::async, [&] { return cached_release_tags(cache, *http, sources.app_tags, "kiosk/"); }));
  // The other four may start only once the first request has reached the server, otherwise they
  // would not be arriving during a fetch.
  ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
  for (int i = 0; i < 4; ++i)
    callers.push_back(
        std::async(std::launch::async, [&] { return cached_release_tags(cache, *http, sources.app_tags, "kiosk/"); }));
  std::optional<TagAnswer> first;
  for (auto& c : callers) {
    const TagAnswer got = c.get();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("did not answer within 2 s"), std::string::npos) << got.error();
    if (!first) first = got;
    // All five get the same error, while the server has seen one connection.
    EXPECT_EQ(got, *first);
  }
  EXPECT_EQ(silent.accepted(), 1u);
}

// A caller asking anew is not told what the cache holds, nor a fetch begun before it: it asks the
// server itself, while the plain callers keep sharing the fetch they came to.
TEST_F(KioskTags, ACallerAskingAnewGetsTheServersAnswerOfNow) {
  env.set(RELEASE_REQUEST_TIMEOUT_VAR, "2");
  const auto sources = read_kiosk_sources();
  auto ask = [&](TagAsk how) {
    return cached_release_tags(cache, *http, sources.app_tags, "kiosk/", std::chrono::steady_clock::now(), how);
  };
  // The first plain call fails and its error is held. The server is then mended, which the next
  // plain call must not notice.
  server.put("/app", "[]", 500);
  ASSERT_FALSE(ask(TagAsk::Cached));
  server.put("/app", R"(["kiosk/1.0.0"])");
  EXPECT_FALSE(ask(TagAsk::Cached));  // the failure is held for plain callers
  EXPECT_EQ(server.hits("/app"), 1);
  // Asking anew goes past the held failure, and its good answer replaces that failure for the
  // plain callers. The next plain call is therefore answered without a third hit.
  EXPECT_EQ(ask(TagAsk::Anew).value(), (ReleaseTag{"kiosk/1.0.0", std::nullopt}));
  EXPECT_EQ(server.hits("/app"), 2);
  EXPECT_EQ(ask(TagAsk::Cached).value(), (ReleaseTag{"kiosk/1.0.0", std::nullopt}));  // and kept for them
  server.put("/app", R"(["kiosk/1.1.0"])");
  EXPECT_EQ(ask(TagAsk::Anew).value()->name, "kiosk/1.1.0");  // a fresh entry is not read either
  EXPECT_EQ(server.hits("/app"), 3);

  // A plain fetch held by a silent server; the server is mended while it waits.
  server.hold("/app");
  // The entry just stored is still fresh, so this caller gives a time one second past its
  // freshness. Without that it would be answered from the cache and make no request.
  auto plain = std::async(std::launch::async, [&] {
    return cached_release_tags(cache, *http, sources.app_tags, "kiosk/",
                               std::chrono::steady_clock::now() + TAG_FRESHNESS + seconds(1));
  });
  // The fourth hit shows that the plain fetch is under way before the caller asking anew starts.
  ASSERT_TRUE(eventually([&] { return server.hits("/app") == 4; }));
  auto anew = std::async(std::launch::async, [&] { return ask(TagAsk::Anew); });
  // The plain caller stays with the fetch it began and gets that fetch's timeout, although the
  // server is mended soon after.
  const TagAnswer plain_answer = plain.get();
  ASSERT_FALSE(plain_answer);
  EXPECT_NE(plain_answer.error().find("did not answer within 2 s"), std::string::npos) << plain_answer.error();
  server.put("/app", R"(["kiosk/1.2.0"])");
  EXPECT_EQ(anew.get().value()->name, "kiosk/1.2.0");
  // Five hits: the caller asking anew made a request of its own and did not take over the timeout
  // of the fourth.
  EXPECT_EQ(server.hits("/app"), 5);
}

// ---------------------------------------------------------------------------------------------
// Command runner

class KioskRunner : public ::testing::Test {
 protected:
  // The runner starts the file itself, so it needs both the interpreter line and the execute
  // permission.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = home.root() / name;
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The label, not the program's path, appears in the log lines and errors, so the expected texts
  // do not depend on the temporary folder.
  Result<void> run(const fs::path& program, const std::string& label) {
    return run_kiosk_update_step(state, events, {program.string()}, home.root(), label);
  }
  TempHome home;
  SetupState state;
  // Collects over all the runs of one test, so after the first run a test looks at the last line
  // or searches.
  RecordingSink events;
};

TEST_F(KioskRunner, OutcomesAndTheirTexts) {
  // Writing to stderr is no failure, since the exit code decides. Blanks at the end of a line are
  // dropped and those at its start kept. The script writes to one stream only, so the exact order
  // of the lines can be compared.
  auto only_stderr = run(script("a", "echo warming up >&2\necho '  done  ' >&2\nexit 0\n"), "git fetch");
  EXPECT_TRUE(only_stderr) << only_stderr.error();
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"$ git fetch", "warming up", "  done", "git fetch completed"}));

  // Both lines are empty once blanks and the carriage return are dropped. With no output to quote,
  // the error falls back to the exit code.
  auto blank = run(script("b", "printf '\\n   \\r\\n'\nexit 2\n"), "git reset");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "git reset failed with status: exit code: 2");

  // A failure quotes only the last 20 lines of output: of 25 lines, 6 to 25 remain.
  auto many =
      run(script("c", "i=1\nwhile [ $i -le 25 ]; do echo \"line $i\"; i=$((i+1)); done\nexit 1\n"), "kiosk setup");
  ASSERT_FALSE(many);
  std::string want = "kiosk setup failed: line 6";
  for (int i = 7; i <= 25; ++i) want += "\nline " + std::to_string(i);
  EXPECT_EQ(many.error(), want);

  auto missing = run(home.root() / "no-such-program", "git submodule sync");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to start git submodule sync: ")) << missing.error();
  // The line naming the command goes out before the start is tried, and a command that never
  // started gets no line saying it completed.
  EXPECT_EQ(events.lines().back(), "$ git submodule sync");
}

TEST_F(KioskRunner, AnInvalidLineEndsOnlyItsOwnStream) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. Reading of stdout ends at that line,
  // so "after" is not reported, while stderr goes on and the exit code still makes the run a
  // success.
  auto r = run(script("d", "echo before\nprintf 'bad \\377\\n'\necho after\necho err-line >&2\nexit 0\n"), "probe");
  ASSERT_TRUE(r) << r.error();
  const auto lines = events.lines();
  // The lines are searched and not compared in order, because the order between the two streams is
  // not fixed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "before"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "after"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "err-line"), lines.end());
  EXPECT_EQ(lines.back(), "probe completed");
}

TEST_F(KioskRunner, AGrandchildHoldingTheStreamsDoesNotHoldTheRunForever) {
  // The command exits at once but leaves a process behind on its output pipe (as a daemon started
  // by a setup script would); the run still ends, with the command's own result.
  const fs::path pid_file = home.root() / "holder.pid";
  // The sleep inherits both output streams, so they reach no end of file for 300 s after the
  // script exits. A run that waited for that end would last as long. The process id is written out
  // so that the test can end the sleep itself.
  auto r =
      run(script("e", "sleep 300 &\necho $! > '" + pid_file.string() + "'\necho started\nexit 0\n"), "kiosk setup");
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(events.lines().back(), "kiosk setup completed");
  const std::string holder = read_file(pid_file);
  // Ends the sleep so that it does not outlive the test. std::stoi throws on an empty text, hence
  // the check first.
  if (!holder.empty()) ::kill(std::stoi(holder), SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// Update check against local repositories

class KioskCheck : public ::testing::Test {
 protected:
  // The optional settings are removed so that the defaults apply: the kiosk/ and pelmor/ prefixes
  // and origin/main as the update reference. A value left in the environment would change what the
  // checks find.
  void SetUp() override {
    for (const auto& [k, v] : repos.env()) env.set(k, v);
    env.set("TANDRELL_KIOSK_APP_TAGS_URL", server.url("/app"));
    env.set("TANDRELL_KIOSK_LEROBOT_TAGS_URL", server.url("/runtime"));
    env.set("NO_PROXY", "127.0.0.1,localhost");
    for (const char* k : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "TANDRELL_KIOSK_UPDATE_REF",
                          "TANDRELL_KIOSK_APP_TAG_PREFIX", "TANDRELL_KIOSK_LEROBOT_TAG_PREFIX"})
      env.unset(k);
    // Both listings offer the release that is checked out and a newer one, each with its real
    // commit, so the check can compare commits as well as versions.
    server.put("/app", tags_listing({{"kiosk/1.1.0", repos.app_v2}, {"kiosk/1.0.0", repos.app_v1}}));
    server.put("/runtime", tags_listing({{"pelmor/0.2.0", repos.runtime_v2}, {"pelmor/0.1.0", repos.runtime_v1}}));
  }
  // Each check with empty tag caches.
  KioskUpdateCheckResult check() {
    // Some tests change a listing and check again at once. A kept state would answer the second
    // check from its cache.
    SetupState fresh;
    auto r = check_kiosk_updates(base, fresh, *http, read_kiosk_sources());
    EXPECT_TRUE(r) << r.error();
    // After a failed check the caller still gets an empty result, so its other expectations can
    // run.
    return r.value_or(KioskUpdateCheckResult{});
  }
  TempHome home;
  // Uses home while it is being built, and members are built in the order of their declaration, so
  // it must stay below home.
  KioskRepos repos{home.root() / "repos"};
  EnvGuard env;
  TagServer server;
  std::shared_ptr<http::HttpClient> http = http::make_curl_client();
  directory::BaseDir base;
};

TEST_F(KioskCheck, ReleasesBehindTheListingAreOffered) {
  const auto r = check();
  // The dumps are compared as text, which also fixes the key order and that a part without an
  // error reports null.
  EXPECT_EQ(encode(r).dump(), Json({{"updateAvailable", true},
                                    {"appUpdateAvailable", true},
                                    {"lerobotUpdateAvailable", true},
                                    {"appCurrent", "kiosk/1.0.0"},
                                    {"appRemote", "kiosk/1.1.0"},
                                    {"appCurrentCommit", repos.app_v1},
                                    {"appRemoteCommit", repos.app_v2},
                                    {"lerobotCurrent", "pelmor/0.1.0"},
                                    {"lerobotRemote", "pelmor/0.2.0"},
                                    {"lerobotCurrentCommit", repos.runtime_v1},
                                    {"lerobotRemoteCommit", repos.runtime_v2},
                                    {"error", nullptr},
                                    {"appError", nullptr},
                                    {"lerobotError", nullptr}})
                                  .dump());
}

// Each part is told only its own causes (its listing, its settings), and one whose listing answered
// keeps what it found; the whole error joins both as before, the application's first.
TEST_F(KioskCheck, EachPartIsToldOnlyItsOwnCauses) {
  // Ends before the address, which changes with the server's port, so only the beginning of the
  // error is compared.
  const std::string app_refused = "Tag request failed for TANDRELL_KIOSK_APP_TAGS_URL (500 Internal Server Error): ";
  const std::string runtime_refused =
      "Tag request failed for TANDRELL_KIOSK_LEROBOT_TAGS_URL (500 Internal Server Error): ";
  const struct {
    const char* name;
    bool app_fails, runtime_fails;
    const char* setting;  // a setting refused as an option, or null
    std::string app_cause, runtime_cause;
  } cases[] = {
      {"the app's listing refused", true, false, nullptr, app_refused, ""},
      {"the runtime's listing refused", false, true, nullptr, "", runtime_refused},
      {"both refused", true, true, nullptr, app_refused, runtime_refused},
      {"the app's update reference refused", false, false, "TANDRELL_KIOSK_UPDATE_REF",
       "TANDRELL_KIOSK_UPDATE_REF must not begin with \"-\"", ""},
      {"the runtime's prefix refused", false, false, "TANDRELL_KIOSK_LEROBOT_TAG_PREFIX", "",
       "TANDRELL_KIOSK_LEROBOT_TAG_PREFIX must not begin with \"-\""},
  };
  // An empty cause means that the part must have no error at all. It needs its own branch, because
  // every text starts with an empty one.
  const auto starts = [](const std::optional<std::string>& got, const std::string& want) {
    return want.empty() ? !got.has_value() : got && got->starts_with(want);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both listings are put again for each case, so a refusal from the case before does not carry
    // over. The settings are cleared below for the same reason.
    server.put("/app", c.app_fails ? "[]" : tags_listing({{"kiosk/1.1.0", repos.app_v2}}), c.app_fails ? 500 : 200);
    server.put("/runtime", c.runtime_fails ? "[]" : tags_listing({{"pelmor/0.2.0", repos.runtime_v2}}),
               c.runtime_fails ? 500 : 200);
    env.unset("TANDRELL_KIOSK_UPDATE_REF");
    env.unset("TANDRELL_KIOSK_LEROBOT_TAG_PREFIX");
    if (c.setting) env.set(c.setting, "-x");
    const auto r = check();
    EXPECT_TRUE(starts(r.app_error, c.app_cause)) << r.app_error.value_or("(none)");
    EXPECT_TRUE(starts(r.lerobot_error, c.runtime_cause)) << r.lerobot_error.value_or("(none)");
    std::optional<std::string> whole = r.app_error;
    if (r.lerobot_error) whole = whole ? *whole + " | " + *r.lerobot_error : *r.lerobot_error;
    EXPECT_EQ(r.error, whole);
    // A listing that answered names its release and offers it.
    if (!c.app_fails) {
      // This also runs with the update reference refused: the listing answered, so the release is
      // found without the reference, and the error is reported beside the offer.
      EXPECT_EQ(r.app_remote, "kiosk/1.1.0");
      EXPECT_TRUE(r.app_update_available);
    }
    // Nothing is asserted of the runtime when its prefix is refused, since that prefix selects its
    // tags. The condition leaves out the case of the refused update reference as well.
    if (!c.runtime_fails && !c.setting) {
      EXPECT_EQ(r.lerobot_remote, "pelmor/0.2.0");
      EXPECT_TRUE(r.lerobot_update_available);
    }
  }
}

TEST_F(KioskCheck, CheckoutsAtOrPastTheNewestReleaseAreCurrent) {
  // Moves both checkouts to the releases that the listings name as newest, so neither part has
  // anything to offer.
  repos.git(repos.checkout(), {"reset", "-q", "--hard", "kiosk/1.1.0"});
  repos.git(repos.module(), {"checkout", "-q", "pelmor/0.2.0"});
  auto r = check();
  EXPECT_FALSE(r.update_available);
  EXPECT_EQ(r.app_current, "kiosk/1.1.0");
  // A later untagged commit that contains the release is current too.
  write_file(repos.checkout() / "LOCAL", "x\n");
  // The new commit lies on top of kiosk/1.1.0, so no tag names it and there is no current version
  // to compare. The release's commit is an ancestor of it, and that alone makes the checkout
  // current.
  repos.git(repos.checkout(), {"add", "LOCAL"});
  repos.git(repos.checkout(), {"commit", "-q", "-m", "local"});
  r = check();
  EXPECT_FALSE(r.app_update_available);
  EXPECT_EQ(r.app_current, std::nullopt);
}

TEST_F(KioskCheck, AHigherTagOrAListedCommitWithoutHexCountsByVersion) {
  // The listing's commit is not a commit id: no ancestor test, the versions decide.
  server.put("/app", tags_listing({{"kiosk/1.0.0", "--all"}}));
  auto r = check();
  // The listed version equals the one checked out, 1.0.0, so there is nothing to offer. The listed
  // commit is still reported as it came.
  EXPECT_FALSE(r.app_update_available);
  EXPECT_EQ(r.app_remote_commit, "--all");
  // An empty commit is reported as none, and again the versions decide: 0.1.1 is above 0.1.0, so
  // the runtime is offered.
  server.put("/runtime", tags_listing({{"pelmor/0.1.1", ""}}));
  r = check();
  EXPECT_TRUE(r.lerobot_update_available);
  EXPECT_EQ(r.lerobot_remote_commit, std::nullopt);
}

TEST_F(KioskCheck, UnreachableListingsFallBackToTheUpdateReference) {
  env.set("TANDRELL_KIOSK_APP_TAGS_URL", "http://127.0.0.1:1/app");
  env.set("TANDRELL_KIOSK_LEROBOT_TAGS_URL", "http://127.0.0.1:1/runtime");
  // Failed listings do not fail the check itself: check() expects a result, and the causes are in
  // its error fields.
  auto r = check();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("Failed to download tags from TANDRELL_KIOSK_APP_TAGS_URL: ")) << *r.error;
  EXPECT_NE(r.error->find(" | Failed to download tags from TANDRELL_KIOSK_LEROBOT_TAGS_URL: "), std::string::npos);
  // Without a listing no release can be named, but the application still has origin/main. It
  // stands at the second commit while the checkout is at the first, so an update is offered. The
  // runtime has no such reference here and is not offered.
  EXPECT_EQ(r.app_remote, std::nullopt);
  EXPECT_EQ(r.app_remote_commit, repos.app_v2);  // origin/main
  EXPECT_TRUE(r.app_update_available);
  EXPECT_FALSE(r.lerobot_update_available);

  // A branch that does not exist gives no commit and so no offer, and the check still returns a
  // result.
  env.set("TANDRELL_KIOSK_UPDATE_REF", "  origin/no-such-branch ");
  r = check();
  EXPECT_EQ(r.app_remote_commit, std::nullopt);
  EXPECT_FALSE(r.app_update_available);

  // A reference or prefix that git would read as an option is refused and said so.
  env.set("TANDRELL_KIOSK_UPDATE_REF", "--upload-pack=touch");
  env.set("TANDRELL_KIOSK_LEROBOT_TAG_PREFIX", "-x");
  r = check();
  EXPECT_EQ(r.app_remote_commit, std::nullopt);
  EXPECT_NE(r.error->find("TANDRELL_KIOSK_UPDATE_REF must not begin with \"-\""), std::string::npos) << *r.error;
  EXPECT_NE(r.error->find("TANDRELL_KIOSK_LEROBOT_TAG_PREFIX must not begin with \"-\""), std::string::npos);
}

TEST_F(KioskCheck, AnUninitialisedModuleIsOfferedTheRuntime) {
  // The folder is there (it marks the project root) but holds no checkout: git must not answer
  // for the application checkout above it.
  fs::remove_all(repos.module());
  // Made again but empty: without the folder the project root would not be recognised, and the
  // check would fail before it looked at the runtime.
  fs::create_directories(repos.module());
  auto r = check();
  // Git looks for a repository in the parent folders too, so run from the empty folder it would
  // report the application's commit as the runtime's.
  EXPECT_EQ(r.lerobot_current, std::nullopt);
  EXPECT_EQ(r.lerobot_current_commit, std::nullopt);
  EXPECT_TRUE(r.lerobot_update_available);
}

// The two listings are asked side by side: a server that answers neither until both are asked still
// answers both, so one that hangs holds the check for one request's time, not two.
TEST_F(KioskCheck, TheTwoListingsAreAskedSideBySide) {
  // Asked one after the other, the first request would get no answer, since the second would not
  // be sent before it ended. That would show as an error in the result.
  server.meet({"/app", "/runtime"});
  const auto r = check();
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.app_remote, "kiosk/1.1.0");
  EXPECT_EQ(r.lerobot_remote, "pelmor/0.2.0");
}

// A listing client that throws, as a broken library might, half-way through the repair.
class ThrowingHttp final : public http::HttpClient {
 public:
  Result<http::Response> send(const http::Request&) override { throw std::runtime_error("listing client broke"); }
  Result<http::Response> download(const http::Request&, const fs::path&) override {
    throw std::runtime_error("listing client broke");
  }
};

TEST_F(KioskCheck, AnUpdateThatThrowsIsStillFinishedAndANewOneMayBegin) {
  SetupState state;
  RecordingSink events;
  ThrowingHttp broken;
  // The caller claims the record before the action runs; the action itself only reports steps and
  // finishes it.
  ASSERT_TRUE(state.kiosk.begin("modules"));
  run_kiosk_update_action(KioskUpdateEnv{events, broken, state, base, read_kiosk_sources()}, "modules");
  const auto p = state.kiosk.snapshot();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.status, "error");
  // The submodules step needs no listing and comes first, so it is still the last step recorded
  // when the client throws.
  EXPECT_EQ(p.step, "submodules");
  EXPECT_EQ(p.error, "Kiosk update failed: listing client broke");
  // If the exception had skipped finish, the record would still count as running, and this begin
  // would be refused.
  EXPECT_TRUE(state.kiosk.begin("app"));
}

TEST_F(KioskCheck, OnlyAMissingProjectRootFailsTheCheck) {
  env.set("TANDRELL_PROJECT_ROOT", (home.root() / "nowhere").string());
  SetupState state;
  // Calls the check directly, because the fixture's check() expects success. Here the Result
  // itself is the error, unlike a failed listing, which is reported inside a successful one.
  auto r = check_kiosk_updates(base, state, *http, read_kiosk_sources());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Project root not found.")) << r.error();
}

}  // namespace
}  // namespace pelmor::test
