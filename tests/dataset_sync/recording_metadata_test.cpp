// Reading a finished recording's info file: inside the root, a regular file and no link, at most
// 1 MiB, valid JSON; each refusal with its own text, in the order of the checks.
#include "modules/dataset_sync/services/recording_metadata.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "dataset_sync/sync_fakes.hpp"

namespace pelmor::dataset_sync::test {
namespace {

class RecordingMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "owner" / "set" / "meta");
    // This sibling shares its first letters with the root "lerobot". A check that compared plain
    // text prefixes would take it for a path inside the root.
    fs::create_directories(home.root() / "lerobot-other");
    fs::create_directories(home.root() / "outside");
  }
  fs::path root() const { return home.root() / "lerobot"; }
  // Returns the path, so a file can be written inside the table of cases. Binary mode keeps the
  // byte count exact, which the size cases depend on.
  fs::path put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  Result<nlohmann::json> read(const fs::path& info) {
    return read_completed_dataset_metadata(root().string(), info.string());
  }
  pelmor::test::TempHome home;
};

TEST_F(RecordingMetadata, ChecksInOrder) {
  const auto info = put(root() / "owner/set/meta/info.json", R"({"fps":30,"total_episodes":2})");
  auto ok = read(info);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["fps"], 30);

  // Three links with different outcomes: a link in place of the file itself is refused even though
  // its target is valid; a folder link that leads out of the root is refused as an escape; a
  // folder link that stays inside the root is accepted.
  fs::create_symlink(info, root() / "owner/set/meta/link.json");
  fs::create_directory_symlink(home.root() / "outside", root() / "owner/out");
  fs::create_directory_symlink(root() / "owner/set", root() / "alias");
  put(home.root() / "outside/info.json", "{}");
  put(home.root() / "lerobot-other/info.json", "{}");

  struct Case {
    fs::path info;
    std::string expected;  // "" = accepted; a prefix of the error otherwise
  };
  // The files are written while this table is built, so all of them exist before the first read.
  // The two quotes count towards the limit: 1048574 letters plus 2 make exactly 1048576 bytes and
  // pass, one letter more is refused. JSON that is not an object, such as an array or null, is
  // accepted.
  const std::vector<Case> cases = {
      {root() / "owner/set/meta/missing.json", "Failed to inspect dataset metadata: "},
      {root() / "owner/set/meta", "Dataset metadata must be a regular, non-symlink file"},
      {root() / "owner/set/meta/link.json", "Dataset metadata must be a regular, non-symlink file"},
      {root() / "owner/out/info.json", "Dataset metadata path escapes the approved LeRobot root"},
      {root() / "alias/meta/info.json", ""},
      {home.root() / "lerobot-other/info.json", "Dataset metadata path escapes the approved LeRobot root"},
      {put(root() / "empty.json", ""), "Completed dataset metadata is invalid JSON: "},
      {put(root() / "blank.json", " \n "), "Completed dataset metadata is invalid JSON: "},
      {put(root() / "trailing.json", "{}x"), "Completed dataset metadata is invalid JSON: "},
      {put(root() / "array.json", "[1,2]"), ""},
      {put(root() / "null.json", "null"), ""},
      {put(root() / "exact.json", "\"" + std::string(1024 * 1024 - 2, 'a') + "\""), ""},
      {put(root() / "big.json", "\"" + std::string(1024 * 1024 - 1, 'a') + "\""),
       "Dataset metadata exceeds the 1 MiB safety limit"},
  };
  for (const auto& c : cases) {
    auto got = read(c.info);
    if (c.expected.empty()) {
      // An empty expectation means success, so the error text is streamed only if the read was
      // refused.
      EXPECT_TRUE(got) << c.info << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.info;
      EXPECT_TRUE(got.error().starts_with(c.expected)) << c.info << ": " << got.error();
    }
  }
  // The root is checked first, even when the file is missing too.
  auto no_root = read_completed_dataset_metadata((home.root() / "nope").string(), (home.root() / "nope/x").string());
  ASSERT_FALSE(no_root);
  EXPECT_TRUE(no_root.error().starts_with("Failed to validate dataset root: ")) << no_root.error();
}

}  // namespace
}  // namespace pelmor::dataset_sync::test
