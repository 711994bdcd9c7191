#include "modules/setup/services/kiosk_update_journal.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/diagnostic.hpp"
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "command/app_context.hpp"
#include "modules/setup/services/git_queries.hpp"
#include "modules/setup/services/kiosk_update_service.hpp"
#include "modules/setup/services/release_tags.hpp"
#include "modules/setup/services/setup_paths.hpp"
#include "modules/setup/services/setup_state.hpp"

namespace pelmor::setup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t JOURNAL_SIZE_LIMIT = std::size_t{64} * 1024;

// Whether the checkout stands elsewhere than the journal says it stood before the update.
bool has_moved(const fs::path& dir, const std::optional<JournalCheckout>& c) {
  return c && c->commit && git_rev_parse_verify(dir, "HEAD") != c->commit;
}

std::string put_back_text(const KioskUpdateJournal& j, bool app_moved, bool runtime_moved) {
  const std::string app = j.app ? checkout_name(*j.app) : std::string();
  const std::string runtime = j.runtime ? checkout_name(*j.runtime) : std::string();
  if (app_moved && runtime_moved) {
    return fmt::format(
        "{} The kiosk app was put back on {} and the robot runtime on {}, the versions they had before it.",
        UNFINISHED_UPDATE_TEXT, app, runtime);
  }
  if (app_moved) {
    return fmt::format("{} The kiosk app was put back on {}, the version it had before it.", UNFINISHED_UPDATE_TEXT,
                       app);
  }
  if (runtime_moved) {
    return fmt::format("{} The robot runtime was put back on {}, the version it had before it.", UNFINISHED_UPDATE_TEXT,
                       runtime);
  }
  if (j.app && j.runtime) {
    return fmt::format("{} Nothing had changed yet: the kiosk app is still on {} and the robot runtime on {}.",
                       UNFINISHED_UPDATE_TEXT, app, runtime);
  }
  return fmt::format("{} Nothing had changed yet: the {} is still on {}.", UNFINISHED_UPDATE_TEXT,
                     j.app ? "kiosk app" : "robot runtime", j.app ? app : runtime);
}

// Puts back what the journal names in `root`, the program's own checkout; the text the kiosk record
// ends with.
std::string recover(SetupState& state, EventSink& events, const KioskUpdateJournal& j, const fs::path& root) {
  const fs::path module = kiosk_runtime_module_dir(root);
  const bool app_moved = has_moved(root, j.app);
  const bool runtime_moved = has_moved(module, j.runtime);
  auto back = restore_kiosk_checkouts(state, events, root, j.app ? j.app->commit : std::nullopt,
                                      j.runtime ? j.runtime->commit : std::nullopt);
  if (!back) return kiosk_restore_failure_text(UNFINISHED_UPDATE_TEXT, back.error());
  remove_kiosk_update_journal();
  return put_back_text(j, app_moved, runtime_moved);
}

// Whether the journal's folder is `own`, this program's project root (the same folder, however named).
bool names_own_root(const KioskUpdateJournal& j, const fs::path& own) {
  if (j.project_root.empty()) return false;
  std::error_code ec;
  return fs::equivalent(fs::path(j.project_root), own, ec) && !ec;
}

// Renames the journal out of the way, never over another file: "kiosk-update.json.foreign-<UTC time>".
Result<fs::path> set_journal_aside(const fs::path& file) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  auto aside = set_aside(file, fmt::format(".foreign-{:%Y%m%dT%H%M%S}Z", now), 10);
  if (!aside) return std::unexpected(os_error_text(aside.error()));
  return *aside;
}

// A journal of another folder's update: nothing of it is acted on, and it no longer stands where
// this program's next update would write its own.
void leave_foreign_journal(const KioskUpdateJournal& j, const fs::path& own) {
  auto file = kiosk_update_journal_path();
  if (!file) return;
  auto aside = set_journal_aside(*file);
  if (!aside) {
    log_diagnostic(
        "Left an unfinished kiosk update alone: it names '{}', not this program's project root '{}'; "
        "failed to set '{}' aside: {}",
        j.project_root, lossy_path_text(own), lossy_path_text(*file), aside.error());
    return;
  }
  log_diagnostic(
      "Left an unfinished kiosk update alone: it names '{}', not this program's project root '{}'; "
      "its record was set aside as '{}'",
      j.project_root, lossy_path_text(own), lossy_path_text(*aside));
}

}  // namespace

Result<fs::path> kiosk_update_journal_path() {
  auto data = directory::app_data_dir();
  if (!data) return std::unexpected(std::string("Failed to get app data directory: no home folder is known"));
  return *data / KIOSK_UPDATE_JOURNAL_FILE;
}

Result<void> write_kiosk_update_journal(const KioskUpdateJournal& journal) {
  const fs::path file = PELMOR_TRY(kiosk_update_journal_path());
  std::error_code ec = create_dir_all(file.parent_path());
  if (!ec) ec = replace_file_durably(file, records::to_pretty_text(journal), {.sweep_dead_writers = true});
  if (ec) {
    return std::unexpected(fmt::format("Failed to record the update before it starts: Failed to write '{}': {}",
                                       lossy_path_text(file), os_error_text(ec)));
  }
  return {};
}

void remove_kiosk_update_journal() {
  auto file = kiosk_update_journal_path();
  std::error_code ec;
  if (file && !fs::remove(*file, ec) && ec) {
    log_diagnostic("Failed to remove {}: {}", lossy_path_text(*file), os_error_text(ec));
  }
}

std::optional<Result<KioskUpdateJournal>> read_kiosk_update_journal() {
  auto file = kiosk_update_journal_path();
  if (!file) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*file, ec))) return std::nullopt;
  auto text = read_file(*file, JOURNAL_SIZE_LIMIT);
  if (!text) {
    return std::unexpected(fmt::format("Failed to read '{}': {}", lossy_path_text(*file), os_error_text(text.error())));
  }
  auto journal = records::parse_text<KioskUpdateJournal>(*text);
  if (!journal) return std::unexpected(fmt::format("'{}' is malformed: {}", lossy_path_text(*file), journal.error()));
  // The commits go to git as arguments: only hex digits, never something git would read as an option.
  for (const auto* c : {&journal->app, &journal->runtime}) {
    if (*c && (*c)->commit && !is_hex_commit_argument(*(*c)->commit))
      return std::unexpected(fmt::format("'{}' holds a commit that is not 4 to 64 hex digits", lossy_path_text(*file)));
  }
  return *journal;
}

std::string checkout_name(const JournalCheckout& c) {
  if (c.tag && !c.tag->empty()) return *c.tag;
  if (c.commit) return fmt::format("commit {}", c.commit->substr(0, 7));
  return "its earlier commit";
}

void finish_interrupted_kiosk_update(AppContext& app) {
  auto state = find_setup_state(app);
  auto journal = read_kiosk_update_journal();
  if (!state || !journal) return;
  // Held by another program of this user: its update is running, not cut short.
  auto lock = lock_setup_operation(app, "A kiosk update is already running.");
  if (!lock) return;
  // Only this program's own checkout is put back: a journal naming another folder (another
  // install's, or one written by hand) would have git reset and check out there.
  const auto own = directory::get_project_root(app.base_dir());
  if (*journal && !own) {
    // Whose it is cannot be told: it stays for a start that knows its project root.
    log_diagnostic("Left an unfinished kiosk update of '{}' alone: {}", (*journal)->project_root, own.error());
    return;
  }
  if (*journal && !names_own_root(**journal, *own)) {
    leave_foreign_journal(**journal, *own);
    return;
  }
  const std::string action = *journal && (*journal)->action == "modules" ? "modules" : "app";
  // An unusable record only loses the telling; the checkouts still go back.
  (void)state->kiosk.begin(action);
  const std::string text =
      *journal ? recover(*state, app.events(), **journal, *own)
               : fmt::format("{} What it changed is not known: {}", UNFINISHED_UPDATE_TEXT, journal->error());
  log_diagnostic("{}", text);
  state->kiosk.finish(std::unexpected(text));
}

}  // namespace pelmor::setup
