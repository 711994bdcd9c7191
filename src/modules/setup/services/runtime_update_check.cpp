/*
 * Compares the release of the runtime in place with the newest published one and puts the answer
 * into words for the page. It gathers the local commit and tag first, then the tag list and the
 * manifest, and last picks one verdict from a chain of cases. Failed lookups are not returned as
 * errors: they leave fields empty and end in an Unknown state with a message.
 */
#include "modules/setup/services/runtime_update_check.hpp"

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "modules/setup/services/setup_paths.hpp"

namespace pelmor::setup {

RuntimeUpdateStatus check_runtime_update(SetupEnv& env, const ReleaseSources& sources) {
  RuntimeUpdateStatus s;
  auto paths = setup_paths(env.app);
  bool custom = false;
  if (paths) {
    // A commit from git means a checkout, where a HEAD without a release tag makes it a custom
    // build. Otherwise the tag and commit come from the markers in the setup folder.
    auto head = git_head_commit(paths->runtime_dir);
    auto head_tag = git_head_release_tag(paths->runtime_dir);
    if (head) {
      s.currentCommit = head;
      s.currentTag = head_tag;
      custom = !head_tag;
    } else {
      s.currentTag = marker_release_tag(paths->setup_dir);
      if (auto m = read_commit_marker(paths->setup_dir)) s.currentCommit = normalize_commit_sha(m->commit);
    }
  }
  // What Install takes with no runtime here: the page names this release, not the newest listed one.
  s.installTag = release_tag_from_zip_url(sources.archive_address());
  auto latest = cached_latest_runtime_tag(env.state.runtime_tags, *env.http, sources);
  if (latest) s.latestTag = latest->name;
  std::optional<RuntimeReleaseMetadata> manifest;
  std::optional<std::string> manifest_error;
  if (auto m = fetch_runtime_release_metadata(*env.http, sources); !m) {
    log_diagnostic("[setup] Failed to read updater manifest release metadata: {}", m.error());
    manifest_error = m.error();
  } else if (*m) {
    manifest = **m;
  }
  // The manifest's commit fills in only when the tag list gave none.
  if (latest && latest->commit)
    s.latestCommit = latest->commit;
  else if (manifest && manifest->commit)
    s.latestCommit = manifest->commit;

  // Derives `upToDate` from the state, so the two can't disagree.
  auto verdict = [&](RuntimeUpdateState st, std::string msg) {
    s.state = st;
    s.upToDate = st == RuntimeUpdateState::UpToDate;
    s.message = std::move(msg);
  };
  // The order picks the cause shown: a failed fetch also leaves `manifest` empty, so it has to be
  // tested before the missing tag.
  if (custom) {
    verdict(RuntimeUpdateState::CustomBuild, "This runtime is on an untagged local checkout.");
  } else if (manifest_error) {
    // The manifest never arrived (or did not read): its fetch's own error is the cause.
    verdict(RuntimeUpdateState::Unknown, fmt::format("Release metadata could not be read: {}", *manifest_error));
  } else if (!manifest || !manifest->tag) {
    verdict(RuntimeUpdateState::Unknown,
            "Release metadata is incomplete because latest.json is missing modules.lerobot-pelmor.tag.");
  } else if (!s.latestTag) {
    verdict(RuntimeUpdateState::Unknown, "Unable to resolve the latest released lerobot-pelmor runtime tag.");
  } else if (!s.currentTag) {
    verdict(RuntimeUpdateState::Unknown, "Installed lerobot-pelmor runtime release metadata could not be determined.");
  } else {
    auto cur = parse_semver(*s.currentTag), lat = parse_semver(*s.latestTag);
    if (!cur || !lat) {
      verdict(RuntimeUpdateState::Unknown, "lerobot-pelmor runtime release tags could not be compared.");
    } else if (*cur >= *lat) {
      verdict(RuntimeUpdateState::UpToDate, "Your lerobot-pelmor runtime is on the latest released tag.");
    } else {
      verdict(RuntimeUpdateState::UpdateAvailable,
              fmt::format("A newer lerobot-pelmor runtime release tag is available: {}.", *s.latestTag));
    }
  }
  return s;
}

}  // namespace pelmor::setup
