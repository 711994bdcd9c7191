// The model commands through pelmor-dispatch, as the pages call them: records, listing, cache sync
// and a whole download with its events, against a fake runtime and a fresh database.
#include <gtest/gtest.h>

#include "integration/remote_harness.hpp"
#include "models/model_fixtures.hpp"
#include "support/database_answers.hpp"
#include "support/proc_alive.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

// Runs the model commands in a separate dispatch program and checks their JSON replies, which hold
// either "ok" or "err". A temporary home carries the database, the model cache and the fake
// runtime, so a second session on the same environment sees what the first one left. Record
// commands answer with their result, while a download command answers as soon as it has started.
// Tests therefore poll the status until running is false before they look at files, events or the
// table.
class ModelCommands : public ::testing::Test {
 protected:
  // HOME and the data folder keep the cache and the database inside the temporary home. The
  // network settings point at the local machine, so no outside host is contacted.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.home().string()},
            {"XDG_DATA_HOME", home.data_home().string()},
            {"TANDRELL_PROJECT_ROOT", runtime.project().string()},
            {"PELMOR_DATASET_SYNC_API_BASE_URL", "http://127.0.0.1:9"},
            {"PELMOR_DISPATCH_DRAIN_SECONDS", "5"},
            {"PELMOR_DISCOVERY_TARGETS", "127.0.0.1:9"}};
  }
  // A function that returns a value cannot use ASSERT, so a reply without "ok" is recorded as a
  // failure with its full text and a null is returned for the caller's own check to fail on.
  json ok(const json& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", json());
  }
  // The optional fields are sent as explicit nulls. Name and path are derived from the id, so a
  // lookup can be checked from the id alone.
  static json model(const std::string& id, const std::string& created) {
    return {{"id", id},
            {"name", "m-" + id},
            {"model_path", "/models/" + id},
            {"model_path_relative", nullptr},
            {"latest_checkpoint", nullptr},
            {"created_at", created},
            {"updated_at", nullptr},
            {"deleted_at", nullptr}};
  }

  // `home` comes before `runtime`, which writes its files below it.
  TempHome home;
  FakeRuntime runtime{home.root() / "project"};
  fs::path cache() const { return home.home() / ".cache/huggingface/lerobot/ai_models"; }
};

TEST_F(ModelCommands, RecordsAreAddedListedNewestFirstLookedUpAndSoftDeleted) {
  DispatchSession s(env());
  int id = 0;
  // 41 records, one second apart.
  for (int i = 0; i < 41; ++i) {
    char when[40];
    // Record 40 gets 10:00:40 and is the newest, so a listing runs from id40 down to id0. The
    // pages below rely on that order.
    std::snprintf(when, sizeof when, "2026-01-01T10:%02d:%02d+02:00", i / 60, i % 60);
    auto added = ok(s.call(++id, "add_ai_model", {{"model", model("id" + std::to_string(i), when)}}));
    if (i == 0) {
      EXPECT_EQ(added["created_at"], "2026-01-01T08:00:00Z");  // same instant, in UTC
      EXPECT_EQ(added["updated_at"], nullptr);
    }
  }
  // The time differs from the first id0, so the id alone causes the refusal. The database's own
  // text reaches the caller.
  auto dup = s.call(++id, "add_ai_model", {{"model", model("id0", "2026-01-01T00:00:00Z")}});
  EXPECT_EQ(dup["err"],
            "Execution Error: error returned from database: (code: 1555) UNIQUE constraint failed: ai_model.id");

  // One pagination argument with the rows and the counts it must give.
  struct Page {
    json pagination;
    std::size_t count;
    std::string first;
    json counts;  // total, page, page_size, total_pages, has_next, has_previous
  };
  // 41 records at 20 a page make 3 pages: id40 to id21, id20 to id1, then id0. At 18 a page, page
  // 2 starts at id22. Missing or null fields fall back to page 1 and size 20, and an array is read
  // as page, then size. A page past the end is empty but has a previous one, size 0 gives 0 pages,
  // and page 0 returns the first rows while still reporting 0.
  const std::vector<Page> pages = {
      {json::object(), 20, "id40", {41, 1, 20, 3, true, false}},
      {{{"page", 2}, {"page_size", 20}}, 20, "id20", {41, 2, 20, 3, true, true}},
      {{{"page", 3}, {"page_size", 20}}, 1, "id0", {41, 3, 20, 3, false, true}},
      {{{"page", 5}, {"page_size", 20}}, 0, "", {41, 5, 20, 3, false, true}},
      {{{"page", nullptr}, {"page_size", 0}}, 0, "", {41, 1, 0, 0, false, false}},
      {json::array({2, 18}), 18, "id22", {41, 2, 18, 3, true, true}},
      {{{"page", 0}, {"page_size", 20}}, 20, "id40", {41, 0, 20, 3, true, false}},
  };
  for (const auto& p : pages) {
    auto page = ok(s.call(++id, "get_ai_models_paginated", {{"pagination", p.pagination}}));
    ASSERT_EQ(page["data"].size(), p.count) << p.pagination.dump();
    // An empty page has no first record to compare.
    if (p.count) {
      EXPECT_EQ(page["data"][0]["id"], p.first);
    }
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((json{page["total"], page["page"], page["page_size"], page["total_pages"], page["has_next"],
                    page["has_previous"]}),
              p.counts)
        << p.pagination.dump();
  }
  // A negative page is refused while the arguments are decoded. The check covers the start of the
  // message, which names the argument and the command.
  auto bad = s.call(++id, "get_ai_models_paginated", {{"pagination", {{"page", -1}}}});
  EXPECT_EQ(bad["err"].get<std::string>().rfind("invalid args `pagination` for command `get_ai_models_paginated`: ", 0),
            0u);

  EXPECT_EQ(ok(s.call(++id, "get_ai_model", {{"id", "id3"}}))["name"], "m-id3");
  // Ids are matched exactly: a leading space finds nothing, and a missing record is a null result,
  // not an error.
  EXPECT_EQ(ok(s.call(++id, "get_ai_model", {{"id", " id3"}})), nullptr);
  EXPECT_EQ(ok(s.call(++id, "delete_ai_model", {{"id", "id3"}})), true);
  // Deleting an unknown id also answers true, so the reply does not tell whether a record was
  // there.
  EXPECT_EQ(ok(s.call(++id, "delete_ai_model", {{"id", "nobody"}})), true);
  EXPECT_EQ(ok(s.call(++id, "get_ai_model", {{"id", "id3"}})), nullptr);
  // The deleted record no longer counts: 41 has become 40.
  EXPECT_EQ(ok(s.call(++id, "get_ai_models_paginated", {{"pagination", json::object()}}))["total"], 40);
  EXPECT_TRUE(s.call(++id, "delete_ai_model", {{"id", 5}}).contains("err"));

  // The same instant as the stored record, written with its offset; it comes back as 08:00:04 in
  // UTC.
  auto changed = model("id4", "2026-01-01T10:00:04+02:00");
  changed["name"] = "renamed";
  auto updated = ok(s.call(++id, "update_ai_model", {{"model", changed}}));
  EXPECT_EQ(updated["name"], "renamed");
  EXPECT_EQ(updated["created_at"], "2026-01-01T08:00:04Z");
  // The request sends updated_at as null, so the time in the reply is set by the update itself.
  EXPECT_NE(updated["updated_at"], nullptr);
  // Unlike a delete, an update of an unknown id is an error.
  EXPECT_EQ(s.call(++id, "update_ai_model", {{"model", model("ghost", "2026-01-01T00:00:00Z")}})["err"],
            "RecordNotFound Error: Failed to find updated item");
}

TEST_F(ModelCommands, CachePathAndSync) {
  DispatchSession s(env());
  EXPECT_EQ(ok(s.call(1, "get_ai_model_cache_path", json::object())), cache().string());
  // Two kinds of folder count as a model: one with a config.json, and one with a numbered folder
  // below checkpoints. The parent "group" is not counted itself, so 2 are added.
  write_file(cache() / "act/config.json", "{}");
  fs::create_directories(cache() / "group/diffusion/checkpoints/0200");
  EXPECT_EQ(ok(s.call(2, "sync_ai_models_from_cache", json::object())),
            (json{{"added", 2}, {"updated", 0}, {"restored", 0}, {"removed", 0}}));
  auto page = ok(s.call(3, "get_ai_models_paginated", {{"pagination", json::object()}}));
  ASSERT_EQ(page["data"].size(), 2u);
  // A set, because the order of the two synced records is not part of this check.
  std::set<std::string> rel;
  for (const auto& m : page["data"]) rel.insert(m["model_path_relative"].get<std::string>());
  EXPECT_EQ(rel, (std::set<std::string>{"act", "group/diffusion"}));
}

TEST_F(ModelCommands, WithoutADatabaseEveryRecordCommandSaysSo) {
  // A file where the app data folder should be: the database cannot open.
  fs::create_directories(home.data_home());
  write_file(home.app_data(), "not a folder");
  DispatchSession s(env());
  int id = 0;
  // Each command gets arguments it would otherwise accept, so the missing database is what makes
  // it fail.
  for (auto [cmd, args] :
       std::vector<std::pair<std::string, json>>{{"sync_ai_models_from_cache", json::object()},
                                                 {"add_ai_model", {{"model", model("a", "2026-01-01T00:00:00Z")}}},
                                                 {"update_ai_model", {{"model", model("a", "2026-01-01T00:00:00Z")}}},
                                                 {"delete_ai_model", {{"id", "a"}}},
                                                 {"get_ai_model", {{"id", "a"}}},
                                                 {"get_ai_models_paginated", {{"pagination", json::object()}}}}) {
    EXPECT_THAT(s.call(++id, cmd, args)["err"].get<std::string>(),
                StartsWith("Database not initialized: Failed to create app data directory: "))
        << cmd;
  }
  // A download still runs, and reports the missing database as its outcome.
  runtime.add_file("org/act", "config.json", 10);
  // The start succeeds because it answers before the outcome is known; the database error shows up
  // later in the status.
  EXPECT_EQ(ok(s.call(++id, "download_ai_model_from_huggingface", {{"repoId", "org/act"}})), "Model download started");
  json last;
  ASSERT_TRUE(eventually(
      [&] {
        last = s.call(++id, "get_ai_model_download_status", json::object())["ok"];
        // The type check comes first: an error reply has no "ok", and the null that gives would
        // have no running field to compare.
        return last.is_object() && last["running"] == false;
      },
      30s));
  EXPECT_EQ(last["status"], "error");
  EXPECT_THAT(last["error"].get<std::string>(), StartsWith("Database not initialized"));
}

TEST_F(ModelCommands, DownloadRunsToTheTableWithEventsAndRefusesBadRequests) {
  runtime.add_file("org/act", "config.json", 64);
  runtime.add_file("org/act", "model.safetensors", 200'000);
  DispatchSession s(env());
  int id = 0;
  // A blank id is reported as missing, which is a different answer from one with forbidden parts
  // such as "..".
  EXPECT_EQ(s.call(++id, "download_ai_model_from_huggingface", {{"repoId", "   "}})["err"], "repo_id is required");
  EXPECT_EQ(s.call(++id, "download_ai_model_from_huggingface", {{"repoId", "org/../act"}})["err"], "Invalid repo_id");
  EXPECT_EQ(s.call(++id, "download_ai_model_from_huggingface", {{"repoId", "org/act"}, {"modelName", "x..y"}})["err"],
            "Invalid model_name");
  EXPECT_EQ(s.call(++id, "cancel_ai_model_download", json::object())["err"],
            "There is no active model download to cancel.");
  EXPECT_FALSE(fs::exists(cache()));  // nothing ran

  // The id is trimmed before it is used: the record below shows org/act without the spaces, and
  // the null model name means the repository's own folder.
  EXPECT_EQ(ok(s.call(++id, "download_ai_model_from_huggingface", {{"repoId", " org/act "}, {"modelName", nullptr}})),
            "Model download started");
  json last;
  ASSERT_TRUE(eventually(
      [&] {
        last = s.call(++id, "get_ai_model_download_status", json::object())["ok"];
        return last.is_object() && last["running"] == false;
      },
      30s));
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(last["repoId"], "org/act");
  auto events = s.events("ai-model-download-progress");
  ASSERT_FALSE(events.empty());
  // The last event is the same record that polling returns, so a page can follow the events or ask
  // for the status and end up with the same result.
  EXPECT_EQ(events.back(), last);
  // The finished download is in the table without a separate sync command, named after its folder.
  auto page = ok(s.call(++id, "get_ai_models_paginated", {{"pagination", {{"page", 1}, {"page_size", 18}}}}));
  ASSERT_EQ(page["data"].size(), 1u);
  EXPECT_EQ(page["data"][0]["name"], "act");
  EXPECT_EQ(page["data"][0]["model_path"], (cache() / "act").string());
}

// A download still running when the program ends goes with it, its whole tree: nothing of it is left
// once the program has exited.
TEST_F(ModelCommands, ADownloadRunningAtShutdownLeavesNoProcess) {
  runtime.add_file("org/tree", "config.json", 10);
  // The fake python starts a helper that holds the output pipes and then waits, so the download is
  // still running when the program ends.
  runtime.set_mode("hang_tree");
  const fs::path child_file = runtime.source().string() + ".child";
  DispatchSession s(env());
  EXPECT_EQ(ok(s.call(1, "download_ai_model_from_huggingface", {{"repoId", "org/tree"}})), "Model download started");
  long child = 0;
  // The pid file appears once the helper has been started; ending the program earlier would leave
  // nothing to check.
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(child_file) >> child); }, 30s));
  ASSERT_TRUE(pid_alive(child));
  // An ordinary end of the program, with no cancel sent first.
  s.finish();
  EXPECT_TRUE(eventually([&] { return !pid_alive(child); })) << "the download's child outlived the program";
}

// A download cut by kill -9 of the program is told at the next start: the status names the
// repository (and the model name of its folder) as cut short with its partial files kept, and a
// start with the same names resumes it to the end. A cancelled download and one the program ended
// on its way out are not told so.
TEST_F(ModelCommands, ADownloadCutShortByAKillIsToldAtTheNextStartAndResumes) {
  int id = 0;
  // Kill crashes the program, Cancel sends the cancel command and then ends it normally, and Quit
  // just ends it.
  enum class End { Kill, Cancel, Quit };
  struct Case {
    std::string what;
    json name;  // the model name given, or null
    End end;
    fs::path folder;
  };
  // Each case has a folder of its own, so a partial file found there comes from that case. The
  // named ones lie inside the repository's folder.
  const std::vector<Case> cases = {
      {"killed, the repository's own folder", nullptr, End::Kill, cache() / "big"},
      {"killed, a named folder", "v2", End::Kill, cache() / "big" / "v2"},
      {"cancelled", "v3", End::Cancel, cache() / "big" / "v3"},
      {"ended with the program", "v4", End::Quit, cache() / "big" / "v4"},
  };
  runtime.add_file("org/big", "config.json", 50);
  runtime.add_file("org/big", "model.safetensors", 1'000'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again in each round, because the round before ended with the mode that lets a download
    // finish.
    runtime.set_mode("hang", 200'000);
    {
      // The inner block ends the first session before another one opens on the same home and
      // database.
      DispatchSession s(env());
      EXPECT_EQ(ok(s.call(++id, "download_ai_model_from_huggingface", {{"repoId", "org/big"}, {"modelName", c.name}})),
                "Model download started");
      ASSERT_TRUE(eventually(
          [&] {
            const json st = s.call(++id, "get_ai_model_download_status", json::object())["ok"];
            // The limit is crossed when the fake client stops, so a partial file is on disk before
            // the program is ended.
            return st.value("downloadedBytes", json()).is_number() && st["downloadedBytes"].get<long>() >= 200'000;
          },
          30s));
      if (c.end == End::Cancel) {
        EXPECT_EQ(s.call(++id, "cancel_ai_model_download", json::object())["ok"], nullptr);
      }
      if (c.end == End::Kill) s.crash();
      s.finish();
    }
    // The partial file stays in all three endings; what differs is what the next session reports.
    EXPECT_TRUE(fs::exists(c.folder / ".cache/huggingface/download/model.safetensors.incomplete"));
    runtime.set_mode("ok");
    DispatchSession s(env());
    json st = s.call(++id, "get_ai_model_download_status", json::object())["ok"];
    // A cancel or an ordinary end is not reported as cut short, so the new session starts out
    // idle.
    if (c.end != End::Kill) {
      EXPECT_EQ(st["status"], "idle") << st.dump();
      continue;
    }
    // The interrupted record is a whole one that is not running, so a new start is accepted. Its
    // error is null, since being cut short is told through the status and the message.
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st["status"], "interrupted") << st.dump();
    EXPECT_EQ(st["repoId"], "org/big");
    EXPECT_EQ(st["modelName"], c.name);
    EXPECT_EQ(st["message"], "Model download of org/big was cut short. Partial files were kept so it can resume.");
    EXPECT_EQ(st["error"], nullptr);
    EXPECT_EQ(st.size(), 16u);

    // The same repository and model name lead to the same folder, which is how the partial file is
    // found and continued.
    EXPECT_EQ(ok(s.call(++id, "download_ai_model_from_huggingface", {{"repoId", "org/big"}, {"modelName", c.name}})),
              "Model download started");
    ASSERT_TRUE(eventually(
        [&] {
          st = s.call(++id, "get_ai_model_download_status", json::object())["ok"];
          return st.is_object() && st["running"] == false;
        },
        30s));
    EXPECT_EQ(st["status"], "completed") << st.dump();
    // The full size under the final name shows that the partial file was completed and moved into
    // place.
    EXPECT_EQ(fs::file_size(c.folder / "model.safetensors"), 1'000'000u);
  }
}

}  // namespace
}  // namespace pelmor::test
