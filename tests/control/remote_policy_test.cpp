#include <fstream>

#include <gtest/gtest.h>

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
  EXPECT_TRUE(list_local_replay_datasets().value().empty());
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

  auto list = list_local_replay_datasets();
  ASSERT_TRUE(list) << list.error();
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

}  // namespace
}  // namespace pelmor::remote
