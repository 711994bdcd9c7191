/*
 * Asks git about a checkout and prepares the options for such runs. Every query starts from
 * git_query_options, which ties git to one folder, and most go through run_git_query, which folds
 * each failure into nullopt. The ancestor check runs git directly because its answer is the exit
 * code. The two runtime HEAD functions first require the folder to be the top of its own checkout,
 * so that an enclosing repository's commit is not taken for the runtime's.
 */
#include "modules/setup/services/git_queries.hpp"

#include "base/text.hpp"
#include "modules/setup/services/release_tags.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;

namespace {

// What an outer git (a hook, `git rebase --exec`, a submodule run) leaves in the environment to
// point its children at a repository: any of them would turn a step meant for `dir` onto that one.
constexpr const char* REPOSITORY_VARIABLES[] = {"GIT_DIR",
                                                "GIT_WORK_TREE",
                                                "GIT_IMPLICIT_WORK_TREE",
                                                "GIT_COMMON_DIR",
                                                "GIT_INDEX_FILE",
                                                "GIT_OBJECT_DIRECTORY",
                                                "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                "GIT_NAMESPACE",
                                                "GIT_PREFIX",
                                                "GIT_SHALLOW_FILE",
                                                "GIT_GRAFT_FILE",
                                                "GIT_INTERNAL_SUPER_PREFIX"};

bool folder_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::status(dir, ec));
}

bool is_checkout_top(const fs::path& dir) {
  if (!folder_exists(dir)) return false;
  auto top = run_git_query(dir, {"rev-parse", "--show-toplevel"});
  if (!top) return false;
  std::error_code ec;
  // Both paths are resolved before comparing, so a symlinked spelling of the same folder still
  // matches. If git names "/srv/app" as the top for "/srv/app/runtime", the answer is false.
  auto a = fs::weakly_canonical(fs::path(trim_unicode(*top)), ec);
  auto b = fs::weakly_canonical(dir, ec);
  return a == b;
}

}  // namespace

SpawnOptions git_query_options(const fs::path& dir, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = "git";
  o.args = std::move(args);
  o.cwd = dir;
  // Starts from the full environment, so PATH and HOME stay as git needs them; erasing a variable
  // that is not set does nothing.
  Environment env = current_environment();
  for (const char* k : REPOSITORY_VARIABLES) env.erase(k);
  env["GIT_TERMINAL_PROMPT"] = "0";
  // For "/srv/app/runtime" the ceiling is "/srv/app": git looks in the folder itself but does not
  // climb, so a folder without a repository fails instead of answering for the outer one.
  env["GIT_CEILING_DIRECTORIES"] = dir.parent_path().string();
  o.env = std::move(env);
  // Nothing git starts (a credential helper, an ssh) outlives it or the program.
  o.guard_tree = true;
  return o;
}

std::optional<std::string> run_git_query(const fs::path& dir, std::vector<std::string> args) {
  auto r = run_command(git_query_options(dir, std::move(args)), GIT_QUERY_LIMIT);
  if (!r || !r->status.success()) return std::nullopt;
  // The text keeps git's closing newline; callers trim it or split it into lines.
  return lossy_utf8(r->stdout_bytes);
}

Ancestry git_is_ancestor_of_head(const fs::path& dir, std::string_view commit) {
  if (!folder_exists(dir) || !is_hex_commit_argument(commit)) return Ancestry::Unknown;
  auto r = run_command(git_query_options(dir, {"merge-base", "--is-ancestor", std::string(commit), "HEAD"}),
                       GIT_QUERY_LIMIT);
  if (!r || !r->status.code) return Ancestry::Unknown;
  // Git answers with 0 for an ancestor and 1 for none. Other codes, such as 128 for a commit it
  // does not have, are errors and must not pass for a No.
  if (*r->status.code == 0) return Ancestry::Yes;
  if (*r->status.code == 1) return Ancestry::No;
  return Ancestry::Unknown;
}

std::optional<std::string> git_rev_parse_verify(const fs::path& dir, std::string_view ref) {
  if (!folder_exists(dir)) return std::nullopt;
  std::string r = trim_unicode(ref);
  // Git would read a leading dash as an option. Trimming comes first, so " -x" is refused too.
  if (r.empty() || r.starts_with("-")) return std::nullopt;
  auto out = run_git_query(dir, {"rev-parse", "--verify", r});
  if (!out) return std::nullopt;
  std::string commit = trim_unicode(*out);
  if (commit.empty()) return std::nullopt;
  return commit;
}

std::optional<std::string> git_tags_at_head(const fs::path& dir, std::string_view prefix) {
  if (!folder_exists(dir)) return std::nullopt;
  auto out = run_git_query(dir, {"tag", "--points-at", "HEAD"});
  if (!out) return std::nullopt;
  // Several tags can point at one commit, so the choice among those with the prefix is left to the
  // release ordering.
  auto best = newest_prefixed_tag(collect_nonempty_lines(*out), prefix);
  if (!best) return std::nullopt;
  return best->name;
}

std::optional<std::string> git_head_commit(const fs::path& runtime_dir) {
  if (!is_checkout_top(runtime_dir)) return std::nullopt;
  auto out = run_git_query(runtime_dir, {"rev-parse", "HEAD"});
  if (!out) return std::nullopt;
  return normalize_commit_sha(*out);
}

std::optional<std::string> git_head_release_tag(const fs::path& runtime_dir) {
  // git_tags_at_head only asks that the path exists, so the check for a checkout of its own has to
  // happen here.
  if (!is_checkout_top(runtime_dir)) return std::nullopt;
  return git_tags_at_head(runtime_dir, RELEASE_TAG_PREFIX);
}

}  // namespace pelmor::setup
