// Every git of the setup acts on the repository in its own folder: not on the one an outer git left
// in the environment (GIT_DIR and its kin, as a hook or `git rebase --exec` leaves them), and not on a
// repository above a folder that is none.
#include <gtest/gtest.h>

#include "command/event_sink.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/kiosk_update_service.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace pelmor::test {
namespace {

namespace fs = std::filesystem;
using namespace pelmor::setup;

// Members are destroyed in reverse order, so the guard goes before the home that holds the config
// file its variable points to.
class GitIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(config(),
               "[user]\n\tname = Setup Test\n\temail = setup@test.invalid\n[init]\n\tdefaultBranch = main\n"
               "[advice]\n\tdetachedHead = false\n");
    // Set in the test process itself, because the queries and steps under test are given no
    // environment by the tests.
    guard.set("GIT_CONFIG_GLOBAL", config().string());
    guard.set("GIT_CONFIG_NOSYSTEM", "1");
  }

  fs::path config() const { return home.root() / "gitconfig"; }

  // git with none of the variables under test: what the repositories really hold.
  std::string git(const fs::path& dir, std::vector<std::string> args) const {
    SpawnOptions o;
    o.program = "git";
    o.args = std::move(args);
    o.cwd = dir;
    const char* path = std::getenv("PATH");
    // A complete environment, not additions to the current one. While a case has GIT_DIR pointing
    // at the other repository, a check of `own` would otherwise read the wrong one.
    o.env = Environment{{"PATH", path ? path : "/usr/bin:/bin"},
                        {"HOME", home.home().string()},
                        {"GIT_CONFIG_GLOBAL", config().string()},
                        {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto r = run_command(o, std::chrono::seconds(60));
    // Throwing ends the test at the failed command, so its empty output is never compared as a
    // result. The text is git's stderr if it ran, or the runner's error if it did not.
    if (!r || !r->status.success()) throw std::runtime_error("git failed: " + (r ? r->stderr_bytes : r.error()));
    // Only trailing newlines go, so a hash compares equal while a list of tags keeps its inner
    // line breaks.
    std::string out = r->stdout_bytes;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A repository whose commits say `name` 1, 2, ... and carry the given tags.
  std::vector<std::string> repo(const fs::path& dir, const std::string& name, const std::vector<std::string>& tags) {
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    std::vector<std::string> commits;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      // The number changes the file each round; with the same content git would have nothing to
      // commit and fail.
      write_file(dir / "RELEASE", name + " " + std::to_string(i + 1) + "\n");
      git(dir, {"add", "-A"});
      git(dir, {"commit", "-q", "-m", name});
      git(dir, {"tag", tags[i]});
      // Entry i is the commit that tags[i] names, so the last entry is HEAD.
      commits.push_back(git(dir, {"rev-parse", "HEAD"}));
    }
    return commits;
  }

  TempHome home;
  EnvGuard guard;
  NullEventSink events;
  SetupState state;
};

TEST_F(GitIsolation, StepsAndQueriesActOnTheirOwnRepositoryOnly) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> inherited;  // value relative to the other repository
  };
  const std::vector<Case> cases = {
      {"GIT_DIR", {{"GIT_DIR", ".git"}}},
      {"GIT_DIR and GIT_WORK_TREE", {{"GIT_DIR", ".git"}, {"GIT_WORK_TREE", ""}}},
      {"GIT_WORK_TREE and GIT_INDEX_FILE", {{"GIT_WORK_TREE", ""}, {"GIT_INDEX_FILE", ".git/index"}}},
      {"GIT_COMMON_DIR", {{"GIT_COMMON_DIR", ".git"}}},
      {"GIT_OBJECT_DIRECTORY", {{"GIT_OBJECT_DIRECTORY", ".git/objects"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh repositories, since the steps below create tags and a second `git tag`
    // of the same name would fail.
    const fs::path base = home.root() / std::to_string(n++);
    const fs::path own = base / "own";
    const fs::path other = base / "other";
    const auto mine = repo(own, "own", {"pelmor/0.1.0", "pelmor/0.2.0"});
    const auto theirs = repo(other, "other", {"pelmor/5.0.0"});
    EnvGuard outer;
    // An empty value stands for the other repository's root, as GIT_WORK_TREE needs; ".git/index"
    // becomes other/.git/index.
    for (const auto& [k, v] : c.inherited) outer.set(k, (v.empty() ? other : other / v).string());

    EXPECT_EQ(git_tags_at_head(own, "pelmor/"), "pelmor/0.2.0");
    EXPECT_EQ(git_head_release_tag(own), "pelmor/0.2.0");
    EXPECT_EQ(git_head_commit(own), mine[1]);
    EXPECT_EQ(git_rev_parse_verify(own, "HEAD"), mine[1]);
    EXPECT_EQ(git_is_ancestor_of_head(own, mine[0]), Ancestry::Yes);
    // The hash exists only in the other repository, so No and Unknown both pass. With a leaked
    // GIT_DIR, HEAD would be this very commit, which counts as its own ancestor, giving Yes.
    EXPECT_NE(git_is_ancestor_of_head(own, theirs[0]), Ancestry::Yes);

    // The development reinstall's checkout and a tag, through both runners.
    auto checkout = run_git_step(state, {"checkout", "--detach", "--force", "pelmor/0.1.0"}, own, "git checkout");
    EXPECT_TRUE(checkout) << checkout.error();
    // Runs after the checkout, so the tag lands on the first commit, not on the second where HEAD
    // began.
    auto tagged = run_git_step(state, {"tag", "pelmor/9.0.0"}, own, "git tag");
    EXPECT_TRUE(tagged) << tagged.error();
    auto kiosk = run_kiosk_update_step(state, events, {"git", "tag", "kiosk/9.0.0"}, own, "git tag");
    EXPECT_TRUE(kiosk) << kiosk.error();

    EXPECT_EQ(git(own, {"rev-parse", "HEAD"}), mine[0]);
    EXPECT_EQ(read_file(own / "RELEASE"), "own 1\n");
    // All three tags sit on mine[0], listed in name order.
    EXPECT_EQ(git(own, {"tag", "--points-at", "HEAD"}), "kiosk/9.0.0\npelmor/0.1.0\npelmor/9.0.0");
    EXPECT_EQ(git(other, {"rev-parse", "HEAD"}), theirs[0]);
    EXPECT_EQ(read_file(other / "RELEASE"), "other 1\n");
    EXPECT_EQ(git(other, {"tag"}), "pelmor/5.0.0");
    // Empty output means the other index and work tree still match its HEAD, which unchanged
    // commits and tags alone would not show.
    EXPECT_EQ(git(other, {"status", "--porcelain"}), "");
  }
}

TEST_F(GitIsolation, AFolderThatIsNoRepositoryDoesNotReachTheOneAboveIt) {
  const fs::path own = home.root() / "own";
  const auto mine = repo(own, "own", {"pelmor/0.1.0"});
  // Lies inside the work tree of `own`, where git's usual upward search for a repository would
  // find it.
  const fs::path plain = own / "modules" / "lerobot-pelmor";
  fs::create_directories(plain);

  EXPECT_EQ(git_tags_at_head(plain, "pelmor/"), std::nullopt);
  EXPECT_EQ(git_head_commit(plain), std::nullopt);
  EXPECT_EQ(git_rev_parse_verify(plain, "HEAD"), std::nullopt);
  // Unknown, not No: reaching `own` would give Yes, as mine[0] is its HEAD.
  EXPECT_EQ(git_is_ancestor_of_head(plain, mine[0]), Ancestry::Unknown);
  EXPECT_FALSE(run_git_step(state, {"tag", "pelmor/9.0.0"}, plain, "git tag"));
  EXPECT_FALSE(run_kiosk_update_step(state, events, {"git", "tag", "kiosk/9.0.0"}, plain, "git tag"));
  // Shows that the two refused steps left no tag behind in the enclosing repository.
  EXPECT_EQ(git(own, {"tag"}), "pelmor/0.1.0");
}

}  // namespace
}  // namespace pelmor::test
