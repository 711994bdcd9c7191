// Finding policy folders in the model cache and keeping the ai_model table in step, over trees the
// tests build and a real migrated SQLite file.
#include "modules/models/services/model_cache.hpp"

#include <future>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "database/ai_model.hpp"
#include "database/database_manager.hpp"
#include "models/model_fixtures.hpp"
#include "modules/models/services/download_marker.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

using models::FoundModel;

// The tests pass paths whose folders do not exist yet and rely on write_file to make them.
void touch(const fs::path& p) { write_file(p, "{}"); }

// Gives each test its own home, cache root and database, so rows and folders from one test cannot
// reach another.
class ModelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sync is never told this path and looks for the cache under the home folder itself, so
    // root must match the place it searches.
    root = home.home() / ".cache/huggingface/lerobot/ai_models";
    fs::create_directories(root);
    auto dm = db::database_manager_new(home.app_data());
    ASSERT_TRUE(dm) << dm.error();
    // The manager goes out of scope when SetUp ends; the shared pointer keeps the connection for
    // the test.
    conn = (*dm)->connection();
  }
  // Uses the fixture's one cache_sync for each call, also when several threads call it at once. A
  // failed sync marks the test failed and counts as an empty result.
  models::ModelSyncResult sync() {
    auto r = models::sync_ai_model_rows_from_cache(cache_sync, *conn);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(models::ModelSyncResult{});
  }
  std::vector<db::AiModelRow> rows() { return db::ai_model_list_all(*conn).value(); }
  // Removed rows stay in the table with deleted_at set, so rows() still returns them and only this
  // leaves them out.
  std::vector<db::AiModelRow> live() {
    std::vector<db::AiModelRow> out;
    for (auto& r : rows())
      if (!r.deleted_at) out.push_back(r);
    return out;
  }
  std::string p(const std::string& rel) { return (root / rel).string(); }

  TempHome home;
  fs::path root;
  std::shared_ptr<db::Connection> conn;
  models::ModelCacheSync cache_sync;
};

TEST_F(ModelCache, FindsEachKindOfModelFolderAndSkipsTheRest) {
  // This folder has no config.json; the numbered folder under checkpoints is enough to make it a
  // model.
  fs::create_directories(root / "act/checkpoints/100");
  touch(root / "plain/config.json");
  touch(root / "nested/pretrained_model/config.json");
  touch(root / "group/policy/config.json");  // found below a plain folder
  touch(root / "outer/config.json");         // a model folder ...
  touch(root / "outer/inner/config.json");   // ... is not walked further
  touch(root / ".hidden/config.json");       // hidden, and everything below it
  touch(root / ".hidden/deep/config.json");
  touch(root / "config.json");  // a file in the root
  fs::create_directories(root / "empty");
  fs::create_directories(root / "link-target-outside");
  touch(root.parent_path() / "elsewhere/config.json");
  fs::create_directory_symlink(root.parent_path() / "elsewhere", root / "linked");  // links followed
  write_file(root / "filelink-target", "x");
  // A link to a file is not a folder, so it must be passed over without ending the walk.
  fs::create_symlink(root / "filelink-target", root / "filelink");

  // The order is by path, not by name, which puts group/policy before linked. A model whose files
  // sit in pretrained_model is reported as the folder above it, and a linked one keeps the link's
  // path.
  const std::vector<FoundModel> expected = {{"act", p("act")},       {"policy", p("group/policy")},
                                            {"linked", p("linked")}, {"nested", p("nested")},
                                            {"outer", p("outer")},   {"plain", p("plain")}};
  EXPECT_EQ(models::find_pretrained_models(root), expected);
  EXPECT_TRUE(models::find_pretrained_models(root / "missing").empty());
}

TEST_F(ModelCache, LinkLoopsEndTheWalk) {
  fs::create_directories(root / "a/b");
  // The links make the model reachable by endless paths, such as a/b/back/b/model and
  // a/up/a/b/model; it must be listed once, under its path without links.
  fs::create_directory_symlink(root / "a", root / "a/b/back");  // a/b/back -> a
  fs::create_directory_symlink(root, root / "a/up");            // a/up -> root
  touch(root / "a/b/model/config.json");
  auto found = std::async(std::launch::async, [&] { return models::find_pretrained_models(root); });
  ASSERT_EQ(found.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(found.get(), (std::vector<FoundModel>{{"model", p("a/b/model")}}));
}

TEST_F(ModelCache, UnfinishedDownloadIsNoModelUntilItsMarkerSaysComplete) {
  touch(root / "half/config.json");
  // The config.json alone would make this a model, as it does for folders without a marker; a
  // marker that says false overrides it.
  ASSERT_TRUE(models::write_download_marker(root / "half", {"org/half", false}));
  EXPECT_TRUE(models::find_pretrained_models(root).empty());
  ASSERT_TRUE(models::write_download_marker(root / "half", {"org/half", true}));
  EXPECT_EQ(models::find_pretrained_models(root), (std::vector<FoundModel>{{"half", p("half")}}));
}

TEST_F(ModelCache, CheckpointStepIsTheLargestSignedNumber) {
  struct Case {
    std::vector<std::string> dirs;
    std::optional<std::int64_t> step;
  };
  // Names are read as signed 64-bit numbers: "050" is 50 and "+7" beats "3". Twenty nines overflow
  // and are skipped, as are "12a" and a lone sign, and with no number left there is no step.
  const std::vector<Case> cases = {
      {{"100", "250", "last"}, 250},
      {{"050"}, 50},
      {{"+7", "3"}, 7},
      {{"-3"}, -3},
      {{"99999999999999999999"}, std::nullopt},
      {{"9223372036854775807"}, INT64_MAX},
      {{"-9223372036854775808"}, INT64_MIN},
      {{"+", "12a", "last", ""}, std::nullopt},
      {{}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder for each case keeps the checkpoints of one from counting in the next.
    const fs::path m = root / ("m" + std::to_string(n++));
    fs::create_directories(m / "checkpoints");
    for (const auto& d : c.dirs)
      if (!d.empty()) fs::create_directories(m / "checkpoints" / d);
    // If files counted, 999 would win over the 250 of the first case.
    write_file(m / "checkpoints/999", "a file, not a folder");
    EXPECT_EQ(models::latest_checkpoint_step(m), c.step) << m;
  }
}

TEST_F(ModelCache, RelativePathIsBelowTheRootElseTheName) {
  EXPECT_EQ(models::relative_model_path(root, root / "group/policy"), "group/policy");
  EXPECT_EQ(models::relative_model_path(root, root / "policy"), "policy");
  // A path outside the root gives its last name, and so does the root itself, rather than an empty
  // path or a dot.
  EXPECT_EQ(models::relative_model_path(root, "/elsewhere/x"), "x");
  EXPECT_EQ(models::relative_model_path(root, root), "ai_models");
}

TEST_F(ModelCache, SyncAddsUpdatesRemovesAndRestores) {
  fs::create_directories(root / "act/checkpoints/100");
  touch(root / "group/policy/config.json");
  // The four counts are added, updated, restored and removed, in that order.
  EXPECT_EQ(sync(), (models::ModelSyncResult{2, 0, 0, 0}));
  auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  std::map<std::string, db::AiModelRow> by_name;
  for (auto& r : all) by_name[r.name] = r;
  EXPECT_EQ(by_name["act"].latest_checkpoint, 100);
  EXPECT_EQ(by_name["act"].model_path_relative, "act");
  EXPECT_EQ(by_name["policy"].model_path_relative, "group/policy");
  EXPECT_EQ(by_name["policy"].latest_checkpoint, std::nullopt);
  EXPECT_EQ(by_name["act"].id.size(), 36u);

  // Nothing changed: nothing written, not one commit, also by the first sync of a new start (another
  // connection would see a new data version).
  SQLite::Database watcher((home.app_data() / "pelmor-studio.db").string(), SQLite::OPEN_READONLY);
  // SQLite changes this number only for commits made by other connections, so it has to be read
  // through the watcher; read on conn it would miss conn's own writes.
  const auto version = [&] { return watcher.execAndGet("PRAGMA data_version").getInt64(); };
  const auto before = rows();
  const auto unchanged = version();
  models::ModelCacheSync first_of_a_start;
  EXPECT_EQ(models::sync_ai_model_rows_from_cache(first_of_a_start, *conn).value(), (models::ModelSyncResult{}));
  EXPECT_EQ(sync(), (models::ModelSyncResult{0, 0, 0, 0}));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(version(), unchanged);

  // A new checkpoint and a renamed row are written back.
  fs::create_directories(root / "act/checkpoints/250");
  auto renamed = db::AiModelChangeset::from_row(by_name["policy"]);
  // Only the table is changed here; the folder is still called policy, and the sync takes the name
  // from the folder.
  renamed.set(&db::AiModelRow::name, "changed in the table");
  ASSERT_TRUE(db::ai_model_update(*conn, renamed));
  // One update is the step of act going from 100 to 250, the other is the name put back.
  EXPECT_EQ(sync(), (models::ModelSyncResult{0, 2, 0, 0}));
  EXPECT_NE(version(), unchanged);
  for (auto& r : rows()) {
    if (r.model_path == p("act")) {
      EXPECT_EQ(r.latest_checkpoint, 250);
    }
    if (r.model_path == p("group/policy")) {
      EXPECT_EQ(r.name, "policy");
    }
  }

  // Moved: one added, one removed. Then copied back: restored (and updated).
  fs::rename(root / "act", root / "act2");
  // Rows are matched by path, so a renamed folder is a new row and the old path's row is marked
  // removed.
  EXPECT_EQ(sync(), (models::ModelSyncResult{1, 0, 0, 1}));
  fs::rename(root / "act2", root / "act");
  // The old row of act comes back and counts as both restored and updated, while the row of act2
  // is the one removed. With policy that makes three rows, two of them live.
  EXPECT_EQ(sync(), (models::ModelSyncResult{0, 1, 1, 1}));
  EXPECT_EQ(live().size(), 2u);
  EXPECT_EQ(rows().size(), 3u);  // never removed from the table

  // An empty cache soft-deletes every live row.
  fs::remove_all(root);
  EXPECT_EQ(sync(), (models::ModelSyncResult{0, 0, 0, 2}));
  EXPECT_TRUE(live().empty());
}

TEST_F(ModelCache, RowOutsideTheCacheIsRemovedAndDuplicatePathsMatchOnce) {
  touch(root / "dup/config.json");
  ASSERT_TRUE(db::ai_model_insert(*conn, db::new_ai_model("x", "/not/in/cache", std::nullopt, std::nullopt)));
  auto first = db::new_ai_model("dup", p("dup"), std::string("dup"), std::nullopt);
  auto second = db::new_ai_model("dup", p("dup"), std::string("dup"), std::nullopt);
  ASSERT_TRUE(db::ai_model_insert(*conn, first));
  ASSERT_TRUE(db::ai_model_insert(*conn, second));
  // Only the row whose path is not in the cache is removed. Both rows for dup stay live, and the
  // folder is not added a third time.
  EXPECT_EQ(sync(), (models::ModelSyncResult{0, 0, 0, 1}));
  EXPECT_EQ(live().size(), 2u);
}

TEST_F(ModelCache, OverlappingSyncsInsertANewFolderOnce) {
  for (int i = 0; i < 40; ++i) touch(root / ("m" + std::to_string(i)) / "config.json");
  std::vector<std::future<models::ModelSyncResult>> runs;
  // The four runs share one connection and one cache_sync, so they must take turns between reading
  // the table and inserting.
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return sync(); }));
  std::uint64_t added = 0;
  for (auto& r : runs) added += r.get().added;
  // Each folder may be counted by one run only; if all four inserted what they found, the sum
  // would be 160.
  EXPECT_EQ(added, 40u);
  EXPECT_EQ(rows().size(), 40u);
}

}  // namespace
}  // namespace pelmor::test
