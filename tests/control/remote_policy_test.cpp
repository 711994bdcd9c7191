#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "modules/remote_control/services/local_datasets.hpp"
#include "modules/remote_control/services/policy_path.hpp"
#include "support/temp_home.hpp"

namespace pelmor::remote {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string padded_config(std::size_t size) {
  std::string s = R"({"type":"act"})";
  s.append(size - s.size(), ' ');
  return s;
}

TEST(PolicyPath, ResolvesTheFolderThatHoldsAPolicy) {
  test::TempHome home;
  const fs::path base = home.root() / "runtime";
  const fs::path d = home.root() / "model";
  fs::create_directories(base);

  // Not a folder: the trimmed text itself.
  EXPECT_EQ(resolve_policy_path("  owner/name ", base).value(), "owner/name");
  write(home.root() / "file.bin", "x");
  EXPECT_EQ(resolve_policy_path((home.root() / "file.bin").string(), base).value(),
            (home.root() / "file.bin").string());

  // Numbered checkpoints, largest step first; non-numbers and files are never candidates.
  for (std::string step : {"5000", "020000", "+7"})
    write(d / "checkpoints" / step / "pretrained_model" / "config.json", R"({"type":"act"})");
  write(d / "checkpoints" / "last" / "pretrained_model" / "config.json", R"({"type":"act"})");
  write(d / "checkpoints" / "notes.txt", "x");
  EXPECT_EQ(resolve_policy_path(" " + d.string() + " ", base).value(),
            (d / "checkpoints" / "020000" / "pretrained_model").string());

  // pretrained_model beats checkpoints when the folder's own type is blank.
  write(d / "config.json", R"({"type":"   "})");
  write(d / "pretrained_model" / "config.json", R"({"type":"diffusion"})");
  EXPECT_EQ(resolve_policy_path(d.string(), base).value(), (d / "pretrained_model").string());
  // The folder itself wins when it qualifies.
  write(d / "config.json", R"({"type":"act"})");
  EXPECT_EQ(resolve_policy_path(d.string(), base).value(), d.string());

  // Size limit: exactly 1 MiB is read, one byte more is passed over.
  const fs::path e = home.root() / "sized";
  write(e / "config.json", padded_config(1'048'577));
  EXPECT_EQ(resolve_policy_path(e.string(), base).error(),
            "No valid pretrained policy was found under " + e.string() +
                ". Expected config.json with a non-empty 'type', usually in checkpoints/<step>/pretrained_model.");
  write(e / "config.json", padded_config(1'048'576));
  EXPECT_EQ(resolve_policy_path(e.string(), base).value(), e.string());

  // A broken config.json ends the search even when a later candidate would qualify.
  const fs::path f = home.root() / "broken";
  write(f / "config.json", "{nope");
  write(f / "pretrained_model" / "config.json", R"({"type":"act"})");
  auto broken = resolve_policy_path(f.string(), base);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Policy config " + (f / "config.json").string() + " is invalid JSON: ", 0), 0u)
      << broken.error();

  // Relative folders are looked up under the runtime folder; arrays are passed over; checkpoints as a file.
  write(base / "rel" / "config.json", "[1]");
  write(base / "rel" / "checkpoints", "not a folder");
  write(base / "rel" / "pretrained_model" / "config.json", R"({"type":"act"})");
  EXPECT_EQ(resolve_policy_path("rel", base).value(), (base / "rel" / "pretrained_model").string());

  EXPECT_EQ(resolve_policy_path("a\\b", base).error(),
            "The selected model uses a relative Windows path: a\\b. Rollout requires the absolute local model path.");
}

TEST(LocalDatasets, ListsUsableFoldersSortedByName) {
  test::TempHome home;
  EXPECT_TRUE(list_local_replay_datasets().value()->empty());
  const fs::path root = home.home() / ".cache" / "huggingface" / "lerobot" / "pelmor-studio";
  write(root / "beta" / "meta" / "info.json", R"({"total_episodes":12,"total_frames":5400})");
  write(root / "Alpha" / "meta" / "info.json", R"({"total_episodes":12.0,"total_frames":-1})");
  write(root / "alpha2" / "meta" / "info.json", "[1,2]");
  write(root / " cube " / "meta" / "info.json", R"({"total_episodes":3})");
  write(root / "plain-file", "x");
  fs::create_directories(root / "no-meta");
  write(root / "bad" / "meta" / "info.json", "{oops");
  write(root / "huge" / "meta" / "info.json", std::string(1'048'577, ' '));
  fs::create_directory_symlink(root / "beta", root / "link-to-beta");

  auto listed = list_local_replay_datasets();
  ASSERT_TRUE(listed) << listed.error();
  const auto& list = *listed;
  std::vector<std::string> names;
  for (const auto& d : *list) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "cube"}));
  EXPECT_EQ((*list)[0].total_episodes, 0u);
  EXPECT_EQ((*list)[0].total_frames, 0u);
  EXPECT_EQ((*list)[2].total_episodes, 12u);
  EXPECT_EQ((*list)[2].total_frames, 5400u);
  EXPECT_EQ((*list)[3].repo_id, "pelmor-studio/cube");
  EXPECT_EQ((*list)[3].path, (root / " cube ").string());
  const Json j = encode((*list)[2]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "repoId", "path", "createdAtMs", "totalEpisodes", "totalFrames"}));
}

const auto episodes = [](int n) { return fmt::format(R"({{"total_episodes":{},"total_frames":900}})", n); };

// "name:episodes:path" of each dataset the listing offers.
std::vector<std::string> offered(DatasetListing& listing, const fs::path& root) {
  std::vector<std::string> out;
  auto list = listing.list(root);
  EXPECT_TRUE(list) << list.error();
  for (const auto& d : *list.value_or(std::make_shared<const std::vector<LocalDataset>>()))
    out.push_back(fmt::format("{}:{}:{}", d.name, d.total_episodes, d.path));
  return out;
}

// Waits until the coarse clock has passed every time under `root`: from then on a stamp is kept as
// telling the next change.
void settle(const fs::path& root) {
  timespec newest{};
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    newest = std::max(newest, st.st_ctim, [](const timespec& a, const timespec& b) {
      return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (timespec now{}; std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > newest.tv_sec || (now.tv_sec == newest.tv_sec && now.tv_nsec > newest.tv_nsec)) return;
  }
  FAIL() << "the clock did not pass the files' times";
}

// What a listing offers, call after call, as the datasets change in every way a recording, a
// deletion, a rename or a change through another name of a hard-linked info.json changes them; the second call of each
// step meets what the first one kept (once the clock has passed the files' times, from when they are kept). Watched;
// with the folder's watch and one dataset's (the others walked); with the folder's alone; and with none (every watch
// refused, as at the kernel's limit: the folder's times tell when to list it again).
TEST(LocalDatasets, KeptListingsFollowEveryChange) {
  for (const std::size_t budget : {SIZE_MAX, std::size_t{2}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(fmt::format("watch budget {}", budget));
    test::TempHome home;
    const fs::path root = home.root() / "sets" / "pelmor-studio";
    const auto info = [&](const std::string& name) { return root / name / "meta" / "info.json"; };
    write(info("alpha"), episodes(1));
    write(info("Beta"), episodes(2));
    write(info("gamma"), episodes(3));
    DatasetListing listing({.watch_budget = budget, .after_listing = {}});
    const auto entry = [&](const std::string& name, int n) {
      return fmt::format("{}:{}:{}", name, n, (root / name).string());
    };
    struct Step {
      const char* what;
      std::function<void()> change;
      std::vector<std::string> want;
    };
    const std::vector<Step> steps = {
        {"first listing", [] {}, {entry("alpha", 1), entry("Beta", 2), entry("gamma", 3)}},
        {"unchanged", [] {}, {entry("alpha", 1), entry("Beta", 2), entry("gamma", 3)}},
        {"info written again in place, same size",
         [&] { write(info("alpha"), episodes(7)); },
         {entry("alpha", 7), entry("Beta", 2), entry("gamma", 3)}},
        {"a dataset recorded",
         [&] { write(info("delta"), episodes(4)); },
         {entry("alpha", 7), entry("Beta", 2), entry("delta", 4), entry("gamma", 3)}},
        {"a dataset deleted",
         [&] { fs::remove_all(root / "gamma"); },
         {entry("alpha", 7), entry("Beta", 2), entry("delta", 4)}},
        {"a dataset renamed",
         [&] { fs::rename(root / "Beta", root / "beetle"); },
         {entry("alpha", 7), entry("beetle", 2), entry("delta", 4)}},
        {"info replaced by another file",
         [&] {
           write(root / "alpha" / "meta" / "next.json", episodes(12));
           fs::rename(root / "alpha" / "meta" / "next.json", info("alpha"));
         },
         {entry("alpha", 12), entry("beetle", 2), entry("delta", 4)}},
        {"a dataset's meta folder removed",
         [&] { fs::remove_all(root / "delta" / "meta"); },
         {entry("alpha", 12), entry("beetle", 2)}},
        {"the meta folder made again",
         [&] { write(info("delta"), episodes(6)); },
         {entry("alpha", 12), entry("beetle", 2), entry("delta", 6)}},
        {"a dataset renamed over an empty folder",
         [&] {
           fs::create_directories(root / "epsilon");
           settle(root);
           (void)offered(listing, root);
           fs::rename(root / "delta", root / "epsilon");
         },
         {entry("alpha", 12), entry("beetle", 2), entry("epsilon", 6)}},
        {"info no longer JSON",
         [&] { write(info("alpha"), "{not json at all, no!}"); },
         {entry("beetle", 2), entry("epsilon", 6)}},
        {"info JSON again",
         [&] { write(info("alpha"), episodes(5)); },
         {entry("alpha", 5), entry("beetle", 2), entry("epsilon", 6)}},
        {"info a hard link to a file elsewhere",
         [&] {
           write(home.root() / "elsewhere" / "info.json", episodes(9));
           fs::remove(info("alpha"));
           fs::create_hard_link(home.root() / "elsewhere" / "info.json", info("alpha"));
         },
         {entry("alpha", 9), entry("beetle", 2), entry("epsilon", 6)}},
        // No watch of meta/ tells of a change made through the file's other name.
        {"info changed through its other name",
         [&] { write(home.root() / "elsewhere" / "info.json", episodes(10)); },
         {entry("alpha", 10), entry("beetle", 2), entry("epsilon", 6)}},
        {"the folder replaced by another",
         [&] {
           write(home.root() / "other" / "zeta" / "meta" / "info.json", episodes(8));
           fs::rename(root, home.root() / "old");
           fs::rename(home.root() / "other", root);
         },
         {entry("zeta", 8)}},
    };
    for (const auto& step : steps) {
      step.change();
      EXPECT_EQ(offered(listing, root), step.want) << step.what;
      settle(root);
      EXPECT_EQ(offered(listing, root), step.want) << step.what << ", kept";
    }
    EXPECT_EQ(listing.watched(), budget >= 2 ? 1u : 0u);
    fs::remove_all(root);
    EXPECT_TRUE(offered(listing, root).empty());
  }
}

// Changes made while the watches are being set (after the folder was listed, before its datasets
// are looked at): the call that meets them or the one after it offers them, and from then on what
// is kept.
TEST(LocalDatasets, ChangesWhileTheWatchesAreSetAreSeen) {
  test::TempHome home;
  const fs::path root = home.root() / "sets" / "pelmor-studio";
  const auto info = [&](const std::string& name) { return root / name / "meta" / "info.json"; };
  for (const char* name : {"alpha", "beta", "gamma", "delta"}) write(info(name), episodes(1));
  bool changed = false;
  DatasetListing listing({.watch_budget = SIZE_MAX, .after_listing = [&] {
                            if (std::exchange(changed, true)) return;
                            write(root / "alpha" / "meta" / "next.json", episodes(2));
                            fs::rename(root / "alpha" / "meta" / "next.json", info("alpha"));
                            write(info("beta"), episodes(3));
                            fs::remove_all(root / "gamma");
                            fs::remove_all(root / "delta" / "meta");
                            write(info("late"), episodes(4));
                          }});
  const auto entry = [&](const std::string& name, int n) {
    return fmt::format("{}:{}:{}", name, n, (root / name).string());
  };
  const std::vector<std::string> want = {entry("alpha", 2), entry("beta", 3), entry("late", 4)};
  (void)offered(listing, root);
  ASSERT_TRUE(changed);
  EXPECT_EQ(offered(listing, root), want);
  settle(root);
  EXPECT_EQ(offered(listing, root), want);
  // Every dataset left is watched: the folder that lost its meta/ until it has one again.
  EXPECT_EQ(listing.watched(), 4u);
  write(info("delta"), episodes(5));
  EXPECT_EQ(offered(listing, root),
            (std::vector<std::string>{entry("alpha", 2), entry("beta", 3), entry("delta", 5), entry("late", 4)}));
}

}  // namespace
}  // namespace pelmor::remote
