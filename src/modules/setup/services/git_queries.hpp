#pragma once
// Every git the setup runs (queries, the development reinstall's steps, the kiosk update's steps)
// starts from the same options: the repository in its working folder and no other. Blocking; setup
// and kiosk update worker threads only.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace pelmor::setup {

// git run in `dir` alone: the inherited environment without the variables that choose a repository
// (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_COMMON_DIR and the like), no search above `dir` for a
// repository, never a prompt. Output and stdin are left to the caller.
SpawnOptions git_query_options(const std::filesystem::path& dir, std::vector<std::string> args);

inline constexpr std::chrono::seconds GIT_QUERY_LIMIT{60};
// Its standard output (lossy UTF-8) when git exits 0 within GIT_QUERY_LIMIT, else nullopt.
std::optional<std::string> run_git_query(const std::filesystem::path& dir, std::vector<std::string> args);

enum class Ancestry { Yes, No, Unknown };
// `git merge-base --is-ancestor <commit> HEAD`; a missing folder, or a commit that is not 4..64 hex
// digits (listings are outside input), is Unknown without running git.
Ancestry git_is_ancestor_of_head(const std::filesystem::path& dir, std::string_view commit);
// The commit a reference names (git rev-parse --verify), or nullopt.
std::optional<std::string> git_rev_parse_verify(const std::filesystem::path& dir, std::string_view ref);
// The newest release tag with `prefix` at the checked-out commit of `dir`; nullopt when the folder is
// missing, git fails or no such tag points at HEAD.
std::optional<std::string> git_tags_at_head(const std::filesystem::path& dir, std::string_view prefix);

// The runtime checkout's HEAD and its newest "pelmor/" tag; nullopt unless `runtime_dir` is the top
// of a checkout of its own.
std::optional<std::string> git_head_commit(const std::filesystem::path& runtime_dir);
std::optional<std::string> git_head_release_tag(const std::filesystem::path& runtime_dir);

}  // namespace pelmor::setup
