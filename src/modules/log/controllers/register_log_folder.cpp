/*
 * Registers the commands that show, clear and write the app's log files. Each handler resolves the
 * log folder anew through resolve_log_dir, and an error there ends the command before a file is
 * touched. In kiosk mode, clearing and the combined tail also cover the named logs that may lie
 * outside that folder; the frontend log commands work on the one file FRONTEND_LOG_NAME in either
 * mode. Line counts from the page are optional and pass through clamp_line_count before a file is
 * read.
 */
#include <fmt/format.h>

#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "command/count_arg.hpp"
#include "command/register_commands.hpp"
#include "modules/log/services/frontend_log_text.hpp"
#include "modules/log/services/log_paths.hpp"
#include "services/log/log_folder.hpp"
#include "services/log/log_writer.hpp"

namespace pelmor {

namespace {

// Unwraps the parsed argument to the plain number clamp_line_count takes; an argument that was not
// sent stays nullopt, so the default given beside it can apply.
std::optional<std::uint64_t> count_of(const std::optional<CountArg>& c) {
  return c ? std::optional<std::uint64_t>(c->value) : std::nullopt;
}

// Takes the lines by value so that each string can be moved into the array. No lines give an empty
// array, not null.
Json text_list(std::vector<std::string> lines) {
  Json arr = Json::array();
  for (auto& l : lines) arr.push_back(std::move(l));
  return arr;
}
}  // namespace

void register_log_folder(Registrar& r) {
  r.command({"get_log_dir", Runs::Sync, {}, [](Invocation& inv) -> Answer {
               auto dir = PELMOR_TRY(resolve_log_dir(inv.app()));
               return Json(lossy_path_text(dir));
             }});

  r.command({"clear_log_dir", Runs::Sync, {}, [](Invocation& inv) -> Answer {
               auto dir = PELMOR_TRY(resolve_log_dir(inv.app()));
               // Runs first, and its error ends the command, so the kiosk's named logs are left
               // alone when the folder could not be cleared.
               auto removed = PELMOR_TRY(clear_log_files(dir));
               // The robot's page shows its named logs too: they go with the folder's.
               if (inv.app().kiosk()) removed += clear_kiosk_named_logs(inv.app(), dir);
               // One sum for both places: 3 files removed from the folder and 2 named logs answer
               // 5.
               return Json(removed);
             }});

  r.command({"get_log_tail_all", Runs::Sync, {"maxLines", "maxLinesPerFile"}, [](Invocation& inv) -> Answer {
               auto max_lines = PELMOR_TRY(inv.opt_arg<CountArg>("maxLines"));
               auto per_file = PELMOR_TRY(inv.opt_arg<CountArg>("maxLinesPerFile"));
               // Two separate bounds: this one is for the whole answer, the next for what a single
               // file may add to it.
               const auto total = clamp_line_count(count_of(max_lines), TAIL_ALL_DEFAULT_LINES, TAIL_ALL_MAX_LINES);
               const auto each =
                   clamp_line_count(count_of(per_file), TAIL_PER_FILE_DEFAULT_LINES, TAIL_PER_FILE_MAX_LINES);
               auto dir = PELMOR_TRY(resolve_log_dir(inv.app()));
               // The kiosk's tail takes the same two bounds but adds the named logs and shortens
               // the app's own paths; outside the kiosk the lines are returned as tail_all_logs
               // gives them.
               if (inv.app().kiosk()) return text_list(PELMOR_TRY(kiosk_log_tail(inv.app(), dir, total, each)));
               return text_list(PELMOR_TRY(tail_all_logs(dir, total, each)));
             }});

  r.command({"write_frontend_log", Runs::Sync, {"level", "message"}, [](Invocation& inv) -> Answer {
               auto level = PELMOR_TRY(inv.arg<std::string>("level"));
               auto message = PELMOR_TRY(inv.arg<std::string>("message"));
               auto dir = PELMOR_TRY(resolve_log_dir(inv.app()));
               // One call is one line: a line break in either text cannot forge a second entry. Masked
               // once, before the escapes: masked again, an escaped line break would read as a value.
               const std::string tag = fmt::format("frontend/{}", frontend_log_text(level, FRONTEND_LOG_LEVEL_LIMIT));
               // The level is page input as well, so it takes the same path as the message, with
               // its own limit. The tag has at most 44 bytes: 9 for "frontend/", 32 for the level
               // and 3 for the dots of a cut. A failed write is reported to the page.
               PELMOR_TRY_VOID(write_log_line(dir / FRONTEND_LOG_NAME, tag,
                                              frontend_log_text(message, FRONTEND_LOG_MESSAGE_LIMIT),
                                              LogSecrets::Masked));
               return Json(nullptr);
             }});

  r.command({"get_frontend_log_tail", Runs::Sync, {"maxLines"}, [](Invocation& inv) -> Answer {
               auto max_lines = PELMOR_TRY(inv.opt_arg<CountArg>("maxLines"));
               const auto count =
                   clamp_line_count(count_of(max_lines), FRONTEND_TAIL_DEFAULT_LINES, FRONTEND_TAIL_MAX_LINES);
               auto dir = PELMOR_TRY(resolve_log_dir(inv.app()));
               // Reads the same file that write_frontend_log appends its lines to, so both must
               // keep using FRONTEND_LOG_NAME.
               return text_list(PELMOR_TRY(read_last_lines(dir / FRONTEND_LOG_NAME, count)));
             }});
}

}  // namespace pelmor
