/*
 * Checks for, runs and undoes updates of the application checkout and the runtime module inside
 * it. An update reads both commits, writes them to the journal, then runs its git and setup steps
 * one after another, stopping at the first that fails. The outcome then goes through one function
 * that either drops the journal or puts the checkouts back first. The check moves nothing: it
 * compares the checkouts with the release listings and treats a journal still on disk as an update
 * not done. The commands share one runner, which reports their output into the kiosk record.
 */
#include "modules/setup/services/kiosk_update_service.hpp"

#include <future>

#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "modules/setup/services/command_runner.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/kiosk_update_journal.hpp"
#include "modules/setup/services/kiosk_update_progress.hpp"
#include "modules/setup/services/release_sources.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "platform/process.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;

namespace {

// Puts a checkout back on `commit` when it has moved away from it.
Result<void> restore_checkout(SetupState& state, EventSink& events, const fs::path& dir,
                              const std::optional<std::string>& commit, std::vector<std::string> command,
                              std::string_view label) {
  // With no known commit there is nothing to go back to, and that counts as success.
  if (!commit) return {};
  // A HEAD that cannot be read compares unequal to the commit, so the command still runs then.
  if (git_rev_parse_verify(dir, "HEAD") == commit) return {};
  command.push_back(*commit);
  return run_kiosk_update_step(state, events, std::move(command), dir, label);
}

// A failed run leaves the application checkout and the runtime module on the commits they were on.
// The journal goes once nothing is left to put back; it stays when a checkout could not be restored.
Result<void> restore_after_failure(KioskUpdateEnv& env, Result<void> outcome, const fs::path& root,
                                   const std::optional<std::string>& old_root,
                                   const std::optional<std::string>& old_module) {
  if (outcome) {
    remove_kiosk_update_journal();
    return outcome;
  }
  auto back = restore_kiosk_checkouts(env.state, env.events, root, old_root, old_module);
  // The caller gets both causes, the update's own and the restore's. Returning here skips the
  // removal below, so the journal is still there for the next start.
  if (!back) return std::unexpected(kiosk_restore_failure_text(outcome.error(), back.error()));
  remove_kiosk_update_journal();
  return outcome;
}

// Without a usable prefix the tag is left out. It only names the checkout; putting it back needs
// the commit alone.
std::optional<std::string> tag_at_head(const fs::path& dir, const Result<std::string>& prefix) {
  if (!prefix) return std::nullopt;
  return git_tags_at_head(dir, *prefix);
}

// What the update is about to change, on disk before anything moves: each checkout's commit and tag
// and where it is going.
Result<KioskUpdateJournal> record_update_start(const KioskUpdateEnv& env, std::string_view action, const fs::path& root,
                                               const std::optional<std::string>& old_root,
                                               const std::optional<std::string>& old_module) {
  KioskUpdateJournal j;
  j.action = std::string(action);
  j.project_root = root.string();
  // A repair leaves this part empty, which is how readers of the journal know that the application
  // checkout was not to be touched.
  if (action == "app") {
    j.app = JournalCheckout{old_root, tag_at_head(root, env.sources.app_prefix), env.sources.update_ref.value_or("")};
  }
  const auto& prefix = env.sources.runtime_prefix;
  // The newest release is not known yet, so the target is a description until
  // checkout_latest_kiosk_runtime_tag writes the tag's name over it.
  j.runtime = JournalCheckout{old_module, tag_at_head(kiosk_runtime_module_dir(root), prefix),
                              fmt::format("the newest {} release", prefix.value_or(""))};
  // A journal that cannot be written ends the update here, while both checkouts still stand where
  // they were.
  PELMOR_TRY_VOID(write_kiosk_update_journal(j));
  return j;
}

}  // namespace

fs::path kiosk_runtime_module_dir(const fs::path& root) { return root / "modules" / "lerobot-pelmor"; }

Result<void> restore_kiosk_checkouts(SetupState& state, EventSink& events, const fs::path& root,
                                     const std::optional<std::string>& old_root,
                                     const std::optional<std::string>& old_module) {
  // The runtime module needs its own command, since a hard reset of the outer checkout does not by
  // default move a submodule's working tree. An error here returns before the module is tried.
  PELMOR_TRY_VOID(
      restore_checkout(state, events, root, old_root, {"git", "reset", "--hard"}, "git reset to previous commit"));
  return restore_checkout(state, events, kiosk_runtime_module_dir(root), old_module,
                          {"git", "checkout", "--detach", "--force"}, "git checkout previous lerobot-pelmor commit");
}

std::string kiosk_restore_failure_text(std::string_view outcome, std::string_view cause) {
  return fmt::format("{}\nThe previous checkout could not be restored: {}", outcome, cause);
}

Result<void> run_kiosk_update_step(SetupState& state, EventSink& events, std::vector<std::string> command,
                                   const fs::path& cwd, std::string_view label) {
  SpawnOptions o;
  auto limit = std::chrono::milliseconds(TOOL_TIME_LIMIT);
  // Git commands get their options from git_query_options, which takes the arguments without the
  // leading "git", and the longer network limit of GIT_STEP_LIMIT. Other programs run under
  // TOOL_TIME_LIMIT.
  if (!command.empty() && command.front() == "git") {
    o = git_query_options(cwd, std::vector<std::string>(command.begin() + 1, command.end()));
    limit = GIT_STEP_LIMIT;
  } else if (!command.empty()) {
    o.program = command.front();
    o.args.assign(command.begin() + 1, command.end());
    o.cwd = cwd;
  }
  return run_reported_command(
      state.tools, std::move(o), label,
      [&state, &events](std::string line) { emit_kiosk_update_log(state.kiosk, events, std::move(line)); },
      "Failed to start", limit);
}

// Decides by history first and by version second. With 1.1.0 listed, a checkout that contains its
// commit is current even without a tag of its own; failing that, a checkout tagged 1.2.0 is
// current and one tagged 1.0.0 is not.
bool is_release_current(const fs::path& dir, const std::optional<std::string>& current,
                        const std::optional<ReleaseTag>& listed, std::string_view prefix) {
  // With no release listed there is nothing to move to.
  if (!listed) return true;
  // Only a definite Yes settles it. Any other answer, as when the release's commit has not been
  // fetched yet, falls through to the version comparison.
  if (listed->commit && git_is_ancestor_of_head(dir, *listed->commit) == Ancestry::Yes) return true;
  if (!current) return false;
  auto have = parse_prefixed_version(*current, prefix);
  auto want = parse_prefixed_version(listed->name, prefix);
  // A tag that does not parse under the prefix, on either side, counts as not current.
  return have && want && *have >= *want;
}

// Joins causes in the order they come: "a" and then "b" give "a | b". Collected text that is empty
// gets no separator.
void append_error_text(std::optional<std::string>& collected, std::string_view text) {
  if (!collected) {
    collected = std::string(text);
    return;
  }
  if (!collected->empty()) *collected += " | ";
  *collected += text;
}

Result<KioskUpdateCheckResult> check_kiosk_updates(const directory::BaseDir& base, SetupState& state,
                                                   http::HttpClient& http, const KioskSources& sources, TagAsk ask) {
  auto root = directory::get_project_root(base);
  PELMOR_TRY_VOID(root);
  KioskUpdateCheckResult r;
  // Each part's causes apart: a part whose listing answered is shown as found whatever stopped the other.
  std::optional<std::string> app_error, runtime_error;
  const auto& app_prefix = sources.app_prefix;
  const auto& runtime_prefix = sources.runtime_prefix;

  // The two tag listings are asked side by side: a server that hangs holds the check for one
  // request's time, not two.
  auto app_listing = std::async(std::launch::async, [&]() -> std::optional<TagAnswer> {
    // An empty optional means the listing was not asked at all, which is kept apart from an answer
    // that holds an error.
    if (!app_prefix) return std::nullopt;
    return cached_release_tags(state.kiosk_app_tags, http, sources.app_tags, *app_prefix,
                               std::chrono::steady_clock::now(), ask);
  });
  // Both tasks capture locals by reference. That holds on every way out, because the destructor of
  // a future from std::async waits for its task.
  auto runtime_listing = std::async(std::launch::async, [&]() -> std::optional<TagAnswer> {
    if (!runtime_prefix) return std::nullopt;
    return cached_release_tags(state.kiosk_runtime_tags, http, sources.runtime_tags, *runtime_prefix,
                               std::chrono::steady_clock::now(), ask);
  });

  // The application checkout.
  if (app_prefix) r.app_current = git_tags_at_head(*root, *app_prefix);
  r.app_current_commit = git_rev_parse_verify(*root, "HEAD");
  std::optional<ReleaseTag> app_release;
  // Collected only now, so the git queries above run while the listing is still being asked.
  const auto app_answer = app_listing.get();
  if (!app_prefix) {
    append_error_text(app_error, app_prefix.error());
  } else if (const auto& a = *app_answer; !a) {
    // The answer can be dereferenced here because the task leaves it empty only when the prefix is
    // an error, the case handled just above.
    append_error_text(app_error, a.error());
  } else {
    app_release = *a;
  }
  if (app_release) r.app_remote = app_release->name;
  const auto& ref = sources.update_ref;
  if (!ref) append_error_text(app_error, ref.error());
  // The release's own commit comes first. Without one, the commit that the update reference
  // resolves to in the checkout stands in.
  if (app_release && app_release->commit)
    r.app_remote_commit = app_release->commit;
  else if (ref)
    r.app_remote_commit = git_rev_parse_verify(*root, *ref);
  if (app_release) {
    r.app_update_available = !is_release_current(*root, r.app_current, app_release, *app_prefix);
  } else {
    // With no release to compare, the two commits decide, and an update is offered only when both
    // are known and differ.
    r.app_update_available =
        r.app_current_commit && r.app_remote_commit && *r.app_current_commit != *r.app_remote_commit;
  }

  // The runtime module.
  const fs::path module = kiosk_runtime_module_dir(*root);
  if (runtime_prefix) r.lerobot_current = git_tags_at_head(module, *runtime_prefix);
  r.lerobot_current_commit = git_rev_parse_verify(module, "HEAD");
  std::optional<ReleaseTag> runtime_release;
  const auto runtime_answer = runtime_listing.get();
  if (!runtime_prefix) {
    append_error_text(runtime_error, runtime_prefix.error());
  } else if (const auto& t = *runtime_answer; !t) {
    append_error_text(runtime_error, t.error());
  } else {
    runtime_release = *t;
  }
  // The module has no update reference to fall back on, so without a listed release these fields
  // keep their initial values.
  if (runtime_release) {
    r.lerobot_remote = runtime_release->name;
    r.lerobot_remote_commit = runtime_release->commit;
    r.lerobot_update_available = !is_release_current(module, r.lerobot_current, runtime_release, *runtime_prefix);
  }

  // An update still on record (running, or cut short and not yet put back) leaves what it touches
  // not up to date, whatever tags the checkouts stand on now.
  if (auto journal = read_kiosk_update_journal()) {
    // A journal that cannot be read does not say what was being changed, so both parts are marked.
    // A repair's journal has no application part and marks only the runtime module.
    if (!*journal || (*journal)->app) r.app_update_available = true;
    if (!*journal || (*journal)->runtime) r.lerobot_update_available = true;
  }

  r.update_available = r.app_update_available || r.lerobot_update_available;
  // Copied, not moved, since the application's causes are also reported on their own below.
  r.error = app_error;
  if (runtime_error) append_error_text(r.error, *runtime_error);
  r.app_error = std::move(app_error);
  r.lerobot_error = std::move(runtime_error);
  return r;
}

Result<ReleaseTag> checkout_latest_kiosk_runtime_tag(KioskUpdateEnv& env, const fs::path& project_root,
                                                     const ProgressSink& sink) {
  PELMOR_TRY_VOID(env.sources.runtime_prefix);
  const std::string& prefix = *env.sources.runtime_prefix;
  auto newest = PELMOR_TRY(fetch_release_tags(env.http, env.sources.runtime_tags, prefix));
  // The listing answered here but held no tag that fits the prefix. A failed request has already
  // returned its own error above.
  if (!newest) return std::unexpected(fmt::format("No valid {} semantic-version tag was found", prefix));
  ReleaseTag tag = std::move(*newest);
  const fs::path module = kiosk_runtime_module_dir(project_root);

  emit_kiosk_update_step(sink, "tag", "started",
                         fmt::format("Selecting newest lerobot-pelmor runtime release {}", tag.name));
  // Set only within a running update; without a journal the step works the same and just skips the
  // renaming.
  if (env.journal && env.journal->runtime) {
    // Only a better name for the target: the journal on disk already holds what to put back.
    env.journal->runtime->target = tag.name;
    (void)write_kiosk_update_journal(*env.journal);
  }
  // Brings the release's tag and commit into the module first; the ancestry test and the checkout
  // below both look them up locally.
  PELMOR_TRY_VOID(run_kiosk_update_step(env.state, env.events, {"git", "fetch", "--tags", "--prune"}, module,
                                        "git fetch lerobot-pelmor tags"));
  std::string message;
  // A module that already contains the release stays where it is, so newer commits are not moved
  // back to the tag. Unlike the check, this compares no versions: any answer but Yes leads to the
  // checkout.
  if (tag.commit && git_is_ancestor_of_head(module, *tag.commit) == Ancestry::Yes) {
    message = fmt::format("lerobot-pelmor runtime already contains release {} and newer changes", tag.name);
  } else {
    // Checking out a tag leaves HEAD detached, and --force throws away local changes to tracked
    // files that would otherwise stop the switch.
    PELMOR_TRY_VOID(run_kiosk_update_step(env.state, env.events, {"git", "checkout", "--detach", "--force", tag.name},
                                          module, "git checkout latest lerobot-pelmor tag"));
    message = fmt::format("lerobot-pelmor runtime is now on {}", tag.name);
  }
  emit_kiosk_update_step(sink, "tag", "success", std::move(message));
  // Stored only once the module is settled on the release, so that a later cached check can
  // compare against the tag just installed.
  store_release_tag(env.state.kiosk_runtime_tags, tag);
  return tag;
}

Result<void> run_kiosk_setup_script(KioskUpdateEnv& env, const fs::path& project_root) {
  // With -n, sudo fails at once instead of asking for a password nobody could type. The script's
  // path is relative, so the command must run in the project root. Submodules are skipped because
  // the steps before have already placed them.
  return run_kiosk_update_step(env.state, env.events,
                               {"sudo", "-n", "python3", "setup/kiosk/setup.py", "--skip-system", "--no-clean",
                                "--use-https", "--skip-submodules"},
                               project_root, "kiosk setup");
}

Result<void> run_kiosk_app_update(KioskUpdateEnv& env) {
  const fs::path root = PELMOR_TRY(directory::get_project_root(env.base));
  // Tested before the journal is written, so a bad reference ends the update with nothing to put
  // back.
  PELMOR_TRY_VOID(env.sources.update_ref);
  const std::string& ref = *env.sources.update_ref;
  const ProgressSink sink = kiosk_progress_sink(env.state.kiosk, env.events);
  // Both commits must be read before the first step, as they are what a failure returns to. One
  // that cannot be read stays empty, and the restore then leaves that checkout alone.
  const auto old_root = git_rev_parse_verify(root, "HEAD");
  const auto old_module = git_rev_parse_verify(kiosk_runtime_module_dir(root), "HEAD");
  env.journal = PELMOR_TRY(record_update_start(env, "app", root, old_root, old_module));

  // The steps sit in a lambda so that a failing PELMOR_TRY_VOID returns from it and not from the
  // whole function. Every error thus reaches restore_after_failure below.
  auto steps = [&]() -> Result<void> {
    emit_kiosk_update_step(sink, "fetch", "started", "Fetching latest kiosk code");
    PELMOR_TRY_VOID(run_kiosk_update_step(env.state, env.events, {"git", "fetch", "--prune"}, root, "git fetch"));
    emit_kiosk_update_step(sink, "fetch", "success");
    emit_kiosk_update_step(sink, "reset", "started", fmt::format("Resetting to {}", ref));
    PELMOR_TRY_VOID(run_kiosk_update_step(env.state, env.events, {"git", "reset", "--hard", ref}, root, "git reset"));
    emit_kiosk_update_step(sink, "reset", "success");
    emit_kiosk_update_step(sink, "submodules", "started", "Updating submodules");
    // Copies the submodule addresses from the .gitmodules file that the reset brought in, so it
    // has to come after the reset and before the update that fetches from them.
    PELMOR_TRY_VOID(run_kiosk_update_step(env.state, env.events, {"git", "submodule", "sync", "--recursive"}, root,
                                          "git submodule sync"));
    PELMOR_TRY_VOID(run_kiosk_update_step(
        env.state, env.events, {"git", "submodule", "update", "--init", "--recursive"}, root, "git submodule update"));
    emit_kiosk_update_step(sink, "submodules", "success");
    // Must follow the submodule update, which puts the module on the commit the application
    // checkout records and would undo a release chosen earlier.
    PELMOR_TRY_VOID(checkout_latest_kiosk_runtime_tag(env, root, sink));
    emit_kiosk_update_step(sink, "setup", "started", "Running kiosk setup (this can take 30-40 minutes)");
    PELMOR_TRY_VOID(run_kiosk_setup_script(env, root));
    emit_kiosk_update_step(sink, "setup", "success");
    emit_kiosk_update_step(sink, "complete", "success", "Kiosk update complete");
    return {};
  };
  return restore_after_failure(env, steps(), root, old_root, old_module);
}

Result<void> run_kiosk_modules_repair(KioskUpdateEnv& env) {
  const fs::path root = PELMOR_TRY(directory::get_project_root(env.base));
  const ProgressSink sink = kiosk_progress_sink(env.state.kiosk, env.events);
  const auto old_module = git_rev_parse_verify(kiosk_runtime_module_dir(root), "HEAD");
  // No application commit is passed here or to the restore below, so a failed repair puts back
  // only the runtime module.
  env.journal = PELMOR_TRY(record_update_start(env, "modules", root, std::nullopt, old_module));

  auto steps = [&]() -> Result<void> {
    emit_kiosk_update_step(sink, "submodules", "started", "Updating lerobot-pelmor submodule");
    PELMOR_TRY_VOID(run_kiosk_update_step(env.state, env.events, {"git", "submodule", "sync", "--recursive"}, root,
                                          "git submodule sync"));
    // The path limits the update to the runtime module, and --checkout overrides any other update
    // mode configured for it.
    PELMOR_TRY_VOID(run_kiosk_update_step(
        env.state, env.events,
        {"git", "submodule", "update", "--init", "--recursive", "--checkout", "modules/lerobot-pelmor"}, root,
        "git submodule update"));
    emit_kiosk_update_step(sink, "submodules", "success", "lerobot-pelmor submodule initialized");
    PELMOR_TRY_VOID(checkout_latest_kiosk_runtime_tag(env, root, sink));
    emit_kiosk_update_step(sink, "deps", "started", "Refreshing editable Tandrell robot dependencies");
    PELMOR_TRY_VOID(run_kiosk_update_step(
        env.state, env.events, {"sudo", "-n", "python3", "setup/kiosk/setup.py", "--python-only", "--use-https"}, root,
        "kiosk Python setup"));
    emit_kiosk_update_step(sink, "deps", "success", "Tandrell robot dependencies refreshed");
    emit_kiosk_update_step(sink, "complete", "success", "Repair complete");
    return {};
  };
  return restore_after_failure(env, steps(), root, std::nullopt, old_module);
}

// Any action other than "app" runs the repair. The environment is a copy, but its references and
// the action's text must stay valid until the job ends.
void run_kiosk_update_action(KioskUpdateEnv env, std::string_view action) {
  Result<void> outcome;
  try {
    outcome = action == "app" ? run_kiosk_app_update(env) : run_kiosk_modules_repair(env);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failed outcome, so the lines below still run. One thrown
    // out of the steps passes restore_after_failure by, which leaves the journal on disk for the
    // next start.
    outcome = std::unexpected(fmt::format("Kiosk update failed: {}", e.what()));
  } catch (...) {
    outcome = std::unexpected(std::string("Kiosk update failed"));
  }
  // Cleared first, so whoever sees the record finished no longer finds the gate marked as running.
  if (env.gate) env.gate->running = false;
  env.state.kiosk.finish(outcome);
}

}  // namespace pelmor::setup
