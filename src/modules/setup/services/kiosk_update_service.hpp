#pragma once
// The kiosk's own update on the robot: the update check of the application checkout (the project
// root) and its runtime module, the application update through git and the kiosk setup script, the
// runtime-module repair, the runtime release-tag step, and the runner of their commands.
// Everything here blocks (git, sudo, the listings) and runs on a worker thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/directory.hpp"
#include "base/result.hpp"
#include "modules/setup/models/kiosk_update_records.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/kiosk_update_journal.hpp"
#include "modules/setup/services/progress.hpp"
#include "modules/setup/services/setup_settings.hpp"
#include "modules/setup/services/setup_state.hpp"
#include "modules/setup/services/tag_listing.hpp"
#include "services/hand_offs/kiosk_states.hpp"
#include "services/http/http_client.hpp"

namespace pelmor {
class EventSink;
}

namespace pelmor::setup {

// What the kiosk update reaches: the front end's events, the HTTP client of the listings and the
// setup state (its record, tag caches and tool runs).
struct KioskUpdateEnv {
  EventSink& events;
  http::HttpClient& http;
  SetupState& state;
  // Where the project root is looked for first.
  const directory::BaseDir& base;
  // The listings, tag prefixes and update reference, read at the command's entry.
  KioskSources sources;
  // Opened (running cleared) as the update ends, before its end is recorded; none in some tests.
  std::shared_ptr<hand_offs::KioskUpdateGate> gate = nullptr;
  // What the running update recorded on disk before it moved anything.
  std::optional<KioskUpdateJournal> journal = std::nullopt;
};

// Runs one command (program first) in `cwd`: "$ <label>", each output line of both streams, and
// "<label> completed" go to the progress log; stdin is empty and no descriptor of ours is inherited.
// "Failed to start {}: {}", "Failed while waiting for {}: {}", "{} failed: {}", "{} failed with status: {}".
// A git step of the update (a fetch, a checkout, a submodule update) waits on the network at most
// this long; a hanging server then fails the update, which restores both checkouts.
inline constexpr std::chrono::minutes GIT_STEP_LIMIT{15};
Result<void> run_kiosk_update_step(SetupState& state, EventSink& events, std::vector<std::string> command,
                                   const std::filesystem::path& cwd, std::string_view label);

// <project root>/modules/lerobot-pelmor
std::filesystem::path kiosk_runtime_module_dir(const std::filesystem::path& root);
// Puts the application checkout (`git reset --hard`) and then the runtime module (`git checkout
// --detach --force`) back on the given commits, each only when it has moved; none leaves it alone.
Result<void> restore_kiosk_checkouts(SetupState& state, EventSink& events, const std::filesystem::path& root,
                                     const std::optional<std::string>& old_root,
                                     const std::optional<std::string>& old_module);
// "<outcome>\nThe previous checkout could not be restored: <cause>"
std::string kiosk_restore_failure_text(std::string_view outcome, std::string_view cause);

bool is_release_current(const std::filesystem::path& dir, const std::optional<std::string>& current,
                        const std::optional<ReleaseTag>& listed, std::string_view prefix);
void append_error_text(std::optional<std::string>& collected, std::string_view text);

// Fails only when the project root cannot be found; every other problem is folded into the result.
// `ask` says whether the listings may come from their caches (TagAsk::Cached) or are asked anew.
Result<KioskUpdateCheckResult> check_kiosk_updates(const directory::BaseDir& base, SetupState& state,
                                                   http::HttpClient& http, const KioskSources& sources,
                                                   TagAsk ask = TagAsk::Cached);

// The "tag" step: moves the runtime module to the newest runtime release unless it contains it.
Result<ReleaseTag> checkout_latest_kiosk_runtime_tag(KioskUpdateEnv& env, const std::filesystem::path& project_root,
                                                     const ProgressSink& sink);
// The actions "app" and "modules". Each records what it will change (the journal) before it moves
// anything; a failure puts the checkouts back on the commits they were on. The journal goes once the
// update has finished or has been put back.
Result<void> run_kiosk_app_update(KioskUpdateEnv& env);
Result<void> run_kiosk_setup_script(KioskUpdateEnv& env, const std::filesystem::path& project_root);
Result<void> run_kiosk_modules_repair(KioskUpdateEnv& env);
// The background job of both update commands: runs the action and always finishes the record, also
// when the action throws.
void run_kiosk_update_action(KioskUpdateEnv env, std::string_view action);

}  // namespace pelmor::setup
