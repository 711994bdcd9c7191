// Owned-robot listing, look-up and deletion, the template listing and LAN discovery.
#include <stdexcept>

#include "base/result.hpp"
#include "command/register_commands.hpp"
#include "database/database_manager.hpp"
#include "modules/robot/services/lan_discovery_service.hpp"
#include "modules/robot/services/robot_listing_service.hpp"
#include "records/record.hpp"

namespace pelmor {

namespace {}  // namespace

// The handlers capture nothing and reach the application through the Invocation, so they do not
// depend on the Registrar outliving this call. The names in braces must match the strings the
// handlers pass to inv.arg.
void register_robot_listing(Registrar& r) {
  r.command({"get_owned_robots", Runs::Async, {}, [](Invocation& inv) -> Answer {
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto list = PELMOR_TRY(list_owned_robots(*conn));
               // Starting from an array makes an empty list answer [] instead of null.
               Json out = Json::array();
               for (const auto& r : list) out.push_back(db::serialize_owned_robot_with_robot(r));
               return out;
             }});

  r.command({"get_owned_robot_by_nickname", Runs::Async, {"nickname"}, [](Invocation& inv) -> Answer {
               // The argument is read before a connection is asked for, so a bad call fails
               // without touching the database.
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto found = PELMOR_TRY(find_owned_robot_by_nickname(*conn, nickname));
               // An unknown nickname is a normal answer, null, and not an error.
               if (!found) return Json(nullptr);
               return db::serialize_owned_robot_with_robot(*found);
             }});

  r.command({"delete_owned_robot", Runs::Async, {"id"}, [](Invocation& inv) -> Answer {
               auto id = PELMOR_TRY(inv.arg<std::string>("id"));
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               PELMOR_TRY_VOID(remove_owned_robot(*conn, id));
               // Success carries no data; a failed removal has already left through the line
               // above.
               return Json(nullptr);
             }});

  // Lists the templates, so the plain robot serializer is used and not the one that joins an owned
  // robot with its template.
  r.command({"get_all_robots", Runs::Async, {}, [](Invocation& inv) -> Answer {
               auto conn = PELMOR_TRY(db::require_connection(inv.app()));
               auto list = PELMOR_TRY(list_robot_templates(*conn));
               Json out = Json::array();
               for (const auto& r : list) out.push_back(db::serialize_robot(r));
               return out;
             }});

  // Needs neither arguments nor a database connection. The handler blocks for the whole discovery
  // window, 2.5 s by default, and finding no robot still gives a record, with a message in it.
  r.command({"discover_lan_robots", Runs::Async, {}, [](Invocation&) -> Answer {
               auto info = PELMOR_TRY(discover_lan_network());
               return records::encode(info);
             }});
}

}  // namespace pelmor
