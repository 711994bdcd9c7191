#pragma once
// The kiosk update's record on disk of what it is about to change, so that a kill or a power cut
// in the middle (the package install takes most of an hour) never leaves a half-done install that
// looks finished: written durably before the first checkout moves, removed once the update has
// finished or has put both checkouts back. A start that finds one puts the checkouts back and tells
// so through the kiosk progress record.
//
// One file: <app data>/kiosk-update.json. Blocking file calls; worker threads and the start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/record.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::setup {

inline constexpr std::string_view KIOSK_UPDATE_JOURNAL_FILE = "kiosk-update.json";
// The opening of every text a start gives for an update it found unfinished.
inline constexpr std::string_view UNFINISHED_UPDATE_TEXT = "The last update did not finish.";

// One checkout the update may move: where it was (its commit, and its release tag when one pointed
// there) and where the update was taking it.
struct JournalCheckout {
  std::optional<std::string> commit;
  std::optional<std::string> tag;
  std::string target;
  static constexpr std::string_view RECORD_NAME = "JournalCheckout";
  static constexpr auto fields() {
    using R = JournalCheckout;
    return std::tuple{records::field("commit", &R::commit), records::field("tag", &R::tag),
                      records::defaulted("target", &R::target)};
  }
};

struct KioskUpdateJournal {
  std::string action;  // "app" or "modules"
  std::string project_root;
  std::optional<JournalCheckout> app;  // none for a repair, which leaves the application alone
  std::optional<JournalCheckout> runtime;
  static constexpr std::string_view RECORD_NAME = "KioskUpdateJournal";
  static constexpr bool OBJECT_FORM_ONLY = true;
  static constexpr auto fields() {
    using R = KioskUpdateJournal;
    return std::tuple{records::field("action", &R::action), records::field("project_root", &R::project_root),
                      records::field("app", &R::app), records::field("runtime", &R::runtime)};
  }
};

// <app data>/kiosk-update.json; the error when no home folder is known.
Result<std::filesystem::path> kiosk_update_journal_path();
// Written atomically and flushed; the error names the file.
Result<void> write_kiosk_update_journal(const KioskUpdateJournal& journal);
void remove_kiosk_update_journal();

// nullopt when there is none; an unreadable or malformed file is the error.
std::optional<Result<KioskUpdateJournal>> read_kiosk_update_journal();

// "kiosk/1.0.0", else "commit 1a2b3c4", else "its earlier commit".
std::string checkout_name(const JournalCheckout& c);

// At start: an update of this program's own project root that the journal shows unfinished (and no
// other process runs) has both checkouts put back, as a failed update has, and the kiosk record ends
// with a text that opens with UNFINISHED_UPDATE_TEXT and names what was put back. A checkout that
// cannot be put back keeps the journal, so the next start tries again. A journal naming another
// folder touches nothing: it is set aside as "kiosk-update.json.foreign-<UTC time>" with a log line
// (kept in place while the program's own root is not known). Nothing without the setup feature or a
// journal.
void finish_interrupted_kiosk_update(AppContext& app);

}  // namespace pelmor::setup
