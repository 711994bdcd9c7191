// The database's own command: what the page tells the user about the database opened at start.
#include "base/text.hpp"
#include "command/register_commands.hpp"
#include "database/database_manager.hpp"

namespace pelmor {

void register_database(Registrar& r) {
  // null when there is nothing to tell; else {kind, message, keptAt}.
  r.command(
      {"get_database_notice", Runs::Sync, {}, [](Invocation& inv) -> Answer {
         auto& states = inv.app().states();
         if (auto failure = states.get<db::DatabaseStartFailure>()) {
           return Json{{"kind", "unavailable"}, {"message", db::not_initialized_text(inv.app())}, {"keptAt", nullptr}};
         }
         auto manager = states.get<DatabaseManager>();
         if (!manager || !manager->set_aside()) return Json(nullptr);
         const std::string kept = lossy_path_text(manager->set_aside()->kept_at);
         return Json{{"kind", "recovered"},
                     {"message", "The database file failed its integrity check. It was kept as " + kept +
                                     " and a new, empty database was started."},
                     {"keptAt", kept}};
       }});
}

}  // namespace pelmor
