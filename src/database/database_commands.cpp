// The database's own command: what the page tells the user about the database opened at start.
#include "base/text.hpp"
#include "command/register_commands.hpp"
#include "database/database_manager.hpp"
#include "records/record.hpp"

namespace pelmor {

namespace {
// What get_database_notice answers when there is something to tell. The kind is "waiting",
// "unavailable", "recovered" or "readOnly"; kept_at is set for "recovered" alone.
struct DatabaseNotice {
  std::string kind;
  std::string message;
  std::optional<std::string> kept_at;
  static constexpr std::string_view RECORD_NAME = "DatabaseNotice";
  static constexpr auto fields() {
    return std::tuple{records::field("kind", &DatabaseNotice::kind),
                      records::field("message", &DatabaseNotice::message),
                      records::field("keptAt", &DatabaseNotice::kept_at)};
  }
};
}  // namespace

void register_database(Registrar& r) {
  // null when there is nothing to tell; else {kind, message, keptAt}.
  r.command(
      {"get_database_notice", Runs::Sync, {}, [](Invocation& inv) -> Answer {
         // The checks run in order and the first match answers, so a call reports at most one
         // condition.
         auto& states = inv.app().states();
         auto manager = states.get<DatabaseManager>();
         if (!manager) {
           // The flag is read as well as the object's presence: a DatabaseWaiting whose flag is
           // false falls through to the checks below.
           if (auto waiting = states.get<db::DatabaseWaiting>(); waiting && waiting->waiting.load())
             return records::encode(DatabaseNotice{"waiting", db::DATABASE_WAITING_TEXT, std::nullopt});
         }
         // Tested before the null manager below, so a failed start gives its cause instead of
         // null.
         if (auto failure = states.get<db::DatabaseStartFailure>()) {
           return records::encode(DatabaseNotice{"unavailable", db::not_initialized_text(inv.app()), std::nullopt});
         }
         if (!manager) return Json(nullptr);
         // Comes before the read-only check because both can hold: a read-only open also picks up
         // a notice left by an earlier start. The read-only message then shows once this one is
         // dismissed.
         if (auto kept_file = manager->recovery_notice()) {
           const std::string kept = lossy_path_text(kept_file->kept_at);
           return records::encode(DatabaseNotice{"recovered",
                                                 "The database file failed its integrity check. It was kept "
                                                 "as " +
                                                     kept + " and a new, empty database was started.",
                                                 kept});
         }
         if (manager->read_only()) {
           return records::encode(
               DatabaseNotice{"readOnly", manager->connection()->read_only_write_text(), std::nullopt});
         }
         return Json(nullptr);
       }});
  // The user has seen the replaced database's notice: no later start shows it again.
  r.command({"dismiss_database_notice", Runs::Sync, {}, [](Invocation& inv) -> Answer {
               // Without a manager this does nothing and still answers null.
               if (auto manager = inv.app().states().get<DatabaseManager>()) manager->dismiss_recovery_notice();
               return Json(nullptr);
             }});
}

}  // namespace pelmor
